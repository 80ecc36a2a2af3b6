#pragma once

// The session's progress reports on the runner's progress line.

#include "utils/live_progress.h"

namespace hostsim {
class Session;

namespace runner {

using utils::LiveProgress;

// Shows the session's progress reports on the line from now on.
void followProgress(LiveProgress& progress, Session& session);

}  // namespace runner
}  // namespace hostsim
