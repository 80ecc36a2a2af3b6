/*
 * Builds one 100,000-quad, two-bone rig and times its trip through the host's geometry list:
 * parsing a written list with and without face splitting, the non-convex face split on its own,
 * writing the rig into a fresh list, and the bare add_primitive call. quadList writes the list
 * once and every parse run reads that cached copy. Each other benchmark rebuilds the rig in its
 * own setup, outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "DDImage/GeometryList.h"
#include "DDImage/Polygon.h"
#include "plugin/rg/geo_list.h"
#include "rigged_geo/non_convex_faces.h"

namespace {

// A gently waved grid of 250 x 400 quads (100,000 faces) under two bones that share its points.
rg::RiggedGeo makeQuadRig() {
    constexpr int COLS = 400, ROWS = 250;
    rg::MeshBuilder b;
    for (int r = 0; r <= ROWS; ++r) {
        for (int c = 0; c <= COLS; ++c) {
            // Depth cycles 0, 0.1 and 0.2 with (c + r) % 3, so the four corners of a quad are not
            // coplanar. For example, cell (0, 0) has corners at depth 0, 0.1, 0.2 and 0.1.
            b.addPoint({float(c), float(r), 0.1f * float((c + r) % 3)});
        }
    }
    std::vector<glm::vec2> uvs;
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLS; ++c) {
            // Points are row-major with COLS + 1 per row. Cell r = 0, c = 0 gives corners 0, 1,
            // 402 and 401, going round the cell.
            const unsigned p = unsigned(r * (COLS + 1) + c);
            b.addFace(std::vector<unsigned>{p, p + 1, p + COLS + 2, p + COLS + 1});
            // Vertex-based UVs need one entry per face corner, four per quad, in the order the
            // corners were added.
            uvs.insert(uvs.end(), {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
        }
    }
    b.setUvsAttribute(rg::VERTEX_BASED, uvs);
    rg::Geo geo;
    geo.addMesh(b.mesh());
    const std::size_t points = geo.pointsCount();
    std::vector<rg::Bone> bones(2);
    bones[0].name = "a";
    bones[1].name = "b";
    // Even points go to bone a and odd points to bone b, each with weight 1, so every point has
    // exactly one influence.
    for (std::size_t i = 0; i < points; ++i) {
        bones[i % 2].weights.resize(1);
        bones[i % 2].weights[0].emplace_back(i, 1.0f);
    }
    for (auto& bone : bones) bone.offsets = {glm::mat4(1.0f)};
    rg::GeoNode root("scene", glm::mat4(1.0f));
    root.addChild(rg::GeoNode("a", glm::mat4(1.0f)));
    root.addChild(rg::GeoNode("b", glm::mat4(1.0f)));
    return rg::RiggedGeo(std::move(geo), bones, root, {glm::mat4(1.0f), glm::mat4(1.0f)}, false);
}

const DD::Image::GeometryList& quadList() {
    static const DD::Image::GeometryList list = [] {
        DD::Image::GeometryList l;
        const rg::RiggedGeo rig = makeQuadRig();
        rg::writeRiggedGeo(l, rig, rig.transformed());
        return l;
    }();
    return list;
}

void BM_ParseQuadRig(benchmark::State& state) {
    // Argument 0 parses without splitting faces and 1 parses with it.
    const bool split = state.range(0) != 0;
    const DD::Image::GeometryList& list = quadList();
    for (auto _ : state) {
        // A fresh empty rig each iteration, so parsing never appends to an earlier result.
        rg::RiggedGeo out(rg::Geo(), {}, rg::GeoNode("", glm::mat4(1.0f)), {}, true);
        glm::mat4 global(1.0f);
        rg::parseGeometryList(list, split, out, global);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(split ? "with face splitting" : "without face splitting");
}
BENCHMARK(BM_ParseQuadRig)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SplitQuadGeo(benchmark::State& state) {
    const rg::Geo geo = makeQuadRig().transformed();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rg::detail::transformNonConvexFaces(geo));
    }
}
BENCHMARK(BM_SplitQuadGeo)->Unit(benchmark::kMillisecond);

// Writing the 100,000-quad rig into a fresh list: one primitive added at a time, as the readers and
// mesh writers do.
void BM_WriteQuadRig(benchmark::State& state) {
    const rg::RiggedGeo rig = makeQuadRig();
    const rg::Geo transformed = rig.transformed();
    for (auto _ : state) {
        DD::Image::GeometryList list;
        rg::writeRiggedGeo(list, rig, transformed);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_WriteQuadRig)->Unit(benchmark::kMillisecond);

// The kit call alone: n triangles added one by one to one object.
void BM_AddPrimitives(benchmark::State& state) {
    const unsigned faces = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        DD::Image::GeometryList list;
        for (unsigned f = 0; f < faces; ++f) {
            auto* triangle = new DD::Image::Polygon(3);
            // Each triangle gets its own three indices 3f, 3f+1 and 3f+2.
            for (unsigned v = 0; v < 3; ++v) triangle->vertex(v) = 3 * f + v;
            list.add_primitive(0, triangle);
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_AddPrimitives)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
