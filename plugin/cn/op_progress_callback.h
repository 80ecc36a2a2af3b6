#pragma once

#include <string>

#include "utils/progress.h"

namespace DD {
namespace Image {
class Op;
}
}  // namespace DD

namespace cn {

// Library progress shown on a host operator, and the user's cancel passed back as "stop".
class OpProgressCallback : public utils::ProgressCallback {
public:
    // With report false the callback only answers whether to stop.
    OpProgressCallback(DD::Image::Op& op, bool report, const std::string& message);
    bool setProgressAndCheckAbort(double fraction) override;

private:
    DD::Image::Op& m_op;
    bool m_report;
};

}  // namespace cn
