/*
 * Forwards each progress report of the session to the live progress line, showing it as a message
 * or as a fraction.
 */
#include "hostsim/runner/session_progress.h"

#include "hostsim/session.h"

namespace hostsim {
namespace runner {

void followProgress(LiveProgress& progress, Session& session) {
    // The callback holds progress by reference, so progress must stay alive while the session can
    // still report.
    session.onProgress([&progress](const ProgressReport& p) {
        if (p.isMessage)
            progress.message(p.message);
        else
            progress.fraction(p.fraction);
    });
}

}  // namespace runner
}  // namespace hostsim
