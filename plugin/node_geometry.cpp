/*
 * Builds posed output geometry by fetching the input's objects, then rewriting their points, point
 * normals, UVs and object matrices from the armapose at frame t.
 */
#include "plugin/node_geometry.h"

#include "DDImage/GeoOp.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Scene.h"
#include "plugin/armapose.h"
#include "plugin/rg/geo_list.h"

namespace node_geometry {

void writePosedGeometry(DD::Image::GeoOp* input, Armapose& armapose, double t, DD::Image::Scene& scene,
                        DD::Image::GeometryList& list) {
    // Clearing first leaves the list empty, not stale, when input is null.
    list.delete_objects();
    if (input) input->get_geometry(scene, list);
    const rg::Geo& posed = armapose.transformedGeoAt(t);
    rg::rewritePoints(posed, list);
    rg::rewritePBNormals(posed, list);
    rg::rewritePBUvs(posed, list);
    rg::rewriteGlobalTransforms(armapose.globalTransformationMatAt(t), list);
}

}  // namespace node_geometry
