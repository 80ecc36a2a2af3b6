#pragma once

#include <string>

#include "utils/base_exception.h"

namespace zp {

// Base of the errors the core API throws to its callers; what() returns the message as given.
class BaseException : public utils::BaseException {
public:
    explicit BaseException(const std::string& message) : utils::BaseException(message) {}
};

// An operation needs a geometry and none is set.
class AbsentGeoException : public BaseException {
public:
    using BaseException::BaseException;
};

// A head-model version or its data cannot be loaded.
class ModelLoadingException : public BaseException {
public:
    using BaseException::BaseException;
};

// The object does not support the operation.
class NotImplementedException : public BaseException {
public:
    using BaseException::BaseException;
};

}  // namespace zp
