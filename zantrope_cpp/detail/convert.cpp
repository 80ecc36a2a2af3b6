/*
 * Converts surface points between the API and core types by copying the barycentric weights and
 * the three point indices; the core-to-API direction casts indices to 32 bits.
 */
#include "zantrope_cpp/detail/convert.h"

#include <cstdint>

namespace zp::detail {

SurfacePoint convert(const rg::SurfacePoint& sp) {
    SurfacePoint result;
    result.barycentric = sp.barycentric;
    for (int i = 0; i < 3; ++i) {
        result.pointIdx[i] = static_cast<std::uint32_t>(sp.pointIdx[i]);
    }
    return result;
}

rg::SurfacePoint convert(const SurfacePoint& sp) {
    rg::SurfacePoint result;
    result.barycentric = sp.barycentric;
    for (int i = 0; i < 3; ++i) {
        result.pointIdx[i] = sp.pointIdx[i];
    }
    return result;
}

}  // namespace zp::detail
