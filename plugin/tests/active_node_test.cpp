#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework_fixture.h"
#include "plugin/cn/host_compat.h"
#include "utils/active_watcher.h"

namespace {

using ActiveNode = FrameworkSession;

TEST_F(ActiveNode, NewestQualifyingNodeIsActiveAndStaysSoUntilAnotherQualifies) {
    DD::Image::Node* older = node;
    DD::Image::Node* newer = make();
    for (DD::Image::Node* n : {older, newer}) {
        s.openPanel(n);
        s.select(n);
    }
    EXPECT_TRUE(probe(newer).isActive());
    EXPECT_FALSE(probe(older).isActive());

    s.deselect(newer);  // only the older one qualifies
    EXPECT_TRUE(probe(older).isActive());
    EXPECT_FALSE(probe(newer).isActive());

    s.deselect(older);  // nobody qualifies: the last elected stays
    s.closePanel(newer);
    EXPECT_TRUE(probe(older).isActive());
    EXPECT_FALSE(probe(newer).isActive());
}

TEST_F(ActiveNode, DeletingTheElectedNodeLetsTheNextAskerIn) {
    DD::Image::Node* first = node;
    DD::Image::Node* second = make();
    DD::Image::Node* third = make();
    s.openPanel(third);
    s.select(third);
    EXPECT_TRUE(probe(third).isActive());
    s.deselect(third);

    s.deleteNode(first);  // an older node: the elected one stays
    EXPECT_TRUE(probe(third).isActive());
    EXPECT_FALSE(probe(second).isActive());

    s.deleteNode(third);
    EXPECT_TRUE(probe(second).isActive());  // first to ask
}

// The election alone, with objects that share identifiers as operator instances of one node do.
class Fake : public utils::Active<int> {
public:
    Fake(int id, bool may) : m_id(id), m_may(may) {}
    int activeIdentifier() const override { return m_id; }
    bool mayBeActiveNow() const override { return m_may; }
    void set(bool may) { m_may = may; }

private:
    int m_id;
    bool m_may;
};

TEST(ActiveWatcher, ElectionFollowsRegistrationOrderAndSurvivesRemovals) {
    utils::ActiveWatcher<int> w;
    Fake a(1, false), b(2, false), b2(2, false), c(3, false), stranger(9, true);
    for (Fake* f : {&a, &b, &b2, &c}) w.add(f);
    EXPECT_EQ(w.getObjIdx(&c), 3u);
    EXPECT_EQ(w.getObjIdx(&stranger), 4u);

    EXPECT_TRUE(w.isObjActive(&b2));  // nobody qualifies: the first asker
    EXPECT_TRUE(w.isObjActive(&b));   // same node
    EXPECT_FALSE(w.isObjActive(&a));

    a.set(true);
    EXPECT_FALSE(w.isObjActive(&c));
    EXPECT_TRUE(w.isObjActive(&a));
    a.set(false);
    w.onObjectDeleted(&b);  // after the elected one: it stays elected
    EXPECT_TRUE(w.isObjActive(&a));

    c.set(true);
    EXPECT_TRUE(w.isObjActive(&c));
    c.set(false);
    w.onObjectDeleted(&a);  // before the elected: the same object stays elected
    EXPECT_TRUE(w.isObjActive(&c));
    EXPECT_FALSE(w.isObjActive(&b2));
    w.onObjectDeleted(&c);  // the elected: the next asker
    EXPECT_TRUE(w.isObjActive(&b2));
    w.onObjectDeleted(&stranger);  // not registered: nothing changes
    EXPECT_EQ(w.size(), 1u);
}

TEST(ActiveWatcher, UnregisteredAskerIsNeverElected) {
    utils::ActiveWatcher<int> w;
    Fake a(1, false), stranger(9, false);
    w.add(&a);
    EXPECT_FALSE(w.isObjActive(&stranger));
    EXPECT_TRUE(w.isObjActive(&a));
    utils::ActiveWatcher<int> empty;
    EXPECT_FALSE(empty.isObjActive(&stranger));
}

using Hotkeys = FrameworkSession;

TEST_F(Hotkeys, KeyPressesReachTheirActionsOnlyWithoutModifiers) {
    using namespace cn::compat;
    constexpr int KEY = VIEWER_EVENT_KEY_PRESS, PUSH = VIEWER_EVENT_PUSH;
    struct Case {
        int event;
        unsigned int state;
        int key;
        bool consumed;
        const char* fired;
    };
    const std::vector<Case> cases = {
        {KEY, 0, 'z', true, "z"},                     // the first registration for z holds
        {KEY, 0, 'Z', true, "z"},                     // Caps Lock
        {KEY, 0, 'v', true, "v"},                     //
        {KEY, STATE_UNMODIFIED_MAX, 'v', true, "v"},  // no modifier bit
        {KEY, MODIFIER_SHIFT, 'v', false, ""},        // Shift
        {KEY, MODIFIER_CTRL, 'z', false, ""},         // Ctrl
        {KEY, 0x80000000u, 'z', false, ""},           // highest modifier bit
        {KEY, 0, 'q', false, ""},                     // nothing registered
        {KEY, 0, KEY_CODE_ESCAPE, false, ""},         // Escape
        {KEY, 0, -90, false, ""},                     // no character
        {PUSH, 0, 'z', false, ""},                    // not a key press
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_EQ(probe().keyPress(c.event, c.state, c.key), c.consumed) << c.key << " " << c.state;
        expected += c.fired;
        EXPECT_EQ(probe().firedKeys(), expected) << c.key << " " << c.state;
    }
    // Rebuilding the panel registers nothing again.
    s.setFrame(3);
    EXPECT_TRUE(probe().keyPress(KEY, 0, 'z'));
    EXPECT_EQ(probe().firedKeys(), expected + "z");
}

TEST_F(Hotkeys, NoKeyHandleWithoutA2dViewer) { EXPECT_FALSE(probe().hotkeysBuildHandle()); }

TEST_F(Hotkeys, KeysPressedInThe2dViewerFireThroughViewerEvents) {
    constexpr int KEYBOARD_HANDLE = 22, SHIFT = 0x02000000;
    auto keyboardHandles = [](const hostsim::Viewer& v) {
        int n = 0;
        for (const auto& h : v.handles()) n += h.context == KEYBOARD_HANDLE;
        return n;
    };
    s.openPanel(node);
    hostsim::Viewer& v = s.viewer(node, hostsim::View2D, {64, 48});
    EXPECT_TRUE(v.key('v'));
    EXPECT_TRUE(v.key('Z'));
    EXPECT_FALSE(v.key('v', SHIFT));
    EXPECT_FALSE(v.key('q'));
    EXPECT_EQ(probe().firedKeys(), "vz");
    EXPECT_EQ(keyboardHandles(v), 1);

    // A 3D viewer builds no key handle: the key goes nowhere.
    hostsim::Viewer& v3 = s.viewer(node, hostsim::View3D, {64, 48});
    EXPECT_FALSE(v3.key('v'));
    EXPECT_EQ(keyboardHandles(v3), 0);
    // Nor does a node whose panel is closed and which is not selected.
    s.closePanel(node);
    EXPECT_FALSE(v.key('v'));
    EXPECT_EQ(probe().firedKeys(), "vz");
}

}  // namespace
