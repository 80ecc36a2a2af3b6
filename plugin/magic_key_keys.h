#pragma once

#include <cstddef>

#include <glm/mat4x4.hpp>

#include "DDImage/Hash.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/scene/mvp.h"

// The content keys of the magic keyframe's caches. A key changes exactly when what its record was
// computed from changes, so records survive presses and, through the host's disk cache, sessions.
namespace magic_key {

// The frame detection record: the bg image and the 2D mask at the frame.
inline DD::Image::Hash detectionKey(const DD::Image::Hash& image, const DD::Image::Hash& mask2d) {
    DD::Image::Hash key = image;
    key.append(mask2d);
    return key;
}

inline void appendFaces(DD::Image::Hash& key, const rg::FaceIdSet& faces) {
    for (std::size_t face : faces) key.append(static_cast<unsigned long>(face));  // 8 bytes, ascending
}

// Column after column.
inline void appendMatrix(DD::Image::Hash& key, const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) key.append(m[c][r]);
}

// The edge record of a posed frame: also the faces to ignore, the view and the geometry.
inline DD::Image::Hash edgeKeyFrameKey(const DD::Image::Hash& image, const DD::Image::Hash& mask2d,
                                       const rg::FaceIdSet& ignoredFaces, const cn::scene::Mvp& view,
                                       const DD::Image::Hash& geometry) {
    DD::Image::Hash key = image;
    key.append(mask2d);
    appendFaces(key, ignoredFaces);
    appendMatrix(key, view.model);
    appendMatrix(key, view.view);
    appendMatrix(key, view.projection);
    key.append(geometry);
    return key;
}

// The edge-analysis mesh: the geometry without the ignored faces.
inline DD::Image::Hash meshKey(const rg::FaceIdSet& ignoredFaces, const DD::Image::Hash& geometry) {
    DD::Image::Hash key;
    appendFaces(key, ignoredFaces);
    key.append(geometry);
    return key;
}

}  // namespace magic_key
