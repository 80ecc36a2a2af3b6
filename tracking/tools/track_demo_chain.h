#pragma once

// The whole tracking chain on a synthetic clip: render, analyse, track forward from the first keyframe,
// refine between the first and last keyframes with a forward and a backward pass merged, and measure
// every tracked pose against the truth. Shared by the demo command and its test.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "math/geometry.h"
#include "math/merging/merging.h"
#include "precalc/calculation.h"
#include "precalc/loader.h"
#include "rigged_geo/rigged/rigged_geo.h"
#include "rigged_geo/rigged/scene_holder.h"
#include "synth/clip.h"
#include "synth/image_codecs.h"
#include "tracking/executor.h"
#include "utils/file_writer.h"
#include "utils/interrupts.h"
#include "utils/live_progress.h"
#include "utils/temporary_folder.h"

namespace track_demo {

struct Settings {
    std::size_t frames = 30;
    int width = 320;
    int height = 240;
    std::uint64_t seed = 1;
    // Where the results go (errors.csv and the first and last frames), once all are complete, in folders
    // made then and removed again by a run that fails or stops before they are in place; empty for
    // none. The run works in a temporary folder "zp_track_demo_<pid>-<stamp>-<n>" in TMPDIR (or /tmp),
    // removed afterwards, as are those of killed runs.
    std::string outDir;
    // Each pass of the run, named, counting its frames: on a terminal one line rewritten in place, else
    // (a log, a pipe) a line a step at most every half second; a pass's last frame always.
    std::ostream* progress = nullptr;
    // Asked between the frames of every pass and within the analysis's work on a frame: true ends the
    // run with Stopped.
    std::function<bool()> stopRequested;
    // The last look before the results go in place (with no --out, before run returns), in place of a
    // last stopRequested there: it throws to place none (Stopped for a stop), and once it returned the
    // results go in place whatever is asked meanwhile, as the caller settled the run.
    std::function<void()> settle;
};

// Thrown by run when the settings' stopRequested asked it to stop; the temporary folder is gone by then.
struct Stopped {};

constexpr const char* TEMPORARY_PREFIX = "zp_track_demo_";
constexpr const char* ANALYSIS_NAME = "analysis.zpa";

// The run's passes as the progress names them: the analysis's two, the track from the first keyframe,
// and the refine's two between the keyframes.
class PassProgress {
public:
    static constexpr int PASSES = 5;

    explicit PassProgress(std::ostream* out) {
        if (out != nullptr) {
            m_progress.emplace(*out, "", utils::LiveProgress::isTerminal(*out));
        }
    }
    void start(int pass, std::string name, std::size_t frames) {
        m_pass = pass;
        m_name = std::move(name);
        m_frames = frames;
        m_done = 0;
    }
    // One more frame of the pass reached: loaded for the analysis, solved by a tracking pass.
    void step() {
        ++m_done;
        if (m_progress) {
            m_progress->message(m_name + " (pass " + std::to_string(m_pass) + " of " + std::to_string(PASSES) +
                                    "): " + std::to_string(m_done) + " of " + std::to_string(m_frames) + " frames",
                                m_done == m_frames);
        }
    }
    std::size_t done() const { return m_done; }
    // The pass ended: its last count shown, a terminal's line closed before the results follow.
    void finish() {
        if (m_progress) {
            m_progress->finish();
        }
    }

private:
    std::optional<utils::LiveProgress> m_progress;
    int m_pass = 0;
    std::string m_name;
    std::size_t m_frames = 0;
    std::size_t m_done = 0;
};

inline bool stopAsked(const Settings* s) { return s != nullptr && s->stopRequested && s->stopRequested(); }

struct FrameError {
    int frame = 0;
    double rotationDegrees = 0.0;
    double translation = 0.0;
    double cornerPixels = 0.0;  // mean reprojection error of the box's eight corners
};

struct Report {
    std::vector<FrameError> forward;   // tracked from the first keyframe
    std::vector<FrameError> backward;  // the refine's backward pass alone
    std::vector<FrameError> between;   // the refine's forward pass alone
    std::vector<FrameError> refined;   // both passes merged between the keyframes
    static double mean(const std::vector<FrameError>& errors) {
        double sum = 0.0;
        for (const FrameError& e : errors) {
            sum += e.cornerPixels;
        }
        return errors.empty() ? 0.0 : sum / static_cast<double>(errors.size());
    }
};

// The camera's orbit for a clip of that many frames: the turn of 40 frames, 2 degrees a step, spread
// over a longer clip; a shorter one makes the same steps and ends sooner, as larger steps would lose
// the tracker. At 2 degrees a frame the box turned its back on the first keyframe's view from about
// 90 frames, and both passes of the refine lost it.
inline synth::OrbitSettings orbitFor(std::size_t frames) {
    constexpr double STEPS = 39;
    synth::OrbitSettings orbit;
    if (static_cast<double>(frames) > STEPS + 1) {
        orbit.degreesPerFrame =
            static_cast<float>(static_cast<double>(orbit.degreesPerFrame) * STEPS / static_cast<double>(frames - 1));
    }
    return orbit;
}

// Serves the clip's camera and the box; every key carries the true pose.
class ClipClient : public ot::tracking::ExecutorClient {
public:
    // Frames first..last (either way round) count in the progress, when given; the settings, when given,
    // say when to stop.
    explicit ClipClient(const synth::SyntheticClip& clip, const Settings* settings = nullptr,
                        PassProgress* progress = nullptr, int first = 0, int last = -1)
        : m_clip(clip),
          m_settings(settings),
          m_progress(progress),
          m_first(std::min(first, last)),
          m_last(std::max(first, last)),
          m_holder(rg::RiggedGeo(clip.geo(), {}, rg::GeoNode("root", glm::mat4(1.0f)), {}, false), glm::mat4(1.0f)) {}

    glm::mat4 viewMatAt(int frame) override { return m_clip.path().views.at(static_cast<std::size_t>(frame)); }
    glm::mat4 projectionMatAt(int) override { return m_clip.path().camera.projection(); }
    std::vector<bool> fixedDoF() override { return {}; }
    const rg::Geo& transformedGeoAt(int) override { return m_clip.geo(); }
    const rg::SceneHolder& sceneHolder() override { return m_holder; }
    ot::tracking::ExecutorArguments initialArgsAt(int) override {
        return ot::tracking::ExecutorArguments({math::toEulerAnglesAndTranslation(m_clip.path().model)},
                                               m_clip.path().camera.focal, {});
    }
    std::shared_ptr<mw::solver::SolverFaceModelI> faceModel() override { return nullptr; }
    std::vector<ot::Helper> loadHelpers(int, int) override { return {}; }
    bool loadMaskAt(int, cv::Mat_<float>&, bool&) override { return false; }
    bool shouldContinueTracking(int) override { return !stopAsked(m_settings); }
    bool stopRequested() override { return stopAsked(m_settings); }
    void onTrackedResultAt(int frame, const ot::tracking::ExecutorResult& result) override {
        poses[frame] = math::toMat4(result.transforms.at(0));
        if (m_progress != nullptr && frame >= m_first && frame <= m_last) {
            m_progress->step();
        }
    }
    void onTrackedMetricAt(int frame, float metric) override { metrics[frame] = metric; }

    std::map<int, glm::mat4> poses;
    std::map<int, float> metrics;

private:
    const synth::SyntheticClip& m_clip;
    const Settings* m_settings;
    PassProgress* m_progress;
    int m_first;
    int m_last;
    rg::SceneHolder m_holder;
};

// Serves the clip's frames to the analysis, which reads each frame twice: forward, then backward.
class FrameSource : public ot::precalc::CalculationClient {
public:
    // The settings, when given, say when to stop; the progress, when given, counts the frames.
    explicit FrameSource(synth::SyntheticClip& clip, const Settings* settings = nullptr,
                         PassProgress* progress = nullptr)
        : m_clip(clip), m_settings(settings), m_progress(progress) {
        if (m_progress != nullptr) {
            m_progress->start(1, "analysing the clip forward", clip.settings().frames);
        }
    }
    bool onProgress(double, const std::string&) override { return !stopAsked(m_settings); }
    bool stopRequested() override { return stopAsked(m_settings); }
    bool loadImageAt(int frame, cv::Mat& image) override {
        if (m_progress != nullptr) {
            const std::size_t frames = m_clip.settings().frames;
            if (m_progress->done() == frames && !m_backward) {
                m_progress->finish();
                m_backward = true;
                m_progress->start(2, "analysing the clip backward", frames);
            }
            m_progress->step();
        }
        image = m_clip.frame(static_cast<std::size_t>(frame));
        return true;
    }

private:
    synth::SyntheticClip& m_clip;
    const Settings* m_settings;
    PassProgress* m_progress;
    bool m_backward = false;
};

inline void bounds(const rg::Geo& geo, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(1e30f);
    hi = glm::vec3(-1e30f);
    for (auto it = geo.pBegin(); it != geo.pEnd(); ++it) {
        lo = glm::min(lo, *it);
        hi = glm::max(hi, *it);
    }
}

inline FrameError measure(const synth::SyntheticClip& clip, int frame, const glm::mat4& tracked) {
    const glm::mat4 truth = clip.path().model;
    FrameError e;
    e.frame = frame;
    // The angle of the rotation between the two, from its trace in double precision: small errors matter.
    const glm::dmat3 d = glm::dmat3(glm::mat3(tracked)) * glm::transpose(glm::dmat3(glm::mat3(truth)));
    e.rotationDegrees = std::acos(std::clamp((d[0][0] + d[1][1] + d[2][2] - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
    e.translation = static_cast<double>(glm::length(glm::vec3(tracked[3]) - glm::vec3(truth[3])));
    glm::vec3 lo;
    glm::vec3 hi;
    bounds(clip.geo(), lo, hi);
    const glm::mat4 camera = clip.path().camera.projection() * clip.path().views.at(static_cast<std::size_t>(frame));
    double sum = 0.0;
    for (int c = 0; c < 8; ++c) {
        const glm::vec4 p((c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z, 1.0f);
        const glm::vec4 a = camera * tracked * p;
        const glm::vec4 b = camera * truth * p;
        sum += static_cast<double>(glm::length(glm::vec2(a) / a.w - glm::vec2(b) / b.w));
    }
    e.cornerPixels = sum / 8.0;
    return e;
}

inline void print(std::ostream& out, const char* title, const std::vector<FrameError>& errors) {
    out << title << "\n  frame  rotation(deg)  translation  corners(px)\n";
    char line[128];
    for (const FrameError& e : errors) {
        std::snprintf(line, sizeof(line), "  %5d  %13.5f  %11.6f  %11.5f\n", e.frame, e.rotationDegrees, e.translation,
                      e.cornerPixels);
        out << line;
    }
    std::snprintf(line, sizeof(line), "  mean corner error %.5f px\n", Report::mean(errors));
    out << line;
}

// The first frame whose corner error exceeds the limit; 0 when none does.
inline int firstFrameBeyond(const std::vector<FrameError>& errors, double pixels) {
    for (const FrameError& e : errors) {
        if (e.cornerPixels > pixels) {
            return e.frame;
        }
    }
    return 0;
}

// Every pass's per-frame errors, one row a frame and pass.
inline std::string csvText(const Report& report) {
    std::string out = "pass,frame,rotation_deg,translation,corners_px\n";
    const std::pair<const char*, const std::vector<FrameError>*> passes[] = {{"forward", &report.forward},
                                                                             {"between", &report.between},
                                                                             {"backward", &report.backward},
                                                                             {"refined", &report.refined}};
    char line[160];
    for (const auto& [name, errors] : passes) {
        for (const FrameError& e : *errors) {
            std::snprintf(line, sizeof(line), "%s,%d,%.6f,%.8f,%.6f\n", name, e.frame, e.rotationDegrees, e.translation,
                          e.cornerPixels);
            out += line;
        }
    }
    return out;
}

// The frame with the box's twelve edges drawn where the pose puts them, as a PNG file's bytes.
inline std::string frameWithBoxPng(synth::SyntheticClip& clip, int frame, const glm::mat4& pose) {
    cv::Mat grey = clip.frame(static_cast<std::size_t>(frame));
    cv::Mat picture;
    cv::cvtColor(grey, picture, cv::COLOR_GRAY2BGR);
    glm::vec3 lo;
    glm::vec3 hi;
    bounds(clip.geo(), lo, hi);
    const glm::mat4 camera = clip.path().camera.projection() * clip.path().views.at(static_cast<std::size_t>(frame));
    cv::Point2f corners[8];
    for (int c = 0; c < 8; ++c) {
        const glm::vec4 p =
            camera * pose * glm::vec4((c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z, 1.0f);
        // Views count y up; the picture's row 0 is its top.
        corners[c] = cv::Point2f(p.x / p.w, static_cast<float>(grey.rows - 1) - p.y / p.w);
    }
    for (int a = 0; a < 8; ++a) {
        for (int bit : {1, 2, 4}) {
            if ((a & bit) == 0) {
                cv::line(picture, corners[a], corners[a | bit], cv::Scalar(0, 220, 0), 1, cv::LINE_AA);
            }
        }
    }
    // Encoded in memory: the codec neither writes the file nor reports on stderr.
    std::vector<unsigned char> png;
    if (!synth::codecs::imencode(".png", picture, png)) {
        throw std::runtime_error("cannot encode the picture of frame " + std::to_string(frame + 1));
    }
    return std::string(png.begin(), png.end());
}

// The files --out receives, in this order: the per-frame errors, the first and the last frame.
inline constexpr const char* RESULT_NAMES[] = {"errors.csv", "first_frame.png", "last_frame.png"};

// Puts the files into the folder as one batch of the writer: all are complete before the first goes in
// place, none goes when settle throws, and those in place are put back when one cannot follow them, so
// that a run stopped or failed leaves the folder as it was. Throws what the writer and settle throw.
inline void putResults(const std::filesystem::path& folder,
                       const std::vector<std::pair<std::string, std::string>>& files,
                       const std::function<void()>& settle) {
    utils::FileWriterOptions options;
    options.observer = &utils::interruptWriteObserver();
    options.makeFolders = true;
    std::vector<std::unique_ptr<utils::FileWriter>> writers;
    for (const auto& [name, bytes] : files) {
        writers.push_back(std::make_unique<utils::FileWriter>((folder / name).string(), options));
        writers.back()->write(bytes);
        writers.back()->finish();
    }
    settle();
    utils::FileBatch batch;
    for (const auto& writer : writers) {
        batch.add(*writer);
    }
    batch.commit();
}

// Prints each pass's errors to log as soon as the pass ends. Throws what the analysis or the engine
// throws, and Stopped.
inline Report run(const Settings& s, std::ostream* log) {
    if (s.frames < 3) {
        throw std::invalid_argument("the demo needs at least 3 frames");
    }
    synth::ClipSettings clipSettings;
    clipSettings.width = s.width;
    clipSettings.height = s.height;
    clipSettings.frames = s.frames;
    clipSettings.seed = s.seed;
    clipSettings.orbit = orbitFor(s.frames);
    synth::SyntheticClip clip(clipSettings);

    // Said before the work; the folder itself comes with the results.
    if (!s.outDir.empty()) {
        const std::string codecs = synth::codecs::whyUnavailable();
        if (!codecs.empty()) {
            throw std::runtime_error(codecs);
        }
        utils::checkFolderCanBeMade(s.outDir);
        for (const char* name : RESULT_NAMES)
            utils::checkFileCanBeWritten((std::filesystem::path(s.outDir) / name).string());
    }
    const utils::TemporaryFolder temporary(utils::TemporaryFolder::base(), TEMPORARY_PREFIX,
                                           std::set<std::string>{ANALYSIS_NAME});
    const std::filesystem::path dir = temporary.path();
    const auto stopIfAsked = [&s] {
        if (stopAsked(&s)) {
            throw Stopped();
        }
    };
    const auto settle = [&s, &stopIfAsked] {
        if (s.settle) {
            s.settle();
        } else {
            stopIfAsked();
        }
    };

    const int last = static_cast<int>(s.frames) - 1;
    const std::string analysis = (dir / ANALYSIS_NAME).string();
    PassProgress progress(s.progress);
    FrameSource source(clip, &s, &progress);
    try {
        ot::precalc::calculate(analysis, static_cast<unsigned long>(s.width), static_cast<unsigned long>(s.height), 0,
                               last, source);
    } catch (const ot::precalc::CalculationException& e) {
        // The file by its name: the temporary folder is the run's own, gone at its end, not one the user chose.
        std::string message = e.what();
        const std::string folder = dir.string() + "/";
        for (std::size_t at = message.find(folder); at != std::string::npos; at = message.find(folder, at)) {
            message.erase(at, folder.size());
        }
        throw ot::precalc::CalculationException(message);
    }
    progress.finish();
    stopIfAsked();
    if (log != nullptr) {
        // Not where: the analysis goes with the temporary folder at the end.
        *log << "analysed " << s.frames << " frames of " << s.width << "x" << s.height << "\n";
    }
    const ot::precalc::Loader loader(analysis);
    const ot::tracking::Executor executor(loader, math::AABBox<int, false>{0, 0, s.width, s.height}, {}, false, true,
                                          {}, nullptr);
    Report report;
    const auto pass = [&](int number, const char* name, int from, int to, bool withTarget, int firstCounted,
                          int lastCounted) {
        progress.start(number, name, static_cast<std::size_t>(std::abs(lastCounted - firstCounted) + 1));
        auto client = std::make_unique<ClipClient>(clip, &s, &progress, firstCounted, lastCounted);
        executor.doTracking(from, to, *client, withTarget, false);
        progress.finish();
        stopIfAsked();
        return client;
    };

    // From the first keyframe to the end of the clip (the frame after it is never read).
    const auto forward = pass(3, "tracking from the first keyframe", 0, last + 1, false, 1, last);
    for (const auto& [frame, pose] : forward->poses) {
        report.forward.push_back(measure(clip, frame, pose));
    }
    if (log != nullptr) {
        print(*log, "Tracked from the first keyframe:", report.forward);
    }

    // Between the two keyframes: both directions, blended by their metrics.
    const glm::mat4 key = clip.path().model;
    std::vector<glm::mat4> fSeries(s.frames, key);
    std::vector<glm::mat4> bSeries(s.frames, key);
    std::vector<double> fMeasures(s.frames, 0.0);
    std::vector<double> bMeasures(s.frames, 0.0);
    const auto fwd = pass(4, "refining towards the last keyframe", 0, last, true, 1, last - 1);
    for (int f = 1; f < last; ++f) {
        const auto i = static_cast<std::size_t>(f);
        fSeries[i] = fwd->poses.at(f);
        fMeasures[i] = fwd->metrics.at(f);
        report.between.push_back(measure(clip, f, fSeries[i]));
    }
    if (log != nullptr) {
        print(*log, "Forward pass towards the last keyframe:", report.between);
    }
    const auto bwd = pass(5, "refining back from the last keyframe", last, 0, true, last - 1, 1);
    for (int f = 1; f < last; ++f) {
        const auto i = static_cast<std::size_t>(f);
        bSeries[i] = bwd->poses.at(f);
        bMeasures[i] = bwd->metrics.at(f);
        report.backward.push_back(measure(clip, f, bSeries[i]));
    }
    if (log != nullptr) {
        print(*log, "Backward pass from the last keyframe:", report.backward);
    }
    // A pass has no measure of the far keyframe; it counts as its own last frame's.
    fMeasures.back() = fMeasures[s.frames - 2];
    bMeasures.front() = bMeasures[1];
    const double threshold = ot::merging::preprocessMeasures(
        fMeasures, bMeasures, static_cast<std::uint64_t>(s.width) * static_cast<std::uint64_t>(s.height));
    glm::vec3 lo;
    glm::vec3 hi;
    bounds(clip.geo(), lo, hi);
    const std::vector<glm::mat4> merged = ot::merging::mergeModelMatsWithFixing(
        lo, hi, fSeries, fMeasures, bSeries, bMeasures, 0.0, threshold, nullptr, true);
    for (int f = 1; f < last; ++f) {
        report.refined.push_back(measure(clip, f, merged[static_cast<std::size_t>(f)]));
    }
    if (log != nullptr) {
        // The forward track alone is a first pass: it drifts over a long clip, and the refine between
        // the keyframes is what a user keeps, so the verdict is the refined track's.
        const int drift = firstFrameBeyond(report.forward, 1.0);
        if (drift > 0) {
            *log << "note: the forward track alone drifts past 1 px from frame " << drift
                 << "; the refined track below is the result\n";
        }
        print(*log, "Refined between the keyframes (both passes merged):", report.refined);
    }
    if (!s.outDir.empty()) {
        // A run that fails or stops while it places its results leaves no folder of its own.
        utils::NewFolders made(s.outDir);
        putResults(s.outDir,
                   {{RESULT_NAMES[0], csvText(report)},
                    {RESULT_NAMES[1], frameWithBoxPng(clip, 0, key)},
                    {RESULT_NAMES[2],
                     frameWithBoxPng(clip, last, forward->poses.count(last) ? forward->poses.at(last) : key)}},
                   settle);
        made.keep();
    } else {
        settle();
    }
    return report;
}

}  // namespace track_demo
