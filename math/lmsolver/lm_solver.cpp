/*
 * Compiles the two LMSolver instantiations that the header declares extern, so other files reuse
 * this single copy.
 */
#include "math/lmsolver/lm_solver.h"

namespace cn {
namespace pnp {

template struct LMSolver<MatrixCv<double>, DefaultMatrixTraits<MatrixCv<double>>>;
template struct LMSolver<MatrixWithRegularization, MatrixWithRegularizationTraits>;

}  // namespace pnp
}  // namespace cn
