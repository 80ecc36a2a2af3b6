#pragma once

// How pins and surface points are archived: a surface point is its weights (a float 3-vector) then its
// indices (an unsigned 3-vector); a pin is its image position, its surface point, its enabled flag.

#include "zantrope_cpp/detail/text_archive.h"
#include "zantrope_cpp/pin.h"

namespace zp::detail {

template <>
struct Serializer<SurfacePoint> {
    static void save(TextOArchive& ar, const SurfacePoint& sp) {
        ar.save(sp.barycentric);
        ar.save(sp.pointIdx);
    }
    static void load(TextIArchive& ar, SurfacePoint& sp, unsigned) {
        ar.load(sp.barycentric);
        ar.load(sp.pointIdx);
    }
};

template <>
struct Serializer<Pin> {
    static void save(TextOArchive& ar, const Pin& pin) {
        ar.save(pin.imgPos());
        ar.save(pin.surfacePoint());
        ar.writeBool(pin.enabled());
    }
    static void load(TextIArchive& ar, Pin& pin, unsigned) {
        glm::vec2 imgPos{0.0f};
        SurfacePoint sp;
        ar.load(imgPos);
        ar.load(sp);
        const bool enabled = ar.readBool();
        pin = Pin(imgPos, sp, enabled);
    }
};

}  // namespace zp::detail
