#pragma once

// Jacobian types of the least-squares framework and the linear algebra the solver needs of them.
//
// MatrixCv is a dense double matrix over OpenCV storage (rows are residuals, columns parameters).
// MatrixWithRegularization is a dense block followed by sparse penalty rows; its normal equations are
// solved by a Cholesky factorisation. All in double precision.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/range/sub_range.hpp>
#include <opencv2/core/mat.hpp>

namespace cn {
namespace pnp {

template <typename T>
class MatrixCv;

// Dense matrix with shared (reference-counted) storage: copies and views alias the same elements.
template <>
class MatrixCv<double> {
public:
    MatrixCv() = default;
    MatrixCv(unsigned long rows, unsigned long cols, double value)
        : m_mat(static_cast<int>(rows), static_cast<int>(cols), value) {}
    MatrixCv(const cv::Mat_<double>& m, bool copy) : m_mat(copy ? cv::Mat_<double>(m.clone()) : m) {}

    // Half-open block [rowBegin, rowEnd) x [colBegin, colEnd) sharing storage with this matrix.
    MatrixCv view(unsigned long rowBegin, unsigned long rowEnd, unsigned long colBegin, unsigned long colEnd) const {
        return MatrixCv(m_mat(cv::Range(static_cast<int>(rowBegin), static_cast<int>(rowEnd)),
                              cv::Range(static_cast<int>(colBegin), static_cast<int>(colEnd))),
                        false);
    }
    MatrixCv rowView(unsigned long i) const { return MatrixCv(m_mat.row(static_cast<int>(i)), false); }
    MatrixCv diagView() const { return MatrixCv(m_mat.diag(), false); }

    void mulDiag(double x) {
        const int n = std::min(m_mat.rows, m_mat.cols);
        for (int i = 0; i < n; ++i) m_mat(i, i) *= x;
    }
    void mulRow(unsigned long i, double x) {
        double* row = m_mat[static_cast<int>(i)];
        for (int c = 0; c < m_mat.cols; ++c) row[c] *= x;
    }
    void setTo(double value) { m_mat.setTo(value); }

    std::size_t rows() const { return static_cast<std::size_t>(m_mat.rows); }
    std::size_t cols() const { return static_cast<std::size_t>(m_mat.cols); }
    bool empty() const { return m_mat.empty(); }

    double& operator()(std::size_t r, std::size_t c) { return m_mat(static_cast<int>(r), static_cast<int>(c)); }
    double operator()(std::size_t r, std::size_t c) const { return m_mat(static_cast<int>(r), static_cast<int>(c)); }
    double* rowPtr(std::size_t r) { return m_mat[static_cast<int>(r)]; }
    const double* rowPtr(std::size_t r) const { return m_mat[static_cast<int>(r)]; }

    cv::Mat_<double>& mat() { return m_mat; }
    const cv::Mat_<double>& mat() const { return m_mat; }

private:
    cv::Mat_<double> m_mat;
};

// One matrix row with entries only at the listed columns.
struct SparseVectorD {
    std::vector<std::size_t> indices;
    std::vector<double> values;
};

// Dense rows first, then sparse row j as row (dense rows + j).
class MatrixWithRegularization {
public:
    MatrixWithRegularization() = default;
    MatrixWithRegularization(unsigned long rows, unsigned long cols, double value)
        : m_rows(rows), m_cols(cols), m_dense(rows, cols, value) {}
    // Throws utils::BaseException when a sparse entry lies outside the columns or lacks its value.
    MatrixWithRegularization(const MatrixCv<double>& dense, const std::vector<SparseVectorD>& sparseRows);
    // As above, taking over the dense block's storage instead of copying it.
    MatrixWithRegularization(MatrixCv<double>&& dense, const std::vector<SparseVectorD>& sparseRows);

    MatrixWithRegularization clone() const { return MatrixWithRegularization(m_dense, m_sparse); }

    std::size_t rows() const { return m_rows; }
    std::size_t cols() const { return m_cols; }
    std::size_t denseRows() const { return m_dense.rows(); }

    MatrixCv<double>& dense() { return m_dense; }
    const MatrixCv<double>& dense() const { return m_dense; }
    std::vector<SparseVectorD>& sparseRows() { return m_sparse; }
    const std::vector<SparseVectorD>& sparseRows() const { return m_sparse; }

private:
    void checkSparseRows() const;

    std::size_t m_rows = 0;
    std::size_t m_cols = 0;
    MatrixCv<double> m_dense;
    std::vector<SparseVectorD> m_sparse;
};

// Linear algebra of a Jacobian type A for the normal equations; `out` and `x` must already hold the
// parameter count of entries (results are written into their storage).
template <typename M>
struct DefaultMatrixTraits;

template <>
struct DefaultMatrixTraits<MatrixCv<double>> {
    // out = A^T A
    static void transposeAndMul(const MatrixCv<double>& a, MatrixCv<double>& out);
    // out = A^T v
    static void transposeAndMulByVec(const MatrixCv<double>& a, const std::vector<double>& v, std::vector<double>& out);
    static void diagonalMulByScalar(MatrixCv<double>& a, double x) { a.mulDiag(x); }
    // LU unless useSvd; a singular system falls back to the SVD (least-norm) solution.
    static void solveLinearEquation(const MatrixCv<double>& a, const std::vector<double>& b, std::vector<double>& x,
                                    bool useSvd);
};

struct MatrixWithRegularizationTraits {
    static void transposeAndMul(const MatrixWithRegularization& a, MatrixWithRegularization& out);
    static void transposeAndMulByVec(const MatrixWithRegularization& a, const std::vector<double>& v,
                                     std::vector<double>& out);
    // Damps the dense diagonal and, in sparse row j, only its entry on the row's own diagonal.
    static void diagonalMulByScalar(MatrixWithRegularization& a, double x);
    // Cholesky (LLT) of the dense part unless useSvd; a matrix that is not positive definite falls back
    // to the SVD solution.
    static void solveLinearEquation(const MatrixWithRegularization& a, const std::vector<double>& b,
                                    std::vector<double>& x, bool useSvd);
};

// ---- Vector operations ----

using Constraints = std::vector<std::pair<double, double>>;

// Clamps x[i] into [first, second] of constraint i; a list of a different length (empty: unconstrained)
// leaves x unchanged.
void applyConstraints(const Constraints& constraints, std::vector<double>& x);

// Largest absolute value (0 for an empty vector); NaN when any element is NaN.
double infNorm(const std::vector<double>& v);
double norm(const std::vector<double>& v);

// out[i] = op(a[i], b[i]) over a's length; out may be a. b and out must be at least as long as a.
void applyBinaryOp(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& out,
                   const boost::function<double(double, double)>& op);
void applyBinaryOp(const boost::sub_range<const std::vector<double>>& a,
                   const boost::sub_range<const std::vector<double>>& b, boost::sub_range<std::vector<double>>& out,
                   const boost::function<double(double, double)>& op);

}  // namespace pnp
}  // namespace cn
