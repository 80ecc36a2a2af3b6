#pragma once

#include <exception>
#include <string>

namespace utils {

// Base of every exception the library throws; what() returns the message as given.
class BaseException : public std::exception {
public:
    explicit BaseException(const std::string& message) : m_message(message) {}
    ~BaseException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace utils
