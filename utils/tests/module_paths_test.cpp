/*
 * Tests how the data folder is found from the plug-in's path and the ZANTROPE_DATA_PATH setting,
 * and how the chosen rule is explained in words. The variable is read again on each
 * getCurrentDataPath call. Further tests cover the module's own path, readEnvVar's handling of
 * unset and empty variables, and the date and timestamp texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "utils/module_paths.h"

namespace {

// With the variable unset or empty, the result is the plug-in's folder plus "/../data". An
// absolute value is kept as it is, and a relative one is put under the plug-in's folder. A bare
// file name has no folder, so "x.so" with "mydata" gives just "mydata".
TEST(DataPath, Rule) {
    struct Case {
        const char* plugin;
        std::optional<std::string> env;
        const char* expected;
    };
    const Case cases[] = {
        {"/opt/p/lib/x.so", std::nullopt, "/opt/p/lib/../data"},
        {"/opt/p/lib/x.so", std::string("/srv/data/"), "/srv/data/"},
        {"/opt/p/lib/x.so", std::string("mydata"), "/opt/p/lib/mydata"},
        {"/opt/p/lib/x.so", std::string("sub/dir/"), "/opt/p/lib/sub/dir/"},
        {"/opt/p/lib/x.so", std::string(""), "/opt/p/lib/../data"},
        {"x.so", std::nullopt, "../data"},
        {"x.so", std::string("mydata"), "mydata"},
        {"", std::nullopt, "../data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utils::dataPathFor(c.plugin, c.env), c.expected) << c.plugin << " / " << c.env.value_or("<unset>");
    }
}

TEST(DataPath, OriginNamesTheSettingAndItsValue) {
    EXPECT_EQ(utils::dataPathOriginFor(std::string("/srv/a")), "ZANTROPE_DATA_PATH is \"/srv/a\"");
    EXPECT_EQ(utils::dataPathOriginFor(std::string("mydata")),
              "ZANTROPE_DATA_PATH is \"mydata\", taken from the plug-in's folder");
    const std::string unset =
        "ZANTROPE_DATA_PATH is not set, so the data folder is \"data\" beside the plug-in's folder";
    EXPECT_EQ(utils::dataPathOriginFor(std::nullopt), unset);
    EXPECT_EQ(utils::dataPathOriginFor(std::string("")), unset);
}

// The test sets the variable in this process and unsets it again at the end, so later tests see
// the default.
TEST(DataPath, EnvironmentIsReadAtEveryCall) {
    unsetenv("ZANTROPE_DATA_PATH");
    const std::string defaultPath = utils::getCurrentDataPath();
    EXPECT_EQ(defaultPath, utils::dataPathFor(utils::getCurrentModulePath(), std::nullopt));
    setenv("ZANTROPE_DATA_PATH", "/srv/a", 1);
    EXPECT_EQ(utils::getCurrentDataPath(), "/srv/a");
    setenv("ZANTROPE_DATA_PATH", "/srv/b", 1);
    EXPECT_EQ(utils::getCurrentDataPath(), "/srv/b");
    setenv("ZANTROPE_DATA_PATH", "", 1);
    // An empty value counts as unset and gives the default path again.
    EXPECT_EQ(utils::getCurrentDataPath(), defaultPath);
    unsetenv("ZANTROPE_DATA_PATH");
}

TEST(ModulePath, NamesTheFileThatHoldsTheLibrary) {
    // Statically linked here, so the loader names the test program itself.
    const std::string& path = utils::getCurrentModulePath();
    EXPECT_FALSE(path.empty());
    EXPECT_NE(path.find("utils_tests"), std::string::npos) << path;
    // The folder path, followed by a slash, must be a prefix of the module path.
    EXPECT_EQ(utils::getCurrentModuleDirPath() + "/", path.substr(0, utils::getCurrentModuleDirPath().size() + 1));
}

// An unset variable returns false and leaves the value untouched. An empty one counts as set and
// overwrites it.
TEST(ReadEnvVar, UnsetLeavesValueAndEmptyIsSet) {
    std::string value = "keep";
    unsetenv("ZANTROPE_TEST_VAR");
    EXPECT_FALSE(utils::readEnvVar("ZANTROPE_TEST_VAR", value));
    EXPECT_EQ(value, "keep");
    setenv("ZANTROPE_TEST_VAR", "", 1);
    EXPECT_TRUE(utils::readEnvVar("ZANTROPE_TEST_VAR", value));
    EXPECT_EQ(value, "");
    unsetenv("ZANTROPE_TEST_VAR");
}

TEST(TimeTexts, DatetimeAndTimestamp) {
    EXPECT_EQ(utils::datetimeStr(std::chrono::seconds(0)), "1970-Jan-01 00:00:00 UTC");
    EXPECT_EQ(utils::datetimeStr(std::chrono::seconds(1573635907)), "2019-Nov-13 09:05:07 UTC");
    using TP = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
    // Truncation is toward zero: 1999999999 ns gives 1, and its negative gives -1 rather than -2.
    EXPECT_EQ(utils::toUnixTimestamp(TP(std::chrono::nanoseconds(1999999999))), 1);
    EXPECT_EQ(utils::toUnixTimestamp(TP(std::chrono::nanoseconds(-1999999999))), -1);
}

}  // namespace
