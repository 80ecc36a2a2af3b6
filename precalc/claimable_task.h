#pragma once

#include "utils/claimable_task.h"

namespace ot::precalc::detail {

using cn::threading::ClaimableTask;

}  // namespace ot::precalc::detail
