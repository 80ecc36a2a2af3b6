// The texture node: a texture for any geometry, reprojected from up to 200 frames of plate, geometry
// and camera and merged by how squarely each frame sees each face.

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/matrix.hpp>

#include "DDImage/CameraOp.h"
#include "DDImage/GeoOp.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Scene.h"
#include "geo_processing/texture_reproject.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/image_loading.h"
#include "plugin/cn/kf_storage_knob.h"
#include "plugin/cn/matrix_conversion.h"
#include "plugin/cn/op_progress_callback.h"
#include "plugin/cn/python_text.h"
#include "plugin/cn/undo.h"
#include "plugin/cn/update_checking.h"
#include "plugin/rg/geo_list.h"
#include "plugin/ui_strings.h"
#include "rigged_geo/rigged/geo_node.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "utils/progress.h"
#include "zantrope_cpp/skinweave.h"

namespace {

namespace compat = cn::compat;
using namespace DD::Image;

// Upper bound on the frames list. split_input gives each input this many copies, so copy n of an
// input can carry frame n. updateInputFrames stops at this count.
constexpr std::size_t MAX_INPUT_FRAMES = 200;
// Input indices. Their order matches INPUT_LABELS and the fixed count of three inputs.
constexpr int BG = 0, GEO = 1, CAM = 2;
// A texture reads and reprojects every input frame: far costlier to make again than to keep.
constexpr int SLOWNESS = 40000;
// Registered with the host and compared with Class() in knobs and knob_changed. Update checking
// therefore runs only when the class reports exactly this name.
const char* const CLASS_NAME = "Skinweave";
const char* const INPUT_LABELS[] = {"bg", "geo", "cam"};
// Knob names matched by knob_changed. The frames and relative knobs are also looked up by name in
// autodetectInputFrames.
const char* const FRAMES_KNOB = "input_frames";
const char* const AUTO_FRAMES_KNOB = "auto_input_frames";
const char* const RELATIVE_FRAMES_KNOB = "relative_input_frames";
// Warning shown when geo copy 0 has no "keyframes" knob of the storage knob type.
const char* const AUTODETECTION_REFUSED = "Autodetection is only available for Zantrope nodes";

// Red, green, blue and alpha. This set is used both for the validated output channels and for each
// bg request.
ChannelSet rgba() {
    ChannelSet set;
    for (Channel c : {compat::CHANNEL_RED, compat::CHANNEL_GREEN, compat::CHANNEL_BLUE, compat::CHANNEL_ALPHA})
        set += c;
    return set;
}

// Renders the whole texture as one plane. Each of the three inputs is split into MAX_INPUT_FRAMES
// copies, and copy n is evaluated at the n-th listed frame. renderStripe then pulls plate,
// geometry and camera of every copy into the reprojection.
class SkinweaveNode : public PlanarIop {
public:
    // The high slowness hint tells the host that this op's output is costly to rebuild.
    explicit SkinweaveNode(Node* node) : PlanarIop(node) { compat::setSlownessHint(*this, SLOWNESS); }

    const char* Class() const override { return CLASS_NAME; }
    const char* node_help() const override { return ui_strings::constructSkinweaveHelpString().c_str(); }
    int minimum_inputs() const override { return 3; }
    int maximum_inputs() const override { return 3; }
    // Every input gets 200 copies however many frames are listed; inputContext decides which frame
    // each copy shows.
    int split_input(int) const override { return static_cast<int>(MAX_INPUT_FRAMES); }
    const char* input_label(int input, char* buffer) const override {
        return input >= 0 && input < 3 ? INPUT_LABELS[input] : PlanarIop::input_label(input, buffer);
    }
    // Only geo may be left unconnected. Null bg or cam is refused, and default_input supplies
    // those two instead.
    bool test_input(int input, Op* op) const override {
        switch (input) {
            case BG:
                return dynamic_cast<Iop*>(op) != nullptr;
            case GEO:
                return op == nullptr || dynamic_cast<GeoOp*>(op) != nullptr;
            case CAM:
                return dynamic_cast<CameraOp*>(op) != nullptr;
            default:
                return false;
        }
    }
    Op* default_input(int input) const override {
        // Without a connection, bg falls back to the host's default image op and cam to its
        // default camera; geo gets nothing.
        if (input == BG) return Iop::default_input(outputContext());
        if (input == CAM) return CameraOp::default_camera();
        return nullptr;
    }
    // Copy n of each input shows the n-th input frame; copies past the frames show frame 0.
    void inputContext(int input, int copy, OutputContext& context) const override {
        // Starting from the output context keeps everything but the frame. Example: frames {10,
        // 20} give copy 1 frame 20 and copy 5 frame 0.
        context = outputContext();
        const std::vector<int> frames = inputFrames(context);
        compat::setContextFrame(context,
                                copy >= 0 && static_cast<std::size_t>(copy) < frames.size() ? frames[copy] : 0.0);
    }
    // The viewer shows the inputs at the frame the user is on, not at the first input frame.
    const OutputContext* inputUIContext(int, OutputContext&) const override { return &uiContext(); }
    // Relative frames make the output follow the current frame, so the frame goes into the hash.
    // An absolute list hashes a constant 0, so moving in time does not invalidate the texture.
    void append(Hash& hash) override { hash.append(m_relativeFrames ? outputContext().frame() : 0.0); }

    // FLAG_EARLY_STORE on the frames and relative knobs stores them ahead of the others. Parsing
    // on every knobs pass keeps m_frames in step with the stored text, for example after a script
    // is loaded.
    void knobs(Knob_Callback f) override {
        if (std::string(Class()) == CLASS_NAME) cn::initUpdateChecking(f, *this, CLASS_NAME);
        compat::makeFormatKnob(f, &m_textureFormat, "texture_format", "texture format");
        Tooltip(f, "format of a texture created by Skinweave");
        compat::makeStringKnob(f, &m_framesText, FRAMES_KNOB, "frames");
        Tooltip(f, ui_strings::inputFramesKnobTooltip(MAX_INPUT_FRAMES));
        compat::setKnobFlags(f, compat::FLAG_EARLY_STORE);
        // The text pointer may be null before the knob stores; null is treated as an empty list.
        updateInputFrames(m_framesText ? m_framesText : "");
        Button(f, AUTO_FRAMES_KNOB, "Autodetect");
        Tooltip(f, ui_strings::AUTOMATIC_INPUT_FRAMES_KNOB_TOOLTIP);
        compat::makeTextKnob(f, "", " ", "");
        compat::makeBoolKnob(f, &m_relativeFrames, RELATIVE_FRAMES_KNOB, "relative to the current frame");
        Tooltip(f, ui_strings::RELATIVE_INPUT_FRAMES_KNOB_TOOLTIP);
        compat::setKnobFlags(f, compat::FLAG_EARLY_STORE);
        compat::makeBoolKnob(f, &m_backFaceCulling, "back_face_culling", "back-face culling");
        Tooltip(f, "Enable back-face culling.");
        compat::makeFloatKnob(f, &m_stretchingSuppression, "stretching_suppression", "stretching suppression");
        Tooltip(f,
                "how face observation angle affects merging texture reprojections. Zero would mean that for every "
                "pixel in the texture you'll get an average colour of that pixel between all frames where it was "
                "found. And the larger the number - the more the algorithm prefers frames where the angle of view to "
                "the pixel is closer to 90 degrees, still mixing colours from all frames but with different strength.");
        // The range only shapes the slider. Typed negative values are still possible and are
        // rejected in renderStripe.
        compat::setKnobRange(f, 0, 100);
        compat::setKnobFlags(f, compat::FLAG_LOG_SLIDER);
        compat::makeFloatKnob(f, &m_expandEdges, "expand_edges", "expand edges");
        Tooltip(f,
                "expand isolated parts in the resulting texture to eliminate seams. The value determines the expantion "
                "percents of the output format height. Pixel color is taken from the closest reprojected pixel.");
        compat::setKnobRange(f, 0, 100);
        compat::setKnobFlags(f, compat::FLAG_LOG_SLIDER);
        compat::makeTextKnob(f, "", " ", "");
        compat::makeBoolKnob(f, &m_equalizeBrightness, "equalize_brightness", "equalize brightness");
        Tooltip(f, "try to adjust all reprojections brightness to match the first reprojection");
        compat::makeBoolKnob(f, &m_equalizeColour, "equalize_colour", "equalize colour");
        Tooltip(f, "try to adjust all reprojections colour to match the first reprojection");
    }

    int knob_changed(Knob* k) override {
        if (std::string(Class()) == CLASS_NAME) cn::checkForUpdates(CLASS_NAME, *this);
        // A null knob goes straight to the base class. A handled knob returns 1 so the host does
        // not look further.
        if (!k) return PlanarIop::knob_changed(k);
        if (k->name() == FRAMES_KNOB) {
            updateInputFrames(m_framesText ? m_framesText : "");
            return 1;
        }
        if (k->name() == AUTO_FRAMES_KNOB) {
            autodetectInputFrames();
            return 1;
        }
        return PlanarIop::knob_changed(k);
    }

    // Copy n of bg shows input frame n: each frame's whole plate once.
    void getRequests(const Box&, const ChannelSet&, int count, std::vector<Request>& requests) const override {
        // Only copies 0 to frames-1 are requested; the remaining copies up to 200 stay idle.
        const std::size_t frames = inputFrames(outputContext()).size();
        for (int n = 0; static_cast<std::size_t>(n) < frames; ++n) {
            auto* bg = dynamic_cast<Iop*>(input(BG, n));
            // A missing bg copy is skipped here. loadInputs reports it when the texture is built.
            if (!bg) continue;
            // Each request covers the whole plate format in RGBA, and the count is passed through
            // from the host.
            requests.push_back(compat::copyRequest(BG, n, bg->format(), rgba(), count));
        }
    }

    void renderStripe(ImagePlane& plane) override {
        // Both values are checked before any work, so a negative one stops the render with an
        // error and leaves the plane unwritten.
        for (auto [value, label] : {std::make_pair(m_stretchingSuppression, "stretching suppression"),
                                    std::make_pair(m_expandEdges, "expand edges")}) {
            if (value < 0) {
                error("invalid '%s' value. Should be >= 0", label);
                return;
            }
        }
        cn::OpProgressCallback progress(*this, false, "");
        progress.setProgressAndCheckAbort(0);
        const std::vector<int> frames = inputFrames(outputContext());
        const Box& box = m_info.box;
        cv::Mat_<cv::Vec4f> texture;
        // Building reports into 0 to 0.95 of the op's progress. Copying into the plane and the
        // final setProgressAndCheckAbort(1) finish the bar.
        utils::ProgressIntervalWrapper building(progress, 0, 0.95);
        // The texture is box.h() rows by box.w() columns. The lambda gives buildTexture frame n's
        // plate, matrices and geometry through loadInputs; frames is captured by value so the
        // lambda keeps its own list.
        const bool built = texture_reproject::buildTexture(
            frames.size(), box.h(), box.w(), m_stretchingSuppression, m_expandEdges, m_backFaceCulling,
            m_equalizeBrightness, m_equalizeColour,
            [this, frames](unsigned long n, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp, rg::Geo& geo) {
                return loadInputs(n, frames, image, mvp, geo);
            },
            texture, building);
        // On failure or abort the plane is left untouched; any error was already raised inside
        // loadInputs.
        if (!built) return;
        writeTextureToPlane(texture, plane);
        progress.setProgressAndCheckAbort(1);
    }

protected:
    void _validate(bool forReal) override {
        // Channels are cleared first so that every early return (no frames, or any used copy
        // without an op) leaves the node with no output channels.
        m_info.channels = ChannelSet();
        const std::vector<int> frames = inputFrames(outputContext());
        if (frames.empty()) return;
        m_info.format = m_textureFormat.format;
        m_info.fullSizeFormat = m_textureFormat.fullSizeFormat;
        // The data window is exactly the chosen texture format's area.
        m_info.box = Box(m_textureFormat.format.x(), m_textureFormat.format.y(), m_textureFormat.format.r(),
                         m_textureFormat.format.t());
        // All three inputs of every used copy are validated. An unconnected geo returns here, so
        // geometry is required for output even though test_input accepts null.
        for (std::size_t n = 0; n < frames.size(); ++n) {
            for (int i : {BG, GEO, CAM}) {
                Op* op = input(i, static_cast<int>(n));
                if (!op) return;
                op->validate(forReal);
            }
        }
        m_info.channels = rgba();
    }

private:
    // The frames of the list for a context: relative ones move by its whole frame.
    std::vector<int> inputFrames(const OutputContext& context) const {
        // Example: list {1, 5}, relative, context frame 100.7 gives {101, 105}, because the shift
        // is truncated to 100.
        std::vector<int> frames = m_frames;
        if (m_relativeFrames) {
            const int shift = static_cast<int>(context.frame());
            for (int& f : frames) f += shift;
        }
        return frames;
    }

    // The host's frame-range parser expands the text. The text reaches it as a quoted literal, so a
    // script's frames text can never run as code.
    void updateInputFrames(const std::string& text) {
        // The list is cleared first, so any failure below leaves it empty and _validate then
        // produces no channels.
        m_frames.clear();
        if (text.empty()) return;
        // The host's frame-range parser expands the text into single frames joined by spaces; for
        // instance "1-3 7" becomes "1 2 3 7".
        const std::string command =
            "' '.join([str(x) for x in nuke.FrameRanges('" + cn::pythonQuoted(text) + "').toFrameList()])";
        const bool ok = script_command(command.c_str(), true, true);
        const char* answer = script_result(true);
        const std::string result = answer ? answer : "";
        if (!ok) {
            // On failure the script result holds the error text, and that text becomes the node's
            // error.
            error("'%s'", result.c_str());
            return;
        }
        script_unlock();
        std::istringstream in(result);
        int frame = 0;
        while (in >> frame) {
            // The first 200 frames are kept; reading a 201st frame raises the error and drops the
            // rest.
            if (m_frames.size() == MAX_INPUT_FRAMES) {
                error("%s", ui_strings::skinweaveMaximumFramesCountReached(MAX_INPUT_FRAMES).c_str());
                return;
            }
            m_frames.push_back(frame);
        }
    }

    // The geo op's keys are truncated to whole frames, and the std::set sorts them and drops
    // duplicates. Example: keys 3.0, 1.5, 3.2 give "1 3". Relative mode is switched off because
    // the keys are absolute frames. Both knob edits go through one Undo.
    void autodetectInputFrames() {
        Op* geo = input(GEO, 0);
        auto* keyframes = geo ? dynamic_cast<cn::KfStorageKnob*>(geo->knob("keyframes")) : nullptr;
        if (!keyframes) {
            Op::message_f('!', "%s", AUTODETECTION_REFUSED);
            return;
        }
        std::set<int> frames;
        for (double t : keyframes->keys()) frames.insert(static_cast<int>(t));
        std::string text;
        for (int t : frames) text += (text.empty() ? "" : " ") + std::to_string(t);
        cn::Undo undo;
        if (Knob* framesKnob = knob(FRAMES_KNOB)) {
            undo.addKnob(*framesKnob);
            framesKnob->from_script(text.c_str());
        }
        if (Knob* relative = knob(RELATIVE_FRAMES_KNOB)) {
            undo.addKnob(*relative);
            compat::setKnobValue(*relative, 0.0);
        }
        // The member and m_frames are set here directly from the same text, without waiting for
        // the knobs to store.
        m_relativeFrames = false;
        updateInputFrames(text);
    }

    bool loadInputs(unsigned long n, const std::vector<int>& frames, cv::Mat_<cv::Vec4f>& image, cn::scene::Mvp& mvp,
                    rg::Geo& geo) {
        const int copy = static_cast<int>(n);
        // The frame is used only for error messages. Indices past the list read 0, matching
        // inputContext.
        const int frame = n < frames.size() ? frames[n] : 0;
        auto* bg = dynamic_cast<Iop*>(input(BG, copy));
        if (!bg || !cn::loadRgbaMat(bg, image)) {
            // An aborted render fails without an error message; other read failures name the input
            // and the frame.
            if (!aborted()) error("%s", ui_strings::skinweaveFailedReadInput("bg", frame).c_str());
            return false;
        }
        auto* geoOp = dynamic_cast<GeoOp*>(input(GEO, copy));
        if (!geoOp) {
            error("%s", ui_strings::skinweaveFailedReadInput("geo", frame).c_str());
            return false;
        }
        Scene scene;
        GeometryList list;
        geoOp->get_geometry(scene, list);
        // Starts from an empty rigged geometry: no meshes, no bones, and a root node with an empty
        // name and identity matrix. parseGeometryList fills it.
        rg::RiggedGeo rigged(rg::Geo(), {}, rg::GeoNode(std::string(), glm::mat4(1.0f)), std::vector<glm::mat4>(),
                             true);
        glm::mat4 model(1.0f);
        // When every mesh shares one matrix it lands in model and the meshes stay in object space;
        // otherwise the meshes are moved and model stays identity. Problems are not collected.
        rg::parseGeometryList(list, true, rigged, model);
        geo = rigged.transformed();

        auto* cam = dynamic_cast<CameraOp*>(input(CAM, copy));
        // A missing cam copy uses the default camera. Validating first keeps the camera's matrices
        // current for this copy.
        if (!cam) cam = CameraOp::default_camera();
        cam->validate(true);
        Matrix4 projection;
        auto* bg0 = dynamic_cast<Iop*>(input(BG, 0));
        // Every frame's projection maps to bg copy 0's format, so all frames share one image
        // mapping. Copy n's own format is used only when copy 0 is absent.
        CameraOp::to_format(projection, bg0 ? bg0->format() : bg->format());
        // The format mapping is applied after the camera projection.
        projection = projection * cam->projection();
        mvp.model = model;
        // The camera's matrix is taken at its own context, which is this copy's frame. The view
        // matrix is its inverse.
        mvp.viewInverse = cn::toGlm(cam->matrixAt(cam->outputContext()));
        mvp.view = glm::inverse(mvp.viewInverse);
        mvp.projection = cn::toGlm(projection);
        return true;
    }

    // Row y of the texture is the host's row y; channels the plane lacks are left alone.
    static void writeTextureToPlane(const cv::Mat_<cv::Vec4f>& texture, ImagePlane& plane) {
        // The loops clamp to both the plane bounds and the texture size, so pixels outside either
        // one are left as they were.
        const Box& b = plane.bounds();
        const Channel channels[4] = {compat::CHANNEL_RED, compat::CHANNEL_GREEN, compat::CHANNEL_BLUE,
                                     compat::CHANNEL_ALPHA};
        for (int c = 0; c < 4; ++c) {
            if (!plane.channels().contains(channels[c])) continue;
            for (int y = std::max(b.y(), 0); y < std::min(b.t(), texture.rows); ++y)
                for (int x = std::max(b.x(), 0); x < std::min(b.r(), texture.cols); ++x)
                    compat::planePixel(plane, x, y, channels[c]) = texture(y, x)[c];
        }
    }

    compat::FormatKnobValue m_textureFormat;
    // Storage for the frames text knob; it may also be null, which callers treat as empty.
    const char* m_framesText = "";
    std::vector<int> m_frames;
    bool m_relativeFrames = false;
    // Defaults come from the engine's own settings, so the node and the engine start out alike.
    bool m_backFaceCulling = zp::Skinweave::defaultBackFaceCulling();
    float m_stretchingSuppression = zp::Skinweave::defaultFaceAnglesAffection();
    float m_expandEdges = zp::Skinweave::defaultUvExpandPercents();
    bool m_equalizeBrightness = zp::Skinweave::defaultEqualizeBrightness();
    bool m_equalizeColour = zp::Skinweave::defaultEqualizeColour();
};

// Factory handed to the host's op description.
Op* constructSkinweave(Node* node) { return new SkinweaveNode(node); }

// Kept inside this file: the test modules build the node too, and each module registers its own.
const Op::Description SKINWEAVE_DESCRIPTION(CLASS_NAME, constructSkinweave, "Nov 13 2019 for 8.0v6");

}  // namespace
