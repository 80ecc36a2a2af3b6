/*
 * Clips points, segments and polygons against an axis-aligned box, using outcodes for quick accept
 * and reject. clipPolygon picks its method by vertex count: one vertex is kept or dropped, two go
 * through clipLine, and more are clipped in six Sutherland-Hodgman passes, one per plane, by
 * clipAgainstPlane. Each pass swaps its output into the caller's polygon, and the old vertices
 * become the next pass's scratch. UVs follow their vertices and are interpolated with the same
 * parameter t as the positions.
 */
#include "rigged_geo/render/clipping.h"

#include <cfloat>
#include <utility>

#include "rigged_geo/scene/mvp.h"

namespace cn::render {

namespace {

// Only the x and y outcode bits; insideXY ignores the z bits 16 and 32.
constexpr unsigned MIN_X = 1, MAX_X = 2, MIN_Y = 4, MAX_Y = 8;

bool insideXY(const ClippingBox& box, const glm::vec3& p) {
    return (outcode(box, p) & (MIN_X | MAX_X | MIN_Y | MAX_Y)) == 0;
}

bool insideClosed(float v, float lo, float hi) { return v >= lo && v <= hi; }

struct PlaneSpec {
    int axis;
    bool isMax;
};

// Axis 0 is x, 1 is y, and any other value is z.
float bound(const ClippingBox& box, int axis, bool isMax) {
    switch (axis) {
        case 0:
            return isMax ? box.maxX : box.minX;
        case 1:
            return isMax ? box.maxY : box.minY;
        default:
            return isMax ? box.maxZ : box.minZ;
    }
}

// The hit must lie in the closed box along the two axes other than the plane's.
bool insideOtherAxes(const ClippingBox& box, const glm::vec3& h, int axis) {
    for (int a = 0; a < 3; ++a) {
        if (a != axis && !insideClosed(h[a], bound(box, a, false), bound(box, a, true))) {
            return false;
        }
    }
    return true;
}

// One Sutherland-Hodgman pass against the plane at c along axis; outside means beyond c on the side
// that isMax names.
void clipAgainstPlane(int axis, bool isMax, float c, std::vector<glm::vec3>& polygon, std::vector<glm::vec2>* uvs,
                      std::vector<glm::vec3>& outPolygon, std::vector<glm::vec2>& outUvs) {
    const std::size_t n = polygon.size();
    // Strict comparison: a vertex lying exactly on the plane counts as inside and is kept.
    const auto outside = [&](const glm::vec3& v) { return isMax ? v[axis] > c : v[axis] < c; };
    // A pass with every vertex inside would copy the polygon unchanged.
    bool anyOutside = false;
    for (const glm::vec3& v : polygon) anyOutside = anyOutside || outside(v);
    if (!anyOutside) {
        return;
    }
    outPolygon.clear();
    outUvs.clear();
    // Vertex 0 is added up front because the loop skips vk when k wraps to 0. Otherwise the
    // closing edge would append it a second time, at the end.
    if (!outside(polygon[0])) {
        outPolygon.push_back(polygon[0]);
        if (uvs) outUvs.push_back(uvs->at(0));
    }
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = (j + 1) % n;
        const glm::vec3& vj = polygon[j];
        const glm::vec3& vk = polygon[k];
        const bool outJ = outside(vj), outK = outside(vk);
        if (outJ != outK) {
            // outJ != outK puts vj and vk on opposite sides, so the denominator is nonzero. For
            // example, c = 0, vj.x = -1 and vk.x = 3 give t = 0.25 and a hit at x = 0.
            const float t = (c - vj[axis]) / (vk[axis] - vj[axis]);
            outPolygon.push_back(vj + t * (vk - vj));
            if (uvs) {
                const glm::vec2& uj = uvs->at(j);
                const glm::vec2& uk = uvs->at(k);
                outUvs.push_back(uj + t * (uk - uj));
            }
        }
        if (!outK && k != 0) {
            outPolygon.push_back(vk);
            if (uvs) outUvs.push_back(uvs->at(k));
        }
    }
    // After the swap, outPolygon holds the old vertices; the next pass clears it and reuses its
    // storage.
    polygon.swap(outPolygon);
    if (uvs) uvs->swap(outUvs);
}

void emptyPolygon(std::vector<glm::vec3>& polygon, std::vector<glm::vec2>* uvs) {
    polygon.clear();
    if (uvs) uvs->clear();
}

}  // namespace

ClippingBox createZClippingBox(float minZ, float maxZ) { return {-FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, minZ, maxZ}; }

ClippingBox createZClippingBox(const glm::mat4& projection) {
    return createZClippingBox(-scene::farPlane(projection), -scene::nearPlane(projection));
}

ClippingBox createClippingBox(int width, int height) {
    return {0.0f, float(width) - 0.5f, 0.0f, float(height) - 0.5f, -1.0f, 1.0f};
}

ClippingBox createClippingBox(const math::AABBox<int>& imageBox) {
    return createClippingBox(imageBox.maxX, imageBox.maxY);
}

bool clipLine(const ClippingBox& box, glm::vec3& p, glm::vec3& q) {
    const unsigned codeP = outcode(box, p), codeQ = outcode(box, q);
    if ((codeP | codeQ) == 0) {
        return true;
    }
    if ((codeP & codeQ) != 0) {
        return false;
    }
    static constexpr PlaneSpec planes[] = {{2, true}, {2, false}, {0, true}, {0, false}, {1, true}, {1, false}};
    glm::vec3 a = p, b = q;
    bool crossed = false;
    for (const PlaneSpec& plane : planes) {
        const int axis = plane.axis;
        const float c = bound(box, axis, plane.isMax);
        // Skips a segment parallel to the plane, or one with both endpoints strictly on the same
        // side. An endpoint exactly on the plane gives a product of 0, so t is 0 or 1.
        if (a[axis] == b[axis] || (a[axis] - c) * (b[axis] - c) > 0.0f) {
            continue;
        }
        const float t = (c - a[axis]) / (b[axis] - a[axis]);
        const glm::vec3 h = a + t * (b - a);
        // A hit outside the box on the other two axes is not where the segment meets the box's
        // face.
        if (!insideOtherAxes(box, h, axis)) {
            continue;
        }
        crossed = true;
        // Replace the endpoint on the far side of the plane.
        const bool aIsFar = plane.isMax ? a[axis] > b[axis] : a[axis] < b[axis];
        (aIsFar ? a : b) = h;
    }
    // No accepted hit means the segment misses the box even though it was not trivially rejected,
    // for example one passing outside a corner.
    if (!crossed) {
        return false;
    }
    p = a;
    q = b;
    return insideXY(box, p) && insideXY(box, q);
}

void clipPolygon(const ClippingBox& box, std::vector<glm::vec3>& polygon, std::vector<glm::vec2>* uvs) {
    const std::size_t n = polygon.size();
    if (n == 0) {
        return;
    }
    if (n == 1) {
        if (!insideXY(box, polygon[0])) {
            emptyPolygon(polygon, uvs);
        }
        return;
    }
    if (n == 2) {
        if (!clipLine(box, polygon[0], polygon[1])) {
            emptyPolygon(polygon, uvs);
        }
        return;
    }
    // any gathers every bit set by some vertex; all keeps only the bits shared by every vertex.
    // all != 0 means every vertex lies beyond one plane.
    unsigned any = 0, all = ~0u;
    for (const glm::vec3& v : polygon) {
        const unsigned code = outcode(box, v);
        any |= code;
        all &= code;
    }
    if (any == 0) {
        return;
    }
    if (all != 0) {
        emptyPolygon(polygon, uvs);
        return;
    }
    static constexpr PlaneSpec planes[] = {{0, false}, {0, true}, {1, false}, {1, true}, {2, false}, {2, true}};
    std::vector<glm::vec3> scratch;
    std::vector<glm::vec2> scratchUvs;
    scratch.reserve(n + 6);
    for (const PlaneSpec& plane : planes) {
        clipAgainstPlane(plane.axis, plane.isMax, bound(box, plane.axis, plane.isMax), polygon, uvs, scratch,
                         scratchUvs);
        // An empty result means every vertex was outside this plane.
        if (polygon.empty()) {
            if (uvs) uvs->clear();
            return;
        }
    }
}

}  // namespace cn::render
