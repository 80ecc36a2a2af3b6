#pragma once

#include <string>
#include <unordered_map>

#include <boost/any.hpp>

#include "DDImage/Knob.h"

namespace cn {

// Objects a node computes once and reuses (debug renderers and the like), kept with the node but
// never written to the script, never hashed and lost when the node is deleted.
class KeyValueStorageKnob : public DD::Image::Knob {
public:
    KeyValueStorageKnob(DD::Image::Knob_Closure* closure, const char* name);
    ~KeyValueStorageKnob() override;
    const char* Class() const override;

    bool contains(const std::string& key) const;
    // Inserts an empty value for a missing key.
    boost::any& get(const std::string& key);
    void set(const std::string& key, const boost::any& value);

    // The host writes nothing for this knob.
    bool not_default() const override { return false; }

private:
    std::unordered_map<std::string, boost::any> m_values;
};

}  // namespace cn
