/*
 * Implements the linear algebra the solver needs for its two Jacobian types: the normal matrix A^T
 * A, the gradient A^T v, diagonal damping and the solve of the normal equations, plus small vector
 * helpers. Dense blocks are read and written through Eigen maps over the OpenCV buffers, so no
 * copy is made. For MatrixWithRegularization, each sparse row adds its outer product to the dense
 * normal matrix, and it adds to the gradient through the entry of v that follows the dense rows.
 * LU and Cholesky solves fall back to SVD when they fail. Output vectors and matrices must already
 * have their final sizes.
 */
#include "math/lmsolver/matrix.h"

#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <opencv2/core.hpp>

#include "utils/base_exception.h"

namespace cn {
namespace pnp {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMajor, 0, Eigen::OuterStride<>>;
using MatrixMap = Eigen::Map<RowMajor, 0, Eigen::OuterStride<>>;

// Views may have a row step larger than their width, hence the outer stride.
ConstMatrixMap eigenView(const MatrixCv<double>& a) {
    return ConstMatrixMap(a.mat().ptr<double>(), static_cast<Eigen::Index>(a.rows()),
                          static_cast<Eigen::Index>(a.cols()),
                          Eigen::OuterStride<>(static_cast<Eigen::Index>(a.mat().step1())));
}

// Writes through this map land directly in the cv::Mat buffer, so assigning to it fills the output
// in place.
MatrixMap eigenView(MatrixCv<double>& a) {
    return MatrixMap(a.mat().ptr<double>(), static_cast<Eigen::Index>(a.rows()), static_cast<Eigen::Index>(a.cols()),
                     Eigen::OuterStride<>(static_cast<Eigen::Index>(a.mat().step1())));
}

// Tall, narrow Jacobians (a handful of pose parameters, thousands of residuals) are the common case: a
// fixed-size outer-product accumulation keeps everything in registers, where a general product would pack
// the whole matrix first.
template <int C>
void narrowNormalMatrix(const MatrixCv<double>& a, MatrixCv<double>& out) {
    // Starts at zero and adds row * row^T for every row r, which sums to A^T A; for example, 6
    // columns and 1000 rows give 1000 rank-one 6x6 updates.
    Eigen::Matrix<double, C, C> acc = Eigen::Matrix<double, C, C>::Zero();
    for (std::size_t r = 0; r < a.rows(); ++r) {
        // Reads C contiguous doubles from the row start; the caller dispatches only when a.cols()
        // == C, and the elements within one row are contiguous even in a view.
        const Eigen::Map<const Eigen::Matrix<double, C, 1>> row(a.rowPtr(r));
        acc.noalias() += row * row.transpose();
    }
    // Overwrites all C x C entries, so out must already be C x C.
    eigenView(out) = acc;
}

void denseNormalMatrix(const MatrixCv<double>& a, MatrixCv<double>& out) {
    // With no rows A^T A is all zeros, so out keeps its shape and the empty map is never used.
    if (a.rows() == 0) {
        out.setTo(0.0);
        return;
    }
    // Only widths 3, 4, 6 and 7 take the fixed-size path; a 5-column Jacobian, for example, goes
    // to the rank update below.
    switch (a.cols()) {
        case 6:
            return narrowNormalMatrix<6>(a, out);
        case 7:
            return narrowNormalMatrix<7>(a, out);
        case 3:
            return narrowNormalMatrix<3>(a, out);
        case 4:
            return narrowNormalMatrix<4>(a, out);
        default:
            break;
    }
    // A^T A is symmetric: a rank update fills one triangle with half the work of the full product,
    // in place in the output, and the other triangle is mirrored from it.
    MatrixMap o = eigenView(out);
    // rankUpdate adds to what is already there, so the lower triangle is cleared first; the upper
    // triangle stays stale until it is mirrored.
    o.triangularView<Eigen::Lower>().setZero();
    // rankUpdate(u) adds u u^T; with u = A^T, which is cols x rows, this is A^T A.
    o.selfadjointView<Eigen::Lower>().rankUpdate(eigenView(a).transpose());
    const Eigen::Index n = o.rows();
    // Copies each lower entry to its mirror, for example o(0,2) = o(2,0).
    for (Eigen::Index r = 0; r < n; ++r)
        for (Eigen::Index c = r + 1; c < n; ++c) o(r, c) = o(c, r);
}

// out = A^T v over the first a.rows() entries of v.
void denseTransposeMulVec(const MatrixCv<double>& a, const double* v, std::vector<double>& out) {
    // out must already hold a.cols() entries, because the map writes into its existing buffer.
    Eigen::Map<Eigen::VectorXd> o(out.data(), static_cast<Eigen::Index>(a.cols()));
    if (a.rows() == 0) {
        o.setZero();
        return;
    }
    // Reads only v[0, a.rows()), so a longer v with trailing sparse-row entries is accepted.
    o.noalias() = eigenView(a).transpose() * Eigen::Map<const Eigen::VectorXd>(v, static_cast<Eigen::Index>(a.rows()));
}

void svdSolve(const cv::Mat_<double>& a, const std::vector<double>& b, std::vector<double>& x) {
    // Wraps b and x without copying; b is only read, and x must already have the right length so
    // that the solve writes into its buffer.
    const cv::Mat_<double> bm(static_cast<int>(b.size()), 1, const_cast<double*>(b.data()));
    cv::Mat_<double> xm(static_cast<int>(x.size()), 1, x.data());
    // SVD also gives the least-squares solution for a singular or rank-deficient system.
    cv::solve(a, bm, xm, cv::DECOMP_SVD);
}

}  // namespace

MatrixWithRegularization::MatrixWithRegularization(const MatrixCv<double>& dense,
                                                   const std::vector<SparseVectorD>& sparseRows)
    : m_rows(dense.rows() + sparseRows.size()), m_cols(dense.cols()), m_dense(dense.mat(), true), m_sparse(sparseRows) {
    // Runs after member initialisation because the check reads m_cols.
    checkSparseRows();
}

MatrixWithRegularization::MatrixWithRegularization(MatrixCv<double>&& dense,
                                                   const std::vector<SparseVectorD>& sparseRows)
    : m_rows(dense.rows() + sparseRows.size()), m_cols(dense.cols()), m_dense(std::move(dense)), m_sparse(sparseRows) {
    checkSparseRows();
}

void MatrixWithRegularization::checkSparseRows() const {
    // The products index the normal matrix by these columns without bounds checks.
    for (const SparseVectorD& row : m_sparse) {
        // For example, 3 indices with 2 values throws.
        if (row.values.size() != row.indices.size())
            throw utils::BaseException("Sparse row with " + std::to_string(row.indices.size()) + " indices and " +
                                       std::to_string(row.values.size()) + " values");
        // Any column at or past m_cols throws; for a 7-column matrix the valid indices are 0 to 6.
        for (std::size_t index : row.indices)
            if (index >= m_cols)
                throw utils::BaseException("Sparse row entry at column " + std::to_string(index) +
                                           " of a matrix with " + std::to_string(m_cols) + " columns");
    }
}

void DefaultMatrixTraits<MatrixCv<double>>::transposeAndMul(const MatrixCv<double>& a, MatrixCv<double>& out) {
    denseNormalMatrix(a, out);
}

void DefaultMatrixTraits<MatrixCv<double>>::transposeAndMulByVec(const MatrixCv<double>& a,
                                                                 const std::vector<double>& v,
                                                                 std::vector<double>& out) {
    denseTransposeMulVec(a, v.data(), out);
}

void DefaultMatrixTraits<MatrixCv<double>>::solveLinearEquation(const MatrixCv<double>& a, const std::vector<double>& b,
                                                                std::vector<double>& x, bool useSvd) {
    if (useSvd) {
        svdSolve(a.mat(), b, x);
        return;
    }
    const cv::Mat_<double> bm(static_cast<int>(b.size()), 1, const_cast<double*>(b.data()));
    cv::Mat_<double> xm(static_cast<int>(x.size()), 1, x.data());
    // cv::solve returns false for a singular matrix under LU, and the SVD solve then overwrites x.
    if (!cv::solve(a.mat(), bm, xm, cv::DECOMP_LU)) svdSolve(a.mat(), b, x);
}

void MatrixWithRegularizationTraits::transposeAndMul(const MatrixWithRegularization& a, MatrixWithRegularization& out) {
    // Only the dense block of out receives the result; its sparse rows are left as they were.
    MatrixCv<double>& o = out.dense();
    denseNormalMatrix(a.dense(), o);
    // Sparse row s adds s s^T: indices {2,5} with values {1,-1} add 1 at (2,2) and (5,5) and -1 at
    // (2,5) and (5,2); repeated indices accumulate.
    for (const SparseVectorD& row : a.sparseRows()) {
        const std::size_t n = row.indices.size();
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = 0; q < n; ++q) o(row.indices[p], row.indices[q]) += row.values[p] * row.values[q];
    }
}

void MatrixWithRegularizationTraits::transposeAndMulByVec(const MatrixWithRegularization& a,
                                                          const std::vector<double>& v, std::vector<double>& out) {
    denseTransposeMulVec(a.dense(), v.data(), out);
    const std::size_t d = a.denseRows();
    const std::vector<SparseVectorD>& sparse = a.sparseRows();
    for (std::size_t j = 0; j < sparse.size(); ++j) {
        // Sparse row j pairs with v[d + j], so v must hold the dense row count plus the sparse row
        // count entries.
        const double vj = v[d + j];
        for (std::size_t k = 0; k < sparse[j].indices.size(); ++k)
            out[sparse[j].indices[k]] += vj * sparse[j].values[k];
    }
}

void MatrixWithRegularizationTraits::diagonalMulByScalar(MatrixWithRegularization& a, double x) {
    a.dense().mulDiag(x);
    const std::size_t d = a.denseRows();
    std::vector<SparseVectorD>& sparse = a.sparseRows();
    for (std::size_t j = 0; j < sparse.size(); ++j) {
        for (std::size_t k = 0; k < sparse[j].indices.size(); ++k) {
            // Scales only the first entry whose column equals the row's own index d + j; with d =
            // 4 and j = 1 that is column 5, and a row with no such column is left unscaled.
            if (sparse[j].indices[k] == d + j) {
                sparse[j].values[k] *= x;
                break;
            }
        }
    }
}

void MatrixWithRegularizationTraits::solveLinearEquation(const MatrixWithRegularization& a,
                                                         const std::vector<double>& b, std::vector<double>& x,
                                                         bool useSvd) {
    if (useSvd) {
        // The SVD path solves from the dense block alone.
        svdSolve(a.dense().mat(), b, x);
        return;
    }
    const cv::Mat_<double>& dense = a.dense().mat();
    const int n = dense.rows;
    // Copies into a contiguous Eigen matrix with n taken from the dense rows, which assumes the
    // block is square.
    Eigen::MatrixXd m(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) m(r, c) = dense(r, c);
    // LLT needs a symmetric positive-definite matrix; a failure shows up in info() rather than as
    // an exception.
    const Eigen::LLT<Eigen::MatrixXd> llt(m);
    if (llt.info() != Eigen::Success) {
        svdSolve(dense, b, x);
        return;
    }
    // b must hold n entries and x at least n.
    const Eigen::VectorXd solution = llt.solve(Eigen::Map<const Eigen::VectorXd>(b.data(), n));
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = solution(i);
}

void applyConstraints(const Constraints& constraints, std::vector<double>& x) {
    if (constraints.size() != x.size()) return;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The lower bound is applied before the upper bound, so with bounds (3,1) and x = 0 the
        // result is 3 and then 1.
        if (x[i] < constraints[i].first) x[i] = constraints[i].first;
        if (x[i] > constraints[i].second) x[i] = constraints[i].second;
    }
}

double infNorm(const std::vector<double>& v) {
    double result = 0.0;
    for (double value : v) {
        const double a = std::abs(value);
        // abs(NaN) > result is false, so without this check a NaN would be skipped silently.
        if (std::isnan(a)) return std::numeric_limits<double>::quiet_NaN();
        if (a > result) result = a;
    }
    return result;
}

double norm(const std::vector<double>& v) {
    // Returns 0 for an empty vector without building a zero-row Mat.
    if (v.empty()) return 0.0;
    return cv::norm(cv::Mat_<double>(static_cast<int>(v.size()), 1, const_cast<double*>(v.data())), cv::NORM_L2);
}

void applyBinaryOp(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out,
                   const boost::function<double(double, double)>& op) {
    // Each index is read before it is written, which is why out may be the same vector as a.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
}

void applyBinaryOp(const boost::sub_range<const std::vector<double>>& a,
                   const boost::sub_range<const std::vector<double>>& b, boost::sub_range<std::vector<double>>& out,
                   const boost::function<double(double, double)>& op) {
    auto ib = b.begin();
    auto io = out.begin();
    // Stops only at a's end; b and out are advanced without bounds checks.
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib, ++io) *io = op(*ia, *ib);
}

}  // namespace pnp
}  // namespace cn
