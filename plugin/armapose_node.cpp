// The node that poses the rigged geometry on its input by a global transform and a bone table.

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/ModifyGeo.h"
#include "DDImage/Scene.h"
#include "plugin/armapose.h"
#include "plugin/armapose_adapter.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/warnings_manager.h"
#include "plugin/rg/geo_list.h"

namespace {

// Knobs, hashes and posed geometry all come from the Armapose component, which reaches this node's
// hashes and input 0 through an adapter holding a plain pointer to the node.
class ArmaposeNode : public DD::Image::ModifyGeo {
public:
    explicit ArmaposeNode(DD::Image::Node* node)
        : DD::Image::ModifyGeo(node),
          m_armapose(boost::make_shared<ArmaposeAdapter<ArmaposeNode>>(this, 0)),
          m_warnings(WarningsManager::getWarningsManagerForNode(*this)) {
        // The callback goes through the virtual onScaleChangeCallback, so a subclass can replace
        // what a scale change does without resetting the callback.
        m_armapose.setScaleChangeCallback([this](float oldScale, float newScale, cn::Undo& undo) {
            onScaleChangeCallback(oldScale, newScale, undo);
        });
    }

    const char* Class() const override { return "Armapose"; }
    const char* node_help() const override { return "Transforms the input rigged geo"; }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    const char* input_label(int input, char* buffer) const override {
        return input == 0 ? "geo" : DD::Image::ModifyGeo::input_label(input, buffer);
    }
    // The unposed input would be drawn over the posed output otherwise.
    void add_input_handle(int input, DD::Image::ViewerContext* context) override {
        if (input != 0) DD::Image::ModifyGeo::add_input_handle(input, context);
    }

    // The component's scene-holder knobs come first; the result knobs follow, unfixed, then
    // ModifyGeo's own knobs and the colour knobs.
    void knobs(DD::Image::Knob_Callback f) override {
        m_armapose.processSceneHolderKnobs(f);
        processResultKnobs(f, false);
        processRenderSetupKnobs(f);
        processColorsSetupKnobs(f);
    }

    int knob_changed(DD::Image::Knob* k) override {
        // The component sees each change first; only knobs it does not claim reach ModifyGeo.
        if (m_armapose.knob_changed(k)) return 1;
        return DD::Image::ModifyGeo::knob_changed(k);
    }

    void append(DD::Image::Hash& hash) override { m_armapose.appendAt(frame(), hash); }

    void get_geometry_hash() override { m_armapose.getGeometryHashAt(frame()); }

    // The input's geometry is copied unchanged, then its points, normals, UVs and global
    // transforms are overwritten from the pose at the output frame.
    void geometry_engine(DD::Image::Scene& scene, DD::Image::GeometryList& list) override {
        const double t = frame();
        list.delete_objects();
        // Skipping an input that is this node itself avoids asking it for its own geometry.
        if (auto* in = dynamic_cast<DD::Image::GeoOp*>(input(0)); in && in != this) in->get_geometry(scene, list);
        const rg::Geo& posed = m_armapose.transformedGeoAt(t);
        rg::rewritePoints(posed, list);
        rg::rewritePBNormals(posed, list);
        rg::rewritePBUvs(posed, list);
        rg::rewriteGlobalTransforms(m_armapose.globalTransformationMatAt(t), list);
    }

    // Empty because geometry_engine has already written the whole list.
    void modify_geometry(int, DD::Image::Scene&, DD::Image::GeometryList&) override {}

    virtual void processResultKnobs(DD::Image::Knob_Closure& f, bool fixed) { m_armapose.processResultKnobs(f, fixed); }
    virtual void processRenderSetupKnobs(DD::Image::Knob_Closure& f) { DD::Image::ModifyGeo::knobs(f); }
    virtual void processColorsSetupKnobs(DD::Image::Knob_Closure& f) { m_armapose.processColorsSetupKnobs(f); }
    virtual void onScaleChangeCallback(float oldScale, float newScale, cn::Undo& undo) {
        m_armapose.onScaleChangeCallback(oldScale, newScale, undo);
    }

private:
    // append, get_geometry_hash and geometry_engine all use this frame, so the hash and the
    // geometry are taken at the same time.
    double frame() const { return cn::compat::outputFrame(*this); }

    Armapose m_armapose;
    boost::shared_ptr<WarningsManager> m_warnings;
};

DD::Image::Op* buildArmaposeNode(DD::Image::Node* node) { return new ArmaposeNode(node); }

const DD::Image::Op::Description ARMAPOSE_DESCRIPTION("Armapose", &buildArmaposeNode, "Nov 13 2019 for 8.0v6");

}  // namespace
