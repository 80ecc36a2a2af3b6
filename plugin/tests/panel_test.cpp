// The warning panel, the host-Python bridge and the update check, through the panel probe.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "hostsim/session.h"
#include "probe/panel_probe.h"

namespace {

// Knobs of the update banner, checked together for their start flags and for showing and hiding as
// one group.
const char* const BANNER[] = {"zantrope_logo_indent", "zantrope_logo",   "update_message",
                              "open_download_page",   "remind_tomorrow", "skip_update"};

class PanelSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe plug-in is loaded before the first node so that its node class exists.
        s.loadPlugin(ZP_CN_PROBE_PATH);
        node = make();
    }
    DD::Image::Node* make() {
        DD::Image::Node* n = s.createNode("CnPanelProbe");
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros only compile in
        // functions that return void; a failed create hands back null.
        EXPECT_NE(n, nullptr);
        return n;
    }
    // A dynamic_cast to a reference throws std::bad_cast if the node's op is not a panel probe.
    cnprobe::PanelProbeI& probe(DD::Image::Node* n) { return dynamic_cast<cnprobe::PanelProbeI&>(*s.op(n)); }
    cnprobe::PanelProbeI& probe() { return probe(node); }
    std::string message() { return s.knob(node, "warning_message")->get_text(); }
    bool visible(const char* knob) { return s.knob(node, knob)->isVisible(); }
    // Runs the text as statements inside s.act; a false from runScript fails the test at that
    // point, and the act's own result is returned.
    bool python(const std::string& text) {
        return s.act([&] { ASSERT_TRUE(probe().runScript(text, false, nullptr)) << text; });
    }
    // Passing true and a result string asks runScript to evaluate an expression and write its
    // value back as text; the result stays empty if nothing is written.
    std::string eval(const std::string& text) {
        std::string result;
        s.act([&] { EXPECT_TRUE(probe().runScript(text, true, &result)) << text; });
        return result;
    }

    hostsim::Session s;
    DD::Image::Node* node = nullptr;
};

// Texts are joined by newlines in the order of their keys, not the order they arrive in: b is
// shown before a yet comes second.
TEST_F(PanelSession, WarningsShowInKeyOrderWithTheirTextsIntact) {
    EXPECT_FALSE(visible("warning_message"));
    // Quotes, backslashes, a literal backslash-n and a real newline must all reach the knob
    // unchanged.
    const std::string awkward = "it's \"b\" \\n and C:\\path\nsecond line";
    probe().showWarning("b", awkward, 0, false);
    probe().showWarning("a", "first", 0, false);
    EXPECT_EQ(message(), "first\n" + awkward);
    // An empty text keeps its own line.
    probe().showWarning("0", "", 0, false);
    // Key "0" sorts before "a", so its empty text gives the message a leading empty line.
    EXPECT_EQ(message(), "\nfirst\n" + awkward);
    probe().hideWarning("0");
    // Both remaining warnings have deadline 0, so Ignore is offered but Later is not.
    EXPECT_TRUE(visible("warning_message"));
    EXPECT_TRUE(visible("warning_ignore"));
    EXPECT_FALSE(visible("warning_hide")) << "nothing that may come back later is shown";

    probe().hideWarning("a");
    EXPECT_EQ(message(), awkward);
    probe().hideWarning("b");
    // Once the last key is hidden, the message and the ignore button both go away.
    EXPECT_FALSE(visible("warning_message"));
    EXPECT_FALSE(visible("warning_ignore"));

    // Hiding what is not shown runs no Python.
    const std::size_t calls = s.scriptCalls().size();
    probe().hideWarning("b");
    EXPECT_EQ(s.scriptCalls().size(), calls);
}

TEST_F(PanelSession, UpdateBannerKnobsStartHidden) {
    for (const char* name : BANNER) {
        const DD::Image::Knob* k = s.knob(node, name);
        ASSERT_NE(k, nullptr) << name;
        // Every banner knob must carry both flag bits from creation, before any update check runs.
        EXPECT_TRUE(k->flag(0x40000) && k->flag(0x4000)) << name;
    }
    EXPECT_EQ(s.knob(node, "skip_update")->tooltip(),
              "Skip this update. The message about the update won't be shown again");
}

// A timed warning is one with a positive deadline in seconds; Later dismisses only those warnings
// and starts their clock.
TEST_F(PanelSession, LaterHidesTimedWarningsUntilTheirDeadline) {
    probe().showWarning("timed", "comes back", 60, false);
    probe().showWarning("steady", "stays", 0, false);
    EXPECT_TRUE(visible("warning_hide"));
    ASSERT_TRUE(s.press(node, "warning_hide"));
    EXPECT_EQ(probe().activeKeys(), std::vector<std::string>{"steady"});
    EXPECT_FALSE(visible("warning_hide"));

    // After 59 seconds the key is still inside its 60-second deadline, so showing it again keeps
    // it hidden; 2 more seconds make 61, and it returns.
    probe().advanceClock(59);
    probe().showWarning("timed", "comes back", 60, false);
    EXPECT_EQ(probe().activeKeys().size(), 1u);
    probe().advanceClock(2);
    probe().showWarning("timed", "comes back", 60, false);
    // Active keys come back sorted.
    EXPECT_EQ(probe().activeKeys(), (std::vector<std::string>{"steady", "timed"}));
    // An active warning takes a new text whatever its deadline says.
    probe().showWarning("timed", "new text", 60, false);
    EXPECT_EQ(message(), "stays\nnew text");
}

TEST_F(PanelSession, StatusWarningFollowsItsConditionAndIsNotDismissedByLater) {
    // A status warning is shown while its condition is true and removed when the condition turns
    // false.
    probe().statusWarning(true, "no_camera", "Connect a camera.");
    probe().statusWarning(true, "no_camera", "Connect a camera.");  // a condition seen twice shows once
    EXPECT_EQ(message(), "Connect a camera.");
    // Status warnings carry no deadline, so Later is not offered, and pressing it leaves this
    // warning active.
    EXPECT_FALSE(visible("warning_hide"));
    ASSERT_TRUE(s.press(node, "warning_hide"));
    EXPECT_EQ(probe().activeKeys(), std::vector<std::string>{"no_camera"});
    probe().statusWarning(true, "no_camera", "Connect a camera to input 1.");
    // A new text for a condition that stays true replaces the text already shown.
    EXPECT_EQ(message(), "Connect a camera to input 1.");
    probe().statusWarning(false, "no_camera", "");
    EXPECT_TRUE(probe().activeKeys().empty());
    EXPECT_FALSE(visible("warning_message"));
    // A cleared condition that comes back shows again at once: status warnings have no deadline.
    probe().statusWarning(true, "no_camera", "Connect a camera.");
    EXPECT_EQ(probe().activeKeys(), std::vector<std::string>{"no_camera"});
}

// Ignore silences every key shown at the moment of the press, timed or not; no clock advance
// brings them back, while z, a key never shown before, still appears.
TEST_F(PanelSession, IgnoreSilencesTheShownKeysForTheManagersLife) {
    probe().showWarning("x", "x", 0, false);
    probe().showWarning("y", "y", 5, false);
    ASSERT_TRUE(s.press(node, "warning_ignore"));
    EXPECT_TRUE(probe().activeKeys().empty());
    probe().advanceClock(1e9);
    probe().showWarning("x", "x", 0, false);
    probe().showWarning("y", "y", 5, false);
    probe().showWarning("z", "z", 0, false);
    EXPECT_EQ(probe().activeKeys(), std::vector<std::string>{"z"});

    // Another node has its own manager and deadlines.
    DD::Image::Node* other = make();
    probe(other).showWarning("x", "x", 0, false);
    EXPECT_EQ(probe(other).activeKeys(), std::vector<std::string>{"x"});
}

TEST_F(PanelSession, ModalWarningIsAnAlertOncePerClassAndKey) {
    const std::size_t alerts = s.logCount('!');
    // The first modal show of a key logs one alert with its text and adds no active key.
    probe().showWarning("modal-once", "look at me", 0, true);
    EXPECT_EQ(s.logCount('!'), alerts + 1);
    EXPECT_EQ(s.lastLog('!'), "look at me");
    EXPECT_TRUE(probe().activeKeys().empty());

    // The second show of the same key becomes an ordinary warning, and so does the first show on
    // another node of the class; the alert count stays one higher, so the alert comes once per
    // class and key, not once per node.
    probe().showWarning("modal-once", "look at me", 0, true);
    EXPECT_EQ(probe().activeKeys(), std::vector<std::string>{"modal-once"});
    DD::Image::Node* other = make();
    probe(other).showWarning("modal-once", "look at me", 0, true);
    EXPECT_EQ(probe(other).activeKeys(), std::vector<std::string>{"modal-once"});
    EXPECT_EQ(s.logCount('!'), alerts + 1);
}

TEST_F(PanelSession, CallStringsAndQuoting) {
    struct Case {
        const char* className;
        const char* method;
        const char* expected;
    };
    const Case cases[] = {
        {"Solidtrail", "check_for_updates", "zp_updater.check_for_updates(nuke.thisNode(), 'Solidtrail', (1, 5, 6))"},
        {"Likener", "skip_update", "zp_updater.skip_update(nuke.thisNode(), 'Likener', (1, 5, 6))"},
        {"O'Brien\\", "open_update_page", "zp_updater.open_update_page(nuke.thisNode(), 'O\\'Brien\\\\', (1, 5, 6))"},
    };
    for (const Case& c : cases) EXPECT_EQ(probe().callString(c.className, c.method), c.expected);

    // Whatever the text, Python reads back exactly it.
    for (const std::string& text : {std::string("a'b\"c\\d\ne\rf\tg"), std::string("\\'"), std::string()}) {
        // Comparing lengths catches any escape that Python would read as a different number of
        // characters.
        EXPECT_EQ(eval("len('" + probe().quoted(text) + "')"), std::to_string(text.size()));
        // Rebuilding the text from the hex of each byte through bytes.fromhex needs no escaping at
        // all, so equality proves that the quoted form reads back exactly.
        EXPECT_EQ(eval("'" + probe().quoted(text) + "' == bytes.fromhex('" +
                       [&] {
                           std::string hex;
                           char buf[3];
                           for (unsigned char ch : text) {
                               // Two lowercase hex digits per byte; the buffer holds them and the
                               // terminating null.
                               std::snprintf(buf, sizeof buf, "%02x", ch);
                               hex += buf;
                           }
                           return hex;
                       }() +
                       "').decode()"),
                  "True");
    }
}

TEST_F(PanelSession, RunScriptAnswersFailureAndResults) {
    EXPECT_EQ(eval("6 * 7"), "42");
    s.act([&] {
        std::string result = "untouched";
        // A raised exception reports false and leaves the result string untouched.
        EXPECT_FALSE(probe().runScript("raise ValueError('no')", false, &result));
        EXPECT_EQ(result, "untouched");
        // A syntax error fails the same way in expression mode.
        EXPECT_FALSE(probe().runScript("this is not python", true, nullptr));
    });
    // Each embedded script is valid Python that defines what the plug-in calls.
    for (const char* which : {"utils", "updating", "trackerImport", "export", "analysis"})
        EXPECT_FALSE(probe().script(which).empty()) << which;
    // zp_updater exists here without this test running the updating script, because the node made
    // in SetUp installed it.
    EXPECT_EQ(eval("hasattr(zp_updater, 'check_for_updates')"), "True");
    python(probe().script("utils"));
    // The clipboard is reset to None so that an earlier copy in the shared interpreter cannot leak
    // into the empty paste.
    python("ZantropeUtils.clipboard = None");
    EXPECT_EQ(eval("ZantropeUtils.paste_expression()"), "") << "nothing copied, nothing pasted";
    // In Python the argument reads 'a\'b', which is the three characters a'b.
    python("ZantropeUtils.copy_expression('a\\'b')");
    EXPECT_EQ(eval("ZantropeUtils.paste_expression()"), "a'b");
    python(probe().script("export"));
    EXPECT_EQ(eval("callable(ZantropeExportingUtils.export_transforms_as_transform_geo)"), "True");
}

TEST_F(PanelSession, UpdateModuleIsInstalledUntilOneInstallSucceeds) {
    EXPECT_FALSE(probe().updateModulePending());
    auto installs = [&] {
        std::size_t n = 0;
        // An install is any script call whose text is exactly the updating script.
        for (const auto& call : s.scriptCalls()) n += call.text == probe().script("updating");
        return n;
    };
    const std::size_t before = installs();
    make();
    // The SetUp node already installed the module, so a second node adds no install.
    EXPECT_EQ(installs(), before) << "installed once per process";

    probe().resetUpdateModulePending();
    // A None entry in sys.modules makes import time raise ImportError, so the next install fails;
    // the real module is kept so it can be restored.
    python("import sys\n_zp_saved_time = sys.modules.pop('time')\nsys.modules['time'] = None");
    make();
    // The failure leaves the pending flag set, and the next node creation tries the install again.
    EXPECT_TRUE(probe().updateModulePending()) << "a failed install is tried again";
    EXPECT_GT(installs(), before);
    // With time restored, the next node's install succeeds and clears the flag; after that, no new
    // node reinstalls the module.
    python("sys.modules['time'] = _zp_saved_time");
    make();
    EXPECT_FALSE(probe().updateModulePending());
    const std::size_t settled = installs();
    make();
    EXPECT_EQ(installs(), settled);
}

TEST_F(PanelSession, UpdateBannerFollowsTheLocalVersionFile) {
    const std::string file = ::testing::TempDir() + "zp_version.txt";
    std::ofstream(file) << "1.6.0\n";
    // The quoted path goes into the environment variable from which zp_updater reads the version
    // file.
    python("import os\nos.environ['ZANTROPE_VERSION_FILE'] = '" + probe().quoted(file) + "'");
    // skipped and later_until live in the shared interpreter, so they are cleared to keep earlier
    // choices from hiding the banner.
    python("zp_updater.skipped.clear()\nzp_updater.later_until.clear()");
    const auto bannerShown = [&](bool shown) {
        for (const char* name : BANNER) EXPECT_EQ(visible(name), shown) << name;
        EXPECT_EQ(std::string(s.knob(node, "update_message")->get_text()),
                  shown ? "Zantrope 1.6.0 is available (you have 1.5.6)." : "\n");
    };
    s.act([&] { probe().checkForUpdates(); });
    bannerShown(true);

    // "remind tomorrow" hides the banner for a day, for this class only.
    ASSERT_TRUE(s.press(node, "remind_tomorrow"));
    bannerShown(false);
    s.act([&] { probe().checkForUpdates(); });
    bannerShown(false);
    // The delay set for CnPanelProbe does not hold back another class.
    EXPECT_EQ(eval("zp_updater.check_for_updates(nuke.thisNode(), 'Likener', (1, 5, 6))"), "True");
    // Moving the delay back by DAY makes it expire without waiting a real day.
    python("zp_updater.later_until['CnPanelProbe'] -= zp_updater.DAY");
    s.act([&] { probe().checkForUpdates(); });
    bannerShown(true);

    ASSERT_TRUE(s.press(node, "skip_update"));
    bannerShown(false);
    s.act([&] { probe().checkForUpdates(); });
    bannerShown(false);

    // Same or older versions, malformed files and no file show nothing.
    for (const char* text : {"1.5.6", "1.4.9", "one.two.three", ""}) {
        std::ofstream(file) << text;
        python("zp_updater.skipped.clear()");
        EXPECT_EQ(eval("zp_updater.check_for_updates(nuke.thisNode(), 'CnPanelProbe', (1, 5, 6))"), "False") << text;
    }
    python("del os.environ['ZANTROPE_VERSION_FILE']");
    EXPECT_EQ(eval("zp_updater.check_for_updates(nuke.thisNode(), 'CnPanelProbe', (1, 5, 6))"), "False");
    std::remove(file.c_str());
}

}  // namespace
