#pragma once

#include "utils/base_exception.h"

namespace mw {

// The error of the head-model loaders: a short lower-case sentence without a full stop.
class HModelException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

}  // namespace mw
