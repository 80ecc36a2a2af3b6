/*
 * Tests zp::Pin and zp::SurfacePoint: the default pin, conversion between rg::SurfacePoint with
 * size_t indices and zp::SurfacePoint with 32-bit indices, and the stream text form of a pin. That
 * form is position, three weights, three indices and the enabled flag.
 */
#include "zantrope_cpp/pin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "support/pin_fixtures.h"
#include "zantrope_cpp/detail/convert.h"

namespace {

using zp::testing::samePin;
using zp::testing::sameSurfacePoint;
using zp::testing::surfacePoint;

TEST(Pin, DefaultIsEnabledAtOriginOnZeroSurfacePoint) {
    const zp::Pin pin;
    EXPECT_TRUE(samePin(pin, zp::Pin({0.0f, 0.0f}, surfacePoint(0, 0, 0, 0, 0, 0), true)));
}

// Narrowing keeps the low 32 bits, so 2^32 + 5 becomes 5 and the largest size_t becomes
// 4294967295. Widening does not sign-extend, so 4294967295 comes back unchanged.
TEST(Pin, ConvertKeepsLowIndexBitsAndWidensWithoutSign) {
    struct Case {
        std::size_t wide;
        std::uint32_t narrow;
        std::size_t back;
    };
    const Case cases[] = {
        {7, 7, 7},
        {(std::size_t(1) << 32) + 5, 5, 5},
        {std::numeric_limits<std::size_t>::max(), 4294967295u, 4294967295u},
    };
    for (const Case& c : cases) {
        rg::SurfacePoint wide;
        wide.barycentric = {0.1f, 0.2f, 0.7f};
        wide.pointIdx = {c.wide, 1, 2};
        const zp::SurfacePoint narrow = zp::detail::convert(wide);
        EXPECT_EQ(narrow.pointIdx[0], c.narrow);
        EXPECT_EQ(narrow.barycentric, wide.barycentric);
        EXPECT_EQ(zp::detail::convert(narrow).pointIdx[0], c.back);
    }
}

TEST(Pin, TextFormRoundTripsAndRefusesDamage) {
    const zp::Pin pin({1.5f, -2.0f}, surfacePoint(0.25f, 0.25f, 0.5f, 10, 11, 12), false);
    std::ostringstream out;
    out << pin;
    EXPECT_EQ(out.str(), "1.5 -2 0.25 0.25 0.5 10 11 12 0");

    std::istringstream in(out.str());
    zp::Pin read;
    ASSERT_TRUE(in >> read);
    EXPECT_TRUE(samePin(read, pin));

    // The flag reads as enabled for any non-zero value, here 7.
    std::istringstream enabledAsAnyNonZero("3 4 0.5 0.5 0 1 2 3 7");
    ASSERT_TRUE(enabledAsAnyNonZero >> read);
    EXPECT_TRUE(read.enabled());

    const zp::Pin before = read;
    // The "x" in place of an index fails the read, and the pin keeps its earlier value. A cut
    // surface point below is likewise left as it was.
    std::istringstream damaged("3 4 0.5 0.5 0 1 x 3 1");
    EXPECT_FALSE(damaged >> read);
    EXPECT_TRUE(samePin(read, before));

    zp::SurfacePoint sp = surfacePoint(1, 0, 0, 4, 5, 6);
    std::istringstream cut("0.5 0.5");
    EXPECT_FALSE(cut >> sp);
    EXPECT_TRUE(sameSurfacePoint(sp, surfacePoint(1, 0, 0, 4, 5, 6)));
}

}  // namespace
