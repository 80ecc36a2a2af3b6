/*
 * Holds the engine's constants for one image size and the state that one tracking run shares
 * across its stages. The context's pose history starts with the run's starting arguments and keeps
 * only the two newest.
 */
#include "tracking/detail/execution.h"

#include "tracking/solvers/rigid/inliers.h"

namespace ot::tracking::detail {

ExecutionParams::ExecutionParams(unsigned long width, unsigned long height)
    : maxPnPErr(cn::computeMaxPnPErr(width, height)), maxFeatureErr(3.5f * maxPnPErr) {}

ExecutionContext::ExecutionContext(ExecutorClient& client_, int width, int height, const ExecutorArguments& startArgs,
                                   int from, int to, bool withTargetKeyFrame_)
    : client(client_),
      idsRenderer(width, height),
      fromFrame(from),
      toFrame(to),
      withTargetKeyFrame(withTargetKeyFrame_) {
    lastArgs.push_back(startArgs);
}

void ExecutionContext::storeCurArgs(const ExecutorArguments& args) {
    lastArgs.push_back(args);
    while (lastArgs.size() > 2) {
        lastArgs.pop_front();
    }
}

}  // namespace ot::tracking::detail
