// A probe operator with the masks component, as the tracker nodes own it: a background on input 0,
// a mask on input 1, a geometry and a camera set by the test.

#include "probe/masks_probe.h"

#include <GL/gl.h>

#include <optional>

#include <boost/make_shared.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/Iop.h"
#include "DDImage/Op.h"
#include "plugin/cn/image_loading.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/masks.h"
#include "plugin/ot/mask3d/mask3d_knob.h"
#include "probe/split_inputs_op.h"
#include "rigged_geo/geo.h"
#include "rigged_geo/mesh.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"

using namespace DD::Image;

namespace {

// Handed to cn::loadMat with Chan_Alpha; it returns 1.0 whichever channel it is given.
float alphaOnly(Channel) { return 1.0f; }

class MasksProbe;

// Answers the Masks component from state the test sets on the probe rather than from inputs.
// Geometry, model, view and projection ignore the frame they are asked for, and only the
// background and mask are read per frame.
class MasksAdapter : public MasksI {
public:
    explicit MasksAdapter(MasksProbe& op) : m_op(op) {}

    Op* maskInput() const override;
    Op* maskInputAt(double t) const override;
    const OutputContext& outputContext() const override;
    const OutputContext& uiContext() const override;
    void gotoContext(const OutputContext& context, bool update) override;
    int display3d() const override;
    glm::mat4 globalTransformationMatAt(double) const override;
    Hash singleGeometryHashAt(double) override;
    rg::SceneHolder& sceneHolder() override;
    const rg::Geo& transformedGeoAt(double) override;
    bool loadBGAlpfa(cv::Mat_<float>& alpha) override;
    bool loadBGAlpfaAt(double t, cv::Mat_<float>& alpha) override;
    Hash bgHashAt(double t) const override;
    glm::mat4 cameraViewMatAt(double) const override;
    glm::mat4 cameraProjMatAt(double) const override;
    void renderInputGeo() override;
    bool backFaceCulling() const override;
    cn::DrawingDisabler disablePinsDrawing() override;
    Format imageFormat() const override;
    Format imageFormatAt(double t) const override;
    void showWarning(const std::string& key, const std::string& text, unsigned long timeout) override;
    void hideWarning(const std::string& key) override;

private:
    MasksProbe& m_op;
};

// Two split inputs: background on 0 and mask on 1.
class MasksProbe : public cnprobe::SplitInputsOp, public cnprobe::MasksProbeI {
public:
    explicit MasksProbe(Node* node)
        : SplitInputsOp(node, 2),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)),
          m_masks(boost::make_shared<MasksAdapter>(*this)) {}

    const char* Class() const override { return "CnMasksProbe"; }
    // Returning 1 reports to the viewer that this operator has handles to draw.
    int doAnyHandles(ViewerContext*) override { return 1; }

    void knobs(Knob_Callback f) override {
        m_warnings->knobs(f);
        m_masks.process2dMaskKnobs(f);
        m_masks.process3dMaskKnobs(f);
        m_masks.processColorsSetupKnobs(f);
    }
    // The warnings manager gets each knob first; a knob it takes never reaches the masks
    // component.
    int knob_changed(Knob* k) override {
        if (m_warnings->knobChanged(k)) return 1;
        return m_masks.knob_changed(k) ? 1 : 0;
    }

    // All points go into one mesh, but the mesh is added only when there are faces, so points
    // without faces leave the geometry empty. Each call rebuilds the scene and raises the hash by
    // one, so the first call turns 1 into 2.
    void setGeometry(const std::vector<std::array<float, 3>>& points,
                     const std::vector<std::vector<unsigned>>& faces) override {
        rg::MeshBuilder b;
        for (const auto& p : points) b.addPoint(glm::vec3(p[0], p[1], p[2]));
        for (const auto& f : faces) b.addFace(f);
        rg::Geo geo;
        if (!faces.empty()) geo.addMesh(b.mesh());
        m_geo = geo;
        m_scene.emplace(rg::RiggedGeo(geo, {}, rg::GeoNode("", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f));
        m_geoHash = Hash(m_geoHash.value() + 1);
    }
    // glm::make_mat4 reads the sixteen values column by column.
    void setCamera(const std::array<float, 16>& view, const std::array<float, 16>& projection) override {
        m_view = glm::make_mat4(view.data());
        m_projection = glm::make_mat4(projection.data());
    }
    void setModel(const std::array<float, 16>& model) override { m_model = glm::make_mat4(model.data()); }
    void setBackFaceCulling(bool cull) override { m_cull = cull; }
    void setDisplay3d(int display) override { m_display3d = display; }

    // The two load calls reach different component methods, which take t last and first
    // respectively.
    bool load2dMask(double t, cv::Mat_<float>& alpha, bool& inverted) override {
        return m_masks.load2dMask(alpha, inverted, t);
    }
    bool load2dMaskAt(double t, cv::Mat_<float>& alpha, bool& inverted) override {
        return m_masks.load2dMaskAt(t, alpha, inverted);
    }
    unsigned long long maskHashAt(double t) const override { return m_masks.hashMask2dAt(t).value(); }
    double outputFrame() const override { return outputContext().frame(); }
    std::vector<std::string> activeWarnings() const override {
        std::vector<std::string> keys;
        for (const auto& w : m_warnings->activeWarnings()) keys.push_back(w.first);
        return keys;
    }
    // Set contents are copied out in the set's own order.
    std::vector<std::size_t> ignorableFaces() const override {
        const rg::FaceIdSet& s = m_masks.getIgnorableFaceIds();
        return std::vector<std::size_t>(s.begin(), s.end());
    }
    // When the masks component has no surface mask knob, this and the next three methods give
    // empty or zero results.
    std::vector<std::size_t> paintedFaces() const override {
        const auto* knob = m_masks.surfaceMaskKnob();
        if (!knob) return {};
        return std::vector<std::size_t>(knob->paintedFaces().begin(), knob->paintedFaces().end());
    }
    std::vector<std::size_t> visibleFaces() const override {
        const auto* knob = m_masks.surfaceMaskKnob();
        if (!knob) return {};
        const rg::FaceIdSet& s = knob->visibleFacesHandle().visibleFaces();
        return std::vector<std::size_t>(s.begin(), s.end());
    }
    std::size_t recomputations() const override {
        const auto* knob = m_masks.surfaceMaskKnob();
        return knob ? knob->visibleFacesHandle().recomputations() : 0;
    }
    float brushRadius() const override {
        const auto* knob = m_masks.surfaceMaskKnob();
        return knob ? knob->brushRadius() : 0.0f;
    }
    // The counter handed to every DrawingDisabler that disablePinsDrawing creates.
    unsigned long pinGuards() const override { return m_pinsCounter; }
    // Holding again replaces, and so destroys, any guard already held. Releasing destroys it.
    void holdMaskDrawingDisabled(bool hold) override {
        if (hold) {
            m_guard.emplace(m_masks.disable3dMaskDrawing());
        } else {
            m_guard.reset();
        }
    }

private:
    friend class MasksAdapter;

    // Null when input 0 at frame t is not an image. bgHashAt checks for that; imageFormatAt does
    // not.
    Iop* bgAt(double t) const { return dynamic_cast<Iop*>(inputAtOtherFrame(0, t)); }

    boost::shared_ptr<WarningsManager> m_warnings;
    rg::Geo m_geo;
    std::optional<rg::SceneHolder> m_scene;
    // Starts at 1 and only grows, once per setGeometry call.
    Hash m_geoHash{1};
    glm::mat4 m_view{1.0f};
    glm::mat4 m_projection{1.0f};
    glm::mat4 m_model{1.0f};
    bool m_cull = false;
    int m_display3d = 1;
    unsigned long m_pinsCounter = 0;
    Masks m_masks;
    // Declared after m_masks, so a held guard is destroyed before the masks component is.
    std::optional<cn::DrawingDisabler> m_guard;
};

Op* MasksAdapter::maskInput() const { return m_op.input(1); }
Op* MasksAdapter::maskInputAt(double t) const { return m_op.inputAtOtherFrame(1, t); }
const OutputContext& MasksAdapter::outputContext() const { return m_op.outputContext(); }
const OutputContext& MasksAdapter::uiContext() const { return m_op.uiContext(); }
void MasksAdapter::gotoContext(const OutputContext& context, bool update) { m_op.gotoContext(context, update); }
int MasksAdapter::display3d() const { return m_op.m_display3d; }
glm::mat4 MasksAdapter::globalTransformationMatAt(double) const { return m_op.m_model; }
Hash MasksAdapter::singleGeometryHashAt(double) { return m_op.m_geoHash; }
// If the test never set a geometry, an empty one is built on first use so that a reference can be
// returned.
rg::SceneHolder& MasksAdapter::sceneHolder() {
    if (!m_op.m_scene) m_op.setGeometry({}, {});
    return *m_op.m_scene;
}
const rg::Geo& MasksAdapter::transformedGeoAt(double) { return m_op.m_geo; }
bool MasksAdapter::loadBGAlpfa(cv::Mat_<float>& alpha) {
    return cn::loadMat(dynamic_cast<Iop*>(m_op.input(0)), Chan_Alpha, &alphaOnly, alpha);
}
bool MasksAdapter::loadBGAlpfaAt(double t, cv::Mat_<float>& alpha) {
    return cn::loadMat(m_op.bgAt(t), Chan_Alpha, &alphaOnly, alpha);
}
Hash MasksAdapter::bgHashAt(double t) const {
    Iop* bg = m_op.bgAt(t);
    return bg ? bg->hash() : Hash();
}
glm::mat4 MasksAdapter::cameraViewMatAt(double) const { return m_op.m_view; }
glm::mat4 MasksAdapter::cameraProjMatAt(double) const { return m_op.m_projection; }
// Each face is drawn as one immediate-mode polygon from its untransformed points, under whatever
// GL matrices the caller has set.
void MasksAdapter::renderInputGeo() {
    const rg::Geo& geo = m_op.m_geo;
    for (std::size_t f = 0; f < geo.facesCount(); ++f) {
        glBegin(GL_POLYGON);
        for (const auto& v : geo.faceVertices(f)) glVertex3fv(glm::value_ptr(*v.point));
        glEnd();
    }
}
bool MasksAdapter::backFaceCulling() const { return m_op.m_cull; }
cn::DrawingDisabler MasksAdapter::disablePinsDrawing() { return cn::DrawingDisabler(m_op.m_pinsCounter); }
// Like imageFormatAt, input 0 must be an image, because the cast result is used unchecked.
Format MasksAdapter::imageFormat() const {
    auto* bg = dynamic_cast<Iop*>(m_op.input(0));
    bg->validate(true);
    return bg->format();
}
Format MasksAdapter::imageFormatAt(double t) const {
    Iop* bg = m_op.bgAt(t);
    bg->validate(true);
    return bg->format();
}
// The fourth argument is always false.
void MasksAdapter::showWarning(const std::string& key, const std::string& text, unsigned long timeout) {
    m_op.m_warnings->showWarning(key, text, timeout, false);
}
void MasksAdapter::hideWarning(const std::string& key) { m_op.m_warnings->hideWarning(key); }

Op* makeMasksProbe(Node* node) { return new MasksProbe(node); }
const Op::Description MASKS_PROBE_DESCRIPTION("CnMasksProbe", &makeMasksProbe);

}  // namespace
