#pragma once

#include <string>

namespace zp::detail {

// Raised for an archived class version that a reader refuses. Deliberately not a std::exception: only
// the archive functions, which turn it into a failed read, are meant to catch it.
class SerializationException {
public:
    SerializationException(int version, const std::string& message) : m_version(version), m_message(message) {}

    int version() const { return m_version; }
    std::string errorMessage() const { return m_message; }

private:
    int m_version;
    std::string m_message;
};

}  // namespace zp::detail
