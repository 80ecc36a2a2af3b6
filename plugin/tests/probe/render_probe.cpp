// A probe operator with the viewer component, as the tracker and pin nodes build it.

#include "probe/render_probe.h"

#include <optional>

#include <boost/shared_ptr.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Format.h"
#include "DDImage/Knobs.h"
#include "DDImage/Op.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "plugin/cn/render/render2d.h"
#include "plugin/cn/warnings_manager.h"
#include "synth/box_mesh.h"

using namespace DD::Image;

namespace {

// Declared early because the adapter's methods reach RenderProbe's members and are defined after
// the class.
class RenderProbe;

// Answers Render2d's questions from RenderProbe's fields. It reports no texture, the node as
// always active, and the same model, view and projection at every t.
class Render2dAdapter : public Render2dI {
public:
    explicit Render2dAdapter(RenderProbe* op) : m_op(op) {}

    Node* node() const override;
    const OutputContext& uiContext() const override;
    bool panel_visible() const override;
    glm::mat4 globalTransformationMatAt(double) const override;
    Hash singleGeometryHashAt(double) override;
    const rg::Geo& transformedGeoAt(double) override;
    const rg::RiggedGeo* riggedGeo() override;
    bool isNodeActive() const override { return true; }
    const Format& imageFormat() const override;
    glm::mat4 cameraViewMatAt(double) const override;
    glm::mat4 cameraProjMatAt(double) const override;
    // The combined matrix is projection times view, matching column-vector use.
    glm::mat4 cameraViewProjMatAt(double t) const override { return cameraProjMatAt(t) * cameraViewMatAt(t); }
    WarningsManager& warningsManager() override;
    bool textureAvailable() const override { return false; }
    unsigned textureIdx() const override { return 0; }
    void loadOrUpdateTexture() override {}
    void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) override;

private:
    RenderProbe* m_op;
};

class RenderProbe : public Op, public cnprobe::RenderProbeI {
public:
    // The adapter keeps a raw pointer to this op. m_render is built after every field the adapter
    // reads, because members are built in declaration order.
    explicit RenderProbe(Node* node)
        : Op(node),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_render(boost::shared_ptr<Render2dI>(new Render2dAdapter(this)), true) {
        // The extra pass only counts its runs, which extraPassesRun reports.
        m_render.addExtraRenderPass([this] { ++m_extraPasses; });
    }

    const char* Class() const override { return "CnRenderProbe"; }

    // Knob order: the warning panel, then render setup, colours and view centering.
    void knobs(Knob_Callback f) override {
        m_warnings->knobs(f);
        m_render.processRenderSetupKnobs(f, true);
        m_render.processColorsSetupKnobs(f);
        m_render.processCenteringViewKnobs(f);
    }
    // The warnings manager sees each knob change first; otherwise the component's result is
    // returned.
    int knob_changed(Knob* k) override {
        if (m_warnings->knobChanged(k)) return 1;
        return m_render.knob_changed(k);
    }
    int doAnyHandles(ViewerContext*) override { return 1; }
    void build_handles(ViewerContext* ctx) override { m_render.build_handles(ctx); }

    // A size of zero or less gives an empty Geo. Either way the hash is bumped so hash-comparing
    // readers see a change.
    void setBox(float size) override {
        m_geo = size > 0 ? synth::makeBoxGeo(glm::vec3(size)) : rg::Geo();
        m_geoHash = Hash(m_geoHash.value() + 1);
    }
    void setCamera(const std::array<float, 16>& view, const std::array<float, 16>& projection) override {
        m_view = glm::make_mat4(view.data());
        m_projection = glm::make_mat4(projection.data());
    }
    void setModel(const std::array<float, 16>& model) override { m_model = glm::make_mat4(model.data()); }
    void processRenderWarnings() override { m_render.processRenderWarnings(); }
    std::vector<std::string> warningKeys() const override {
        std::vector<std::string> keys;
        for (const auto& w : m_warnings->activeWarnings()) keys.push_back(w.first);
        return keys;
    }
    std::array<float, 6> boundingBox() override {
        const Box3 b = m_render.transformedGeoBBox();
        return {b.min().x, b.min().y, b.min().z, b.max().x, b.max().y, b.max().z};
    }
    // Builds a unit box scene with the given number of bones, named bone0, bone1 and so on, with
    // identity matrices. It calls each registered callback in order; zero bones gives a boneless
    // scene.
    void sceneChanged(std::size_t bones) override {
        rg::Geo geo = synth::makeBoxGeo(glm::vec3(1.0f));
        std::vector<rg::Bone> boneList(bones);
        for (std::size_t i = 0; i < bones; ++i) boneList[i].name = "bone" + std::to_string(i);
        rg::SceneHolder scene(rg::RiggedGeo(geo, boneList, rg::GeoNode("root", glm::mat4(1.0f)),
                                            std::vector<glm::mat4>(bones, glm::mat4(1.0f)), false),
                              glm::mat4(1.0f));
        for (const auto& callback : m_sceneCallbacks) callback(scene);
    }
    int extraPassesRun() const override { return m_extraPasses; }
    // Any rig is dropped first, so false leaves none. True builds root → b0 → b1 with identity
    // offsets per mesh. Every point of every mesh has weight 1 on b0, and b1 has no weights; a
    // mesh of n points gives b0 n weights.
    void setBones(bool rigged) override {
        m_rigged.reset();
        if (!rigged) return;
        std::vector<rg::Bone> bones(2);
        bones[0].name = "b0";
        bones[1].name = "b1";
        for (rg::Bone& bone : bones) bone.offsets.assign(m_geo.meshesCount(), glm::mat4(1.0f));
        bones[0].weights.resize(m_geo.meshesCount());
        bones[1].weights.resize(m_geo.meshesCount());
        for (std::size_t m = 0; m < m_geo.meshesCount(); ++m) {
            for (std::size_t p = 0; p < m_geo.mesh(m).pointsCount(); ++p) bones[0].weights[m].emplace_back(p, 1.0f);
        }
        rg::GeoNode b1("b1", glm::mat4(1.0f));
        rg::GeoNode b0("b0", glm::mat4(1.0f));
        b0.addChild(b1);
        rg::GeoNode root("root", glm::mat4(1.0f));
        root.addChild(b0);
        m_rigged.emplace(m_geo, bones, root, std::vector<glm::mat4>(2, glm::mat4(1.0f)), false);
        // Bumping the hash marks the geometry as changed once the rig exists.
        m_geoHash = Hash(m_geoHash.value() + 1);
    }
    // The guard lives while it is held in m_disabler; resetting the optional ends it.
    void holdDrawingDisabled(bool hold) override {
        if (hold) {
            m_disabler.emplace(m_render.disableWireframeDrawing());
        } else {
            m_disabler.reset();
        }
    }

    // Everything the adapter reaches comes before the component, which registers its scene callback
    // while it is built.
    boost::shared_ptr<WarningsManager> m_warnings;
    rg::Geo m_geo;
    Hash m_geoHash{1};
    // A 640 × 480 image format returned by imageFormat.
    Format m_format{640, 480};
    glm::mat4 m_view{1.0f};
    glm::mat4 m_projection{1.0f};
    glm::mat4 m_model{1.0f};
    std::vector<boost::function<void(const rg::SceneHolder&)>> m_sceneCallbacks;
    int m_extraPasses = 0;
    std::optional<rg::RiggedGeo> m_rigged;
    Render2d m_render;
    std::optional<cn::DrawingDisabler> m_disabler;
};

Node* Render2dAdapter::node() const { return m_op->node(); }
const OutputContext& Render2dAdapter::uiContext() const { return m_op->uiContext(); }
bool Render2dAdapter::panel_visible() const { return m_op->panel_visible(); }
glm::mat4 Render2dAdapter::globalTransformationMatAt(double) const { return m_op->m_model; }
// Null when setBones(true) has not built a rig.
const rg::RiggedGeo* Render2dAdapter::riggedGeo() { return m_op->m_rigged ? &*m_op->m_rigged : nullptr; }
Hash Render2dAdapter::singleGeometryHashAt(double) { return m_op->m_geoHash; }
const rg::Geo& Render2dAdapter::transformedGeoAt(double) { return m_op->m_geo; }
const Format& Render2dAdapter::imageFormat() const { return m_op->m_format; }
glm::mat4 Render2dAdapter::cameraViewMatAt(double) const { return m_op->m_view; }
glm::mat4 Render2dAdapter::cameraProjMatAt(double) const { return m_op->m_projection; }
WarningsManager& Render2dAdapter::warningsManager() { return *m_op->m_warnings; }
// Callbacks are kept on the probe and run only when a test calls sceneChanged.
void Render2dAdapter::addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) {
    m_op->m_sceneCallbacks.push_back(callback);
}

Op* makeRenderProbe(Node* node) { return new RenderProbe(node); }
const Op::Description RENDER_PROBE_DESCRIPTION("CnRenderProbe", &makeRenderProbe);

}  // namespace
