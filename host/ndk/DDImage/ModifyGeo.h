#pragma once

#include "DDImage/GeoOp.h"

namespace DD {
namespace Image {

// Geometry from input 0, changed object by object.
class ModifyGeo : public GeoOp {
public:
    using GeoOp::GeoOp;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }

    virtual void modify_geometry(int obj, Scene& scene, GeometryList& out) = 0;
    void geometry_engine(Scene& scene, GeometryList& out) override;

protected:
    void seedHashes() override;
};

}  // namespace Image
}  // namespace DD
