// SyntheticPlate: a textured box drawn by the synthetic-data renderer along keyed poses, seen
// through the camera on input 0 (the host's default camera when none). Its knobs are its recipe,
// so a saved script gives the same clip again.

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "DDImage/CameraOp.h"
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "hostsim/glm_matrix.h"
#include "hostsim/nodes/builtin_nodes.h"
#include "kit/node.h"
#include "kit/runtime.h"
#include "synth/box_mesh.h"
#include "synth/renderer.h"
#include "synth/texture.h"

namespace hostsim {
namespace nodes {

using namespace DD::Image;

namespace {

struct Recipe {
    int width, height, textureSize, textureSeed, corners, samples;
    float box[3];
    bool operator==(const Recipe& o) const {
        return width == o.width && height == o.height && textureSize == o.textureSize && textureSeed == o.textureSeed &&
               corners == o.corners && samples == o.samples && box[0] == o.box[0] && box[1] == o.box[1] &&
               box[2] == o.box[2];
    }
};

// Building the texture and the renderer costs far more than a frame: the last one is kept.
synth::Renderer& rendererFor(const Recipe& recipe) {
    static std::unique_ptr<synth::Renderer> renderer;
    static Recipe made{};
    if (!renderer || !(made == recipe)) {
        renderer.reset();
        cv::Mat texture = synth::makeTexture(recipe.textureSize, recipe.textureSize,
                                             static_cast<std::uint64_t>(recipe.textureSeed), recipe.corners);
        synth::RenderSettings settings;
        settings.supersample = recipe.samples;
        renderer = std::make_unique<synth::Renderer>(synth::makeBoxGeo({recipe.box[0], recipe.box[1], recipe.box[2]}),
                                                     texture, recipe.width, recipe.height, settings);
        made = recipe;
    }
    return *renderer;
}

class SyntheticPlateOp : public PlanarIop {
public:
    explicit SyntheticPlateOp(Node* node) : PlanarIop(node) {}
    const char* Class() const override { return "SyntheticPlate"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 1; }
    const char* input_label(int, char*) const override { return "cam"; }
    bool test_input(int, Op* op) const override { return dynamic_cast<CameraOp*>(op) != nullptr; }
    Op* default_input(int) const override { return CameraOp::default_camera(); }

    void knobs(Knob_Callback f) override {
        XYZ_knob(f, m_translate, "translate");
        XYZ_knob(f, m_rotate, "rotate");
        XYZ_knob(f, m_box, "box_size");
        SetFlags(f, Knob::NO_ANIMATION);
        Int_knob(f, &m_textureSeed, "texture_seed");
        Int_knob(f, &m_textureSize, "texture_size");
        Int_knob(f, &m_corners, "corners");
        // samples x samples points per pixel, averaged: a camera integrates each pixel's area, so
        // outlines come out as covered shares rather than a staircase.
        Int_knob(f, &m_samples, "samples");
    }
    void append(Hash& h) override { h.append(outputContext().frame()); }

    // The view through the camera for this operator's frame; the renderer shares the host's pixel
    // convention, so the camera's projection is used as it is.
    cn::scene::Mvp mvp() const {
        const OutputContext& context = outputContext();
        auto* camera = dynamic_cast<CameraOp*>(input(0));
        if (!camera) camera = CameraOp::default_camera();
        Matrix4 projection = camera->projectionAt(context);
        CameraOp::to_format(projection, format());
        cn::scene::Mvp m;
        m.model = node() ? toGlm(transformAt(*node(), context.frame())) : glm::mat4(1.0f);
        m.viewInverse = toGlm(camera->matrixAt(context));
        m.view = toGlm(camera->viewMatrixAt(context));
        m.projection = toGlm(projection);
        return m;
    }

    void renderStripe(ImagePlane& plane) override {
        if (m_textureSize < 1 || m_textureSize > 8192) {
            error("texture_size %d is outside 1 to 8192", m_textureSize);
            return;
        }
        if (m_samples < 1 || m_samples > synth::RenderSettings::MAX_SUPERSAMPLE) {
            error("samples %d is outside 1 to %d", m_samples, synth::RenderSettings::MAX_SUPERSAMPLE);
            return;
        }
        const Recipe recipe{format().width(),
                            format().height(),
                            m_textureSize,
                            m_textureSeed,
                            m_corners,
                            m_samples,
                            {m_box[0], m_box[1], m_box[2]}};
        cv::Mat frame;
        try {
            // An interrupt stops a large plate between the stages of its drawing as between its rows;
            // the fetch then ends as aborted.
            frame = rendererFor(recipe).render(mvp(), [] { return kit::interruptRequested() != 0; });
        } catch (const std::invalid_argument& e) {
            error("cannot draw the plate: %s", e.what());
            return;
        }
        if (frame.empty()) return;
        const Box& b = plane.bounds();
        const int h = frame.rows;
        for (int y = std::max(b.y(), 0); y < std::min(b.t(), h); ++y) {
            if (kit::interruptRequested() != 0) return;
            const auto* row = frame.ptr<std::uint8_t>(h - 1 - y);  // frames are stored top row first
            for (int x = std::max(b.x(), 0); x < std::min(b.r(), frame.cols); ++x) {
                const float grey = row[x] / 255.f;
                plane.writableAt(x, y, Chan_Red) = grey;
                plane.writableAt(x, y, Chan_Green) = grey;
                plane.writableAt(x, y, Chan_Blue) = grey;
                plane.writableAt(x, y, Chan_Alpha) = 1.f;
            }
        }
    }

protected:
    void _validate(bool) override { kit::setRootPlateInfo(m_info); }

private:
    float m_translate[3] = {0, 0, 0};
    float m_rotate[3] = {0, 0, 0};
    float m_box[3] = {1.6f, 1.2f, 0.9f};
    int m_textureSeed = 1;
    int m_textureSize = 256;
    int m_corners = 6;
    int m_samples = 1;
};

}  // namespace

void registerSyntheticPlate() {
    static const Op::Description plate("SyntheticPlate", [](Node* n) -> Op* { return new SyntheticPlateOp(n); });
}

}  // namespace nodes
}  // namespace hostsim
