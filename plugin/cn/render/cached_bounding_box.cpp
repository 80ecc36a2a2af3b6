/*
 * Recomputes a geometry's box through StateWatcher: createState takes the source's geometry hash,
 * and makeUpdating rebuilds the box from each transformed point.
 */
#include "plugin/cn/render/cached_bounding_box.h"

#include <cstdint>

#include "plugin/cn/host_compat.h"
#include "rigged_geo/geo.h"

namespace cn::render {

CachedBoundingBox::CachedBoundingBox()
    : cn::StateWatcher<DD::Image::Hash, CachedBoundingBoxI&>(DD::Image::Hash(~std::uint64_t{0})) {}

void CachedBoundingBox::makeUpdating(CachedBoundingBoxI& source) {
    // Reset to an empty box first, so points of earlier geometry do not stay in it.
    m_box = DD::Image::Box3();
    const rg::Geo& geo = source.transformedGeo();
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        cn::compat::expandBox(m_box, *it);
    }
}

DD::Image::Hash CachedBoundingBox::createState(CachedBoundingBoxI& source) const { return source.singleGeometryHash(); }

}  // namespace cn::render
