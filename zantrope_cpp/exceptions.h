#pragma once

#include <exception>
#include <string>

#include "zantrope_cpp/api.h"

namespace zp {

// Base of the errors the core API throws to its callers; what() returns the message as given. It stands
// on std::exception alone so that the public headers need nothing but themselves.
class ZP_API BaseException : public std::exception {
public:
    explicit BaseException(const std::string& message) : m_message(message) {}
    ~BaseException() override = default;

    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// An operation needs a geometry and none is set.
class ZP_API AbsentGeoException : public BaseException {
public:
    using BaseException::BaseException;
};

// A head-model version or its data cannot be loaded.
class ZP_API ModelLoadingException : public BaseException {
public:
    using BaseException::BaseException;
};

// The object does not support the operation.
class ZP_API NotImplementedException : public BaseException {
public:
    using BaseException::BaseException;
};

// An argument names something that does not exist (a pin, a frame, a bone, a mask, a point) or does not
// fit the other arguments; nothing has changed.
class ZP_API InvalidArgumentException : public BaseException {
public:
    using BaseException::BaseException;
};

}  // namespace zp
