/*
 * Tests for the solver's matrix types. MatrixCv wraps a cv::Mat_<double> whose views share
 * storage, and MatrixWithRegularization is a dense block followed by sparse rows. Each trait
 * operation is checked against OpenCV on the same data: the normal matrix, the transposed product
 * with a vector, diagonal damping and the linear solve. For these checks densify turns the sparse
 * rows into appended dense rows. Random inputs use fixed seeds, so failures reproduce.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "math/lmsolver/matrix.h"
#include "utils/base_exception.h"

namespace {

using cn::pnp::MatrixCv;
using cn::pnp::MatrixWithRegularization;
using cn::pnp::SparseVectorD;

// A fixed seed gives the same entries on each run, drawn from [−1, 1).
MatrixCv<double> randomMatrix(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    MatrixCv<double> m(rows, cols, 0.0);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) m(r, c) = u(rng);
    return m;
}

// The same matrix written out densely, sparse rows appended.
cv::Mat_<double> densify(const MatrixWithRegularization& a) {
    // There is one row per dense row plus one per sparse row. The += lets repeated column indices
    // within one sparse row sum.
    cv::Mat_<double> d(static_cast<int>(a.rows()), static_cast<int>(a.cols()), 0.0);
    a.dense().mat().copyTo(d.rowRange(0, static_cast<int>(a.denseRows())));
    for (std::size_t j = 0; j < a.sparseRows().size(); ++j)
        for (std::size_t k = 0; k < a.sparseRows()[j].indices.size(); ++k)
            d(static_cast<int>(a.denseRows() + j), static_cast<int>(a.sparseRows()[j].indices[k])) +=
                a.sparseRows()[j].values[k];
    return d;
}

TEST(MatrixCv, ViewsShareStorage) {
    MatrixCv<double> m(5, 3, 1.0);
    // view(2, 4, 0, 3) takes rows 2 and 3 with all three columns; the 2-row size shows that end
    // bounds are exclusive.
    MatrixCv<double> block = m.view(2, 4, 0, 3);
    EXPECT_EQ(block.rows(), 2u);
    EXPECT_EQ(block.cols(), 3u);
    block(0, 1) = 7.0;
    EXPECT_EQ(m(2, 1), 7.0);
    m.rowView(4).mulRow(0, 3.0);
    EXPECT_EQ(m(4, 2), 3.0);
    // Row 0 is now all 2, so m(0,2) holds 2 before the copies below.
    m.mulRow(0, 2.0);
    EXPECT_EQ(m(0, 0), 2.0);
    // The 5 × 3 matrix has three diagonal entries. (0,0) becomes 2·5 = 10, while row 3 is off the
    // diagonal and stays 1.
    m.mulDiag(5.0);
    EXPECT_EQ(m(0, 0), 10.0);
    EXPECT_EQ(m(1, 1), 5.0);
    EXPECT_EQ(m(2, 2), 5.0);
    EXPECT_EQ(m(3, 0), 1.0);
    MatrixCv<double> diag = m.diagView();
    EXPECT_EQ(diag.rows(), 3u);
    diag(1, 0) = -1.0;
    EXPECT_EQ(m(1, 1), -1.0);
    // The second argument selects a deep copy: shared sees the later write of 42, while deep keeps
    // 2.
    MatrixCv<double> shared(m.mat(), false), deep(m.mat(), true);
    m(0, 2) = 42.0;
    EXPECT_EQ(shared(0, 2), 42.0);
    EXPECT_EQ(deep(0, 2), 2.0);
}

TEST(DefaultMatrixTraits, NormalEquationsMatchOpenCv) {
    using Traits = cn::pnp::DefaultMatrixTraits<MatrixCv<double>>;
    // Every width, including the fixed-size paths and a view whose rows are not contiguous.
    for (std::size_t cols : {1, 3, 4, 5, 6, 7, 9}) {
        // A wider matrix whose inner view has rows that are not contiguous in memory.
        const MatrixCv<double> wide = randomMatrix(30, cols + 2, unsigned(cols));
        for (const MatrixCv<double>& m : {randomMatrix(30, cols, unsigned(cols)), wide.view(1, 29, 1, cols + 1)}) {
            // Prefilled with −9 to show every entry is written. mulTransposed with aTa = true
            // gives the reference mᵀm.
            MatrixCv<double> product(cols, cols, -9.0);
            Traits::transposeAndMul(m, product);
            cv::Mat_<double> expected;
            cv::mulTransposed(m.mat(), expected, true);
            EXPECT_LT(cv::norm(product.mat() - expected, cv::NORM_INF), 1e-12) << cols;
            // Into a view of a larger matrix: the product fills the view and nothing around it.
            MatrixCv<double> frame(cols + 2, cols + 2, -9.0);
            MatrixCv<double> inner = frame.view(1, cols + 1, 1, cols + 1);
            Traits::transposeAndMul(m, inner);
            EXPECT_LT(cv::norm(inner.mat() - expected, cv::NORM_INF), 1e-12) << cols;
            // The frame's border rows and columns must keep −9, proving the write stayed inside
            // the view.
            for (std::size_t k = 0; k < cols + 2; ++k) {
                EXPECT_EQ(frame(0, k), -9.0);
                EXPECT_EQ(frame(cols + 1, k), -9.0);
                EXPECT_EQ(frame(k, 0), -9.0);
                EXPECT_EQ(frame(k, cols + 1), -9.0);
            }
        }
    }
    const MatrixCv<double> a = randomMatrix(40, 6, 3);
    MatrixCv<double> ata(6, 6, -9.0);
    Traits::transposeAndMul(a, ata);

    std::vector<double> v(40), out(6, 5.0);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.1 * double(i) - 1;
    // out is prefilled with 5 and must be replaced by aᵀv, with v running from −1 to 2.9.
    Traits::transposeAndMulByVec(a, v, out);
    const cv::Mat_<double> refV = a.mat().t() * cv::Mat_<double>(v);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(out[std::size_t(i)], refV(i), 1e-12);

    // Solve by LU and by SVD.
    for (bool svd : {false, true}) {
        std::vector<double> x(6, 0.0);
        // aᵀa from 40 random rows is expected to be invertible, so both the LU and the SVD path
        // must satisfy ata·x = out.
        Traits::solveLinearEquation(ata, out, x, svd);
        const cv::Mat_<double> back = ata.mat() * cv::Mat_<double>(x);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(back(i), out[std::size_t(i)], 1e-9);
    }
}

TEST(DefaultMatrixTraits, SingularSystemGivesLeastNormSolution) {
    using Traits = cn::pnp::DefaultMatrixTraits<MatrixCv<double>>;
    // h is diag(2, 4, 0), so the third unknown has no equation. The expected (1, 2, 0) is the
    // least-norm answer, and x's initial 99s must not survive.
    MatrixCv<double> h(3, 3, 0.0);
    h(0, 0) = 2.0;
    h(1, 1) = 4.0;  // parameter 2 has no effect
    std::vector<double> b{2.0, 8.0, 0.0}, x(3, 99.0);
    Traits::solveLinearEquation(h, b, x, false);
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[1], 2.0, 1e-12);
    EXPECT_NEAR(x[2], 0.0, 1e-12);
}

TEST(MatrixWithRegularizationTraits, SparseRowsActLikeAppendedDenseRows) {
    using Traits = cn::pnp::MatrixWithRegularizationTraits;
    const MatrixCv<double> dense = randomMatrix(3, 3, 5);
    // A SparseVectorD is {indices, values}. Overall row 3 has 1 at column 0 and 2 at column 2; row
    // 4 has 5 at column 1.
    const std::vector<SparseVectorD> sparse{{{0, 2}, {1.0, 2.0}}, {{1}, {5.0}}};
    const MatrixWithRegularization a(dense, sparse);
    EXPECT_EQ(a.rows(), 5u);
    EXPECT_EQ(a.cols(), 3u);
    const cv::Mat_<double> full = densify(a);

    MatrixWithRegularization ata(3, 3, 0.0);
    // The normal matrix must match that of the densified 5 × 3 matrix.
    Traits::transposeAndMul(a, ata);
    cv::Mat_<double> ref;
    cv::mulTransposed(full, ref, true);
    EXPECT_LT(cv::norm(ata.dense().mat() - ref, cv::NORM_INF), 1e-12);

    // The (0, 2) row alone adds 1, 2, 2, 4.
    MatrixWithRegularization only(MatrixCv<double>(0, 3, 0.0), {sparse[0]});
    MatrixWithRegularization onlyAta(3, 3, 0.0);
    Traits::transposeAndMul(only, onlyAta);
    EXPECT_EQ(onlyAta.dense()(0, 0), 1.0);
    EXPECT_EQ(onlyAta.dense()(0, 2), 2.0);
    EXPECT_EQ(onlyAta.dense()(2, 0), 2.0);
    EXPECT_EQ(onlyAta.dense()(2, 2), 4.0);
    EXPECT_EQ(onlyAta.dense()(1, 1), 0.0);

    const std::vector<double> v{1, 2, 3, 4, 0.5};
    std::vector<double> out(3, 0.0);
    Traits::transposeAndMulByVec(a, v, out);
    const cv::Mat_<double> refV = full.t() * cv::Mat_<double>(v);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[std::size_t(i)], refV(i), 1e-12);
    // Row 3 is the sparse row (index 1, value 5... of the second sparse row at v[4]).
    std::vector<double> dense0(3, 0.0);
    Traits::transposeAndMulByVec(MatrixWithRegularization(dense, {}), v, dense0);
    // Sparse row 3 touches only columns 0 and 2, so column 1 differs from the dense-only product
    // just by 5 × v[4] = 2.5.
    EXPECT_NEAR(out[1] - dense0[1], 5.0 * v[4], 1e-12);
}

TEST(MatrixWithRegularizationTraits, DampingTouchesOnlyOwnDiagonal) {
    using Traits = cn::pnp::MatrixWithRegularizationTraits;
    // Square with its sparse rows counted: 2 dense rows, sparse rows 0 and 1 own columns 2 and 3.
    const MatrixCv<double> dense(2, 4, 1.0);
    // Overall row 2 lists column 2 twice; overall row 3 has no entry at column 3.
    const std::vector<SparseVectorD> sparse{{{0, 2, 2}, {3.0, 4.0, 5.0}}, {{1}, {6.0}}};
    MatrixWithRegularization a(dense, sparse);
    // Dense (0,0) and (1,1) go from 1 to 10, and off-diagonal entries are unchanged.
    Traits::diagonalMulByScalar(a, 10.0);
    EXPECT_EQ(a.dense()(0, 0), 10.0);
    EXPECT_EQ(a.dense()(1, 1), 10.0);
    EXPECT_EQ(a.dense()(0, 1), 1.0);
    EXPECT_EQ(a.sparseRows()[0].values, (std::vector<double>{3.0, 40.0, 5.0}));  // first match only
    EXPECT_EQ(a.sparseRows()[1].values, (std::vector<double>{6.0}));             // no entry at column 3

    // With no sparse rows, damping must match MatrixCv::mulDiag exactly.
    MatrixWithRegularization b(3, 3, 2.0);
    MatrixCv<double> c(3, 3, 2.0);
    Traits::diagonalMulByScalar(b, 0.5);
    c.mulDiag(0.5);
    EXPECT_EQ(cv::norm(b.dense().mat() - c.mat(), cv::NORM_INF), 0.0);

    // clone is deep.
    MatrixWithRegularization copy = a.clone();
    copy.dense()(0, 0) = -1;
    copy.sparseRows()[0].values[0] = -1;
    EXPECT_EQ(a.dense()(0, 0), 10.0);
    EXPECT_EQ(a.sparseRows()[0].values[0], 3.0);
}

TEST(MatrixWithRegularization, RejectsEntriesOutsideTheColumns) {
    const MatrixCv<double> dense(2, 3, 0.0);
    // Index 3 is past the last column; the second case has two indices but one value.
    EXPECT_THROW(MatrixWithRegularization(dense, {{{3}, {1.0}}}), utils::BaseException);
    EXPECT_THROW(MatrixWithRegularization(dense, {{{0, 1}, {1.0}}}), utils::BaseException);
    // An empty sparse row is accepted.
    EXPECT_NO_THROW(MatrixWithRegularization(dense, {{{2}, {1.0}}, {{}, {}}}));
}

TEST(MatrixWithRegularizationTraits, CholeskyAndSvdSolves) {
    using Traits = cn::pnp::MatrixWithRegularizationTraits;
    const MatrixCv<double> j = randomMatrix(20, 5, 9);
    MatrixWithRegularization h(5, 5, 0.0);
    // A random 20 × 5 J gives a symmetric h = JᵀJ that both the default and the SVD path must
    // solve.
    Traits::transposeAndMul(MatrixWithRegularization(j, {}), h);
    const std::vector<double> b{1, -2, 3, 0.5, 0};
    for (bool svd : {false, true}) {
        std::vector<double> x(5, 0.0);
        Traits::solveLinearEquation(h, b, x, svd);
        const cv::Mat_<double> back = h.dense().mat() * cv::Mat_<double>(x);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(back(i), b[std::size_t(i)], 1e-9) << svd;
    }
    // Not positive definite: falls back to a finite least-norm solution.
    MatrixWithRegularization singular(2, 2, 0.0);
    singular.dense()(0, 0) = 1.0;
    std::vector<double> x(2, 0.0);
    // diag(1, 0) cannot meet b[1] = 1, so only x is checked: x0 = 3 and x1 = 0.
    Traits::solveLinearEquation(singular, {3.0, 1.0}, x, false);
    EXPECT_NEAR(x[0], 3.0, 1e-12);
    EXPECT_NEAR(x[1], 0.0, 1e-12);
}

TEST(VectorOps, ConstraintsNormsAndBinaryOps) {
    std::vector<double> x{-0.5, 0.3, 2.0};
    // Two constraint pairs for three values leave x unchanged, and so does an empty list.
    cn::pnp::applyConstraints({{0, 1}, {0, 1}}, x);
    EXPECT_EQ(x, (std::vector<double>{-0.5, 0.3, 2.0}));
    cn::pnp::applyConstraints({}, x);
    EXPECT_EQ(x, (std::vector<double>{-0.5, 0.3, 2.0}));
    // With one pair per element, each value is clamped: −0.5 becomes 0, and 2 becomes 1.
    cn::pnp::applyConstraints({{0, 1}, {0, 1}, {0, 1}}, x);
    EXPECT_EQ(x, (std::vector<double>{0.0, 0.3, 1.0}));

    EXPECT_EQ(cn::pnp::infNorm({-3, 2}), 3.0);
    EXPECT_EQ(cn::pnp::infNorm({}), 0.0);
    // infNorm must return NaN when any element is NaN; an empty vector gives 0.
    EXPECT_TRUE(std::isnan(cn::pnp::infNorm({1.0, std::nan(""), 2.0})));
    EXPECT_EQ(cn::pnp::norm({3, 4}), 5.0);
    EXPECT_EQ(cn::pnp::norm({}), 0.0);

    std::vector<double> a{5, 6, 7}, b{1, 2, 3, 4};
    // a has three elements and b has four. The result covers only a's three and is written in
    // place into a.
    cn::pnp::applyBinaryOp(a, b, a, std::minus<double>());
    EXPECT_EQ(a, (std::vector<double>{4, 4, 4}));
    const std::vector<double> ca{1, 2, 3, 4}, cb{2, 2, 2, 2};
    std::vector<double> out(4, 0.0);
    boost::sub_range<const std::vector<double>> ra(ca.begin() + 1, ca.begin() + 3), rb(cb);
    boost::sub_range<std::vector<double>> ro(out.begin() + 2, out.end());
    // ra holds {2, 3}, so only two products are taken. They land in out's last two slots as 2·2 =
    // 4 and 3·2 = 6.
    cn::pnp::applyBinaryOp(ra, rb, ro, std::multiplies<double>());
    EXPECT_EQ(out, (std::vector<double>{0, 0, 4, 6}));
}

}  // namespace
