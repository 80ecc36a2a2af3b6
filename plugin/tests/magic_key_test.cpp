// The magic keyframe as a user works with it on the pin node: a moving box on the plate, keyframes
// posed by pins, then "magic_keyframe" on a frame between them; and the content keys of its caches.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "DDImage/GeometryList.h"
#include "DDImage/Image_Cache.h"
#include "DDImage/Knob.h"
#include "DDImage/NoIop.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "kit/runtime.h"
#include "magic_key_scene.h"
#include "plugin/magic_key_keys.h"

namespace {

using DD::Image::Hash;
using DD::Image::Node;

// ---- Cache keys ----

cn::scene::Mvp someView(float shift) {
    cn::scene::Mvp v;
    v.model = glm::translate(glm::mat4(1.0f), glm::vec3(shift, 0.0f, -5.0f));
    v.view = glm::rotate(glm::mat4(1.0f), 0.1f, glm::vec3(0, 1, 0));
    v.viewInverse = glm::inverse(v.view);
    v.projection = glm::mat4(2.0f);
    return v;
}

TEST(MagicKeyCacheKeys, EachKeyFollowsWhatItsRecordIsMadeOf) {
    const Hash image(11), otherImage(12), noMask(~0ull), mask(13), geo(14), otherGeo(15);
    rg::FaceIdSet none, faces;
    faces.add(7);
    faces.add(2);
    const cn::scene::Mvp view = someView(0.0f);

    // The composition, byte by byte: the image hash, then what follows, appended in order.
    Hash detection = image;
    detection.append(noMask);
    EXPECT_EQ(magic_key::detectionKey(image, noMask), detection);
    Hash edge = image;
    edge.append(noMask);
    edge.append(2ul);
    edge.append(7ul);
    for (const glm::mat4* m : {&view.model, &view.view, &view.projection})
        for (int i = 0; i < 16; ++i) edge.append(glm::value_ptr(*m)[i]);
    edge.append(geo);
    EXPECT_EQ(magic_key::edgeKeyFrameKey(image, noMask, faces, view, geo), edge);
    Hash mesh;
    mesh.append(2ul);
    mesh.append(7ul);
    mesh.append(geo);
    EXPECT_EQ(magic_key::meshKey(faces, geo), mesh);

    struct Keys {
        Hash detection, edge, mesh;
    };
    auto keys = [](const Hash& img, const Hash& msk, const rg::FaceIdSet& f, const cn::scene::Mvp& v, const Hash& g) {
        return Keys{magic_key::detectionKey(img, msk), magic_key::edgeKeyFrameKey(img, msk, f, v, g),
                    magic_key::meshKey(f, g)};
    };
    const Keys base = keys(image, noMask, none, view, geo);
    cn::scene::Mvp movedCamera = view;
    movedCamera.view = glm::rotate(view.view, 0.01f, glm::vec3(1, 0, 0));
    cn::scene::Mvp swapped = view;
    std::swap(swapped.model, swapped.view);
    cn::scene::Mvp otherInverse = view;
    otherInverse.viewInverse = glm::mat4(3.0f);
    struct Case {
        const char* name;
        Keys changed;
        bool detection, edge, mesh;  // whether each key changes
    };
    const std::vector<Case> cases = {
        {"another image", keys(otherImage, noMask, none, view, geo), true, true, false},
        {"a mask", keys(image, mask, none, view, geo), true, true, false},
        {"ignored faces", keys(image, noMask, faces, view, geo), false, true, true},
        {"the pose", keys(image, noMask, none, someView(0.5f), geo), false, true, false},
        {"the camera", keys(image, noMask, none, movedCamera, geo), false, true, false},
        {"model and view swapped", keys(image, noMask, none, swapped, geo), false, true, false},
        {"the geometry", keys(image, noMask, none, view, otherGeo), false, true, true},
        {"only the inverse view", keys(image, noMask, none, otherInverse, geo), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.changed.detection != base.detection, c.detection);
        EXPECT_EQ(c.changed.edge != base.edge, c.edge);
        EXPECT_EQ(c.changed.mesh != base.mesh, c.mesh);
    }
    // Records of the two kinds never share a file.
    EXPECT_NE(base.detection, base.edge);
}

// ---- The press on the pin node ----

// Passes the plate through and counts the images fetched from it, by frame.
class CountingImage : public DD::Image::NoIop {
public:
    using DD::Image::NoIop::NoIop;
    const char* Class() const override { return "TestCountingImage"; }
    void fetchPlane(DD::Image::ImagePlane& plane) override {
        ++loads[static_cast<int>(outputContext().frame())];
        DD::Image::NoIop::fetchPlane(plane);
    }
    static std::map<int, int> loads;
};
std::map<int, int> CountingImage::loads;

DD::Image::Op* buildCountingImage(Node* node) { return new CountingImage(node); }
const DD::Image::Op::Description COUNTING_IMAGE("TestCountingImage", buildCountingImage);

// The plate's box moves between frames 1 and 30 and bends off the straight path at 15; the image
// reaches the pin node through the counting operator.
class MagicKeyFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The refinement's search stops on a hop budget here, not on the clock: the refined pose must
        // not depend on how loaded the machine is.
        ::setenv("ZANTROPE_EDGE_SEARCH_HOPS", "200", 1);
        m_cacheDir = std::filesystem::temp_directory_path() / ("zp_magic_key_" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_cacheDir);
        m_scene = std::make_unique<magic_key_scene::Scene>(320, 240, 30, m_cacheDir.string(), "TestCountingImage");
        ASSERT_TRUE(m_scene->build());
        refresh();
    }
    void TearDown() override {
        m_scene.reset();
        DD::Image::Image_Cache::mainCache().resetSwitches();
        std::filesystem::remove_all(m_cacheDir);
        ::unsetenv("ZANTROPE_EDGE_SEARCH_HOPS");
    }
    void refresh() {
        s = m_scene->session.get();
        plate = m_scene->plate;
        counter = m_scene->counter;
        cube = m_scene->cube;
        tm = m_scene->tm;
    }
    void restartSession() {
        m_scene->restart();
        refresh();
        ASSERT_NE(tm, nullptr);
    }
    double worstCornerError(double t) { return m_scene->worstCornerError(t); }
    int keyFrameLoads() const { return CountingImage::loads[1] + CountingImage::loads[30]; }
    // Records and meshes of earlier tests stay cached in the module (a later node may even get an
    // earlier node's address); another texture and box give every key anew.
    void makeContentUnique(int seed) {
        ASSERT_TRUE(s->setKnob(plate, "texture_seed", seed));
        ASSERT_TRUE(s->setKnob(cube, "cube.5", 0.45 + 0.001 * seed));
    }

    std::filesystem::path m_cacheDir;
    std::unique_ptr<magic_key_scene::Scene> m_scene;
    hostsim::Session* s = nullptr;
    Node *plate = nullptr, *counter = nullptr, *cube = nullptr, *tm = nullptr;
};

TEST_F(MagicKeyFlow, FindsThePoseBetweenKeyFramesAndReusesEveryKeyFrameRecord) {
    ASSERT_TRUE(m_scene->poseKeyFrame(1, true));
    ASSERT_TRUE(m_scene->poseKeyFrame(30, false));
    ASSERT_EQ(s->knobText(tm, "keyframes"), "1 30");
    s->setFrame(15);
    const std::string before = s->saveNode(tm);
    ASSERT_GT(worstCornerError(15), 5.0) << "the interpolated pose is off the plate";
    const std::size_t steps = s->undoSteps();
    CountingImage::loads.clear();
    const long setUps1 = s->inputSetUps(counter, 1), setUps30 = s->inputSetUps(counter, 30);
    s->clearLog();
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(s->logCount('!'), 0u) << s->lastLog('!');
    EXPECT_LT(worstCornerError(15), 1.0);
    // Each keyframe's plate is read for a record's key, then for its image: the second read finds
    // the plate's second copy already set up at that frame.
    EXPECT_EQ(s->inputSetUps(counter, 1) - setUps1, CountingImage::loads[1]);
    EXPECT_EQ(s->inputSetUps(counter, 30) - setUps30, CountingImage::loads[30]);
    EXPECT_EQ(s->knobText(tm, "keyframes"), "1 15 30");
    EXPECT_EQ(s->undoSteps(), steps + 1) << "the pose and the keyframe are one undo step";
    EXPECT_GT(keyFrameLoads(), 0);
    const std::vector<std::string> messages = s->progressMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Preparing geometry..."), messages.end());
    EXPECT_EQ(messages.back(), "Detecting pose...");

    // The second press finds every keyframe record and the mesh in memory.
    const std::size_t messageCount = messages.size();
    CountingImage::loads.clear();
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(keyFrameLoads(), 0);
    EXPECT_LT(worstCornerError(15), 1.0);
    EXPECT_EQ(s->progressMessages().size(), messageCount + 1) << "only \"Detecting pose...\"";

    // One undo takes both presses' work back step by step; the first undo restores the first result,
    // the second the state before any press.
    ASSERT_TRUE(s->undo());
    ASSERT_TRUE(s->undo());
    EXPECT_EQ(s->saveNode(tm), before);

    // A new session on the same disk cache reads the keyframe records from disk.
    restartSession();
    EXPECT_EQ(s->knobText(tm, "keyframes"), "1 30");
    CountingImage::loads.clear();
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(s->logCount('!'), 0u) << s->lastLog('!');
    EXPECT_EQ(keyFrameLoads(), 0);
    EXPECT_GE(DD::Image::Image_Cache::mainCache().reads, 4) << "two detection and two edge records";
    EXPECT_LT(worstCornerError(15), 1.0);
}

TEST_F(MagicKeyFlow, CancelWhilePreparingGeometryKeepsNoMesh) {
    makeContentUnique(2);
    s->setFrame(1);
    ASSERT_TRUE(s->press(tm, "center_geo"));
    s->setFrame(5);
    const std::string before = s->saveNode(tm);
    const std::size_t steps = s->undoSteps();
    s->cancelAfterProgressCalls(1);
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    s->cancelAfterProgressCalls(-1);
    std::vector<std::string> messages = s->progressMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Preparing geometry...") << "no detection after the cancel";
    EXPECT_EQ(s->saveNode(tm), before);
    EXPECT_EQ(s->undoSteps(), steps);

    // The next press prepares the mesh again.
    const std::size_t count = messages.size();
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    messages = s->progressMessages();
    ASSERT_GT(messages.size(), count);
    EXPECT_EQ(messages[count], "Preparing geometry...");
}

TEST_F(MagicKeyFlow, AnImageThatCannotBeLoadedIsShownAndChangesNothing) {
    makeContentUnique(3);
    s->setFrame(1);
    ASSERT_TRUE(s->press(tm, "center_geo"));
    s->setFrame(5);
    const std::string before = s->saveNode(tm);
    const std::size_t steps = s->undoSteps();
    s->clearLog();
    s->abortNextFetch(plate);
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(s->lastLog('!'), "Image loading error");
    EXPECT_EQ(s->logCount('X'), 0u) << s->lastLog('X');
    EXPECT_EQ(s->saveNode(tm), before);
    EXPECT_EQ(s->undoSteps(), steps);

    // Nothing is left half open: the next press works and is one undo step.
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(s->lastLog('!'), "Image loading error") << "no further alert";
    EXPECT_EQ(s->logCount('!'), 1u);
    EXPECT_EQ(s->undoSteps(), steps + 1);
}

// The host may hand a press to the node's operator at another frame, which shares the node's knobs
// without having made them: the detection's drawing still goes to the node's key-value store, and
// the pose is keyed at the viewer's frame as from the main operator.
TEST_F(MagicKeyFlow, APressReachingTheOperatorOfAnotherFrameStoresAndKeys) {
    ASSERT_TRUE(m_scene->poseKeyFrame(1, true));
    ASSERT_TRUE(m_scene->poseKeyFrame(30, false));
    s->setFrame(15);
    s->clearLog();
    ASSERT_TRUE(s->act([&] {
        DD::Image::OutputContext context = s->op(tm)->outputContext();
        context.setFrame(16);
        DD::Image::Op* other = DD::Image::kit::opAt(*tm, context);
        ASSERT_NE(other, s->op(tm));
        other->knob_changed(s->knob(tm, "magic_keyframe"));
    }));
    EXPECT_EQ(s->logCount('!'), 0u) << s->lastLog('!');
    EXPECT_EQ(s->knobText(tm, "keyframes"), "1 15 30");
    EXPECT_LT(worstCornerError(15), 1.0);
}

TEST_F(MagicKeyFlow, RiggedGeometryIsRefusedWithAnAlert) {
    Node* rig = s->createNode("AldRigSource");  // two bones, from the transform component's tests
    ASSERT_NE(rig, nullptr);
    s->connect(tm, 1, rig);
    s->setFrame(5);
    s->geometryAt(tm, 5);  // the node fills its bone table when it first reads the rig
    const std::string before = s->saveNode(tm);
    const std::size_t steps = s->undoSteps(), progress = s->progressMessages().size();
    s->clearLog();
    ASSERT_TRUE(s->press(tm, "magic_keyframe"));
    EXPECT_EQ(s->lastLog('!'), "Object detection for rigged geo is not supported.");
    EXPECT_EQ(s->progressMessages().size(), progress) << "no mesh is prepared";
    EXPECT_EQ(s->saveNode(tm), before);
    EXPECT_EQ(s->undoSteps(), steps);
}

}  // namespace
