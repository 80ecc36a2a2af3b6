/*
 * Adapts a host operator to the library's progress callback: an optional opening message, then
 * progress fractions, with cancel or abort checked first.
 */
#include "plugin/cn/op_progress_callback.h"

#include "DDImage/Op.h"

namespace cn {

OpProgressCallback::OpProgressCallback(DD::Image::Op& op, bool report, const std::string& message)
    : m_op(op), m_report(report) {
    if (m_report && !message.empty()) m_op.progressMessage("%s", message.c_str());
}

bool OpProgressCallback::setProgressAndCheckAbort(double fraction) {
    if (m_op.cancelled() || m_op.aborted()) return true;
    if (m_report) m_op.progressFraction(fraction);
    return false;
}

}  // namespace cn
