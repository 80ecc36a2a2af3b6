/*
 * A knob that holds a map from string keys to boost::any values, created with 11 buckets; get
 * inserts an empty value for a missing key, set overwrites and contains only looks.
 */
#include "plugin/cn/key_value_storage_knob.h"

namespace cn {

KeyValueStorageKnob::KeyValueStorageKnob(DD::Image::Knob_Closure* closure, const char* name)
    : DD::Image::Knob(closure, name), m_values(11) {}

KeyValueStorageKnob::~KeyValueStorageKnob() = default;

const char* KeyValueStorageKnob::Class() const { return "KeyValueStorageKnob"; }

bool KeyValueStorageKnob::contains(const std::string& key) const { return m_values.count(key) > 0; }

boost::any& KeyValueStorageKnob::get(const std::string& key) { return m_values[key]; }

void KeyValueStorageKnob::set(const std::string& key, const boost::any& value) { m_values[key] = value; }

}  // namespace cn
