#pragma once

#include "utils/claimable_task.h"

namespace ot::precalc::details {

using cn::threading::ClaimableTask;

}  // namespace ot::precalc::details
