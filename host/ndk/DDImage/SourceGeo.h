#pragma once

#include "DDImage/GeoOp.h"

namespace DD {
namespace Image {

// Geometry made from nothing but knobs: create_geometry rebuilds the groups in rebuild_mask().
class SourceGeo : public GeoOp {
public:
    using GeoOp::GeoOp;
    int maximum_inputs() const override { return 0; }

    virtual void create_geometry(Scene& scene, GeometryList& out) = 0;
    virtual void init_geoinfo_parms(GeoInfo& info) { (void)info; }
    void geometry_engine(Scene& scene, GeometryList& out) override;
};

}  // namespace Image
}  // namespace DD
