/*
 * Finds the file of the loaded object that holds this code and derives the data folder from it,
 * either as "data" beside the plug-in's folder or from the ZANTROPE_DATA_PATH variable. The module
 * path and its folder are each computed once, on first call, and cached in function statics. The
 * same environment value drives both dataPathFor and dataPathOriginFor, so the path and the
 * sentence explaining where it came from agree. The file also holds small helpers for reading the
 * environment and for formatting times.
 */
#include "utils/module_paths.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace utils {

namespace {

const char* const DATA_PATH_ENV_VAR_NAME = "ZANTROPE_DATA_PATH";

// dladdr resolves the address of a function in this object to the file it was loaded from. When
// that fails, the result is an empty string.
std::string getCurrentModulePathImpl() {
    Dl_info info{};
    // Any function of this library will do; only its address is used.
    if (dladdr(reinterpret_cast<void*>(&getCurrentModulePathImpl), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return std::string(info.dli_fname);
}

std::filesystem::path parentFolder(const std::string& file) { return std::filesystem::path(file).parent_path(); }

}  // namespace

const std::string& getCurrentModulePath() {
    static const std::string sharedLibPath = getCurrentModulePathImpl();
    return sharedLibPath;
}

const std::string& getCurrentModuleDirPath() {
    static const std::string pluginLibsPathStr = parentFolder(getCurrentModulePath()).string();
    return pluginLibsPathStr;
}

// For a plug-in at /opt/z/lib/p.so: an unset or empty value gives /opt/z/lib/../data, "share"
// gives /opt/z/lib/share, and "/srv/d" is returned as it stands.
std::string dataPathFor(const std::string& pluginFilePath, const std::optional<std::string>& envValue) {
    const std::filesystem::path pluginFolder = parentFolder(pluginFilePath);
    if (envValue && !envValue->empty()) {
        const std::filesystem::path value(*envValue);
        if (value.has_root_directory()) {
            return *envValue;
        }
        return (pluginFolder / value).string();
    }
    return (pluginFolder / ".." / "data").string();
}

std::string getCurrentDataPath() {
    std::string value;
    const bool set = readEnvVar(DATA_PATH_ENV_VAR_NAME, value);
    return dataPathFor(getCurrentModulePath(), set ? std::optional<std::string>(value) : std::nullopt);
}

// Covers the same three cases as dataPathFor, with an empty value counted as unset.
std::string dataPathOriginFor(const std::optional<std::string>& envValue) {
    const std::string name = DATA_PATH_ENV_VAR_NAME;
    if (!envValue || envValue->empty()) {
        return name + " is not set, so the data folder is \"data\" beside the plug-in's folder";
    }
    const std::string value = name + " is \"" + *envValue + "\"";
    return std::filesystem::path(*envValue).has_root_directory() ? value : value + ", taken from the plug-in's folder";
}

std::string currentDataPathOrigin() {
    std::string value;
    const bool set = readEnvVar(DATA_PATH_ENV_VAR_NAME, value);
    return dataPathOriginFor(set ? std::optional<std::string>(value) : std::nullopt);
}

bool readEnvVar(const std::string& name, std::string& value) {
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) {
        return false;
    }
    value = text;
    return true;
}

// Formats the instant in UTC, with tm_mon (0 to 11) indexing MONTHS; 0 seconds gives "1970-Jan-01
// 00:00:00 UTC".
std::string datetimeStr(std::chrono::seconds seconds) {
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[64];
    std::snprintf(text, sizeof(text), "%04d-%s-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900, MONTHS[utc.tm_mon],
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::int64_t toUnixTimestamp(const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& t) {
    // Integer division truncates toward zero, so -1.5 s gives -1 and 2.9 s gives 2.
    return static_cast<std::int64_t>(t.time_since_epoch().count() / 1000000000LL);
}

}  // namespace utils
