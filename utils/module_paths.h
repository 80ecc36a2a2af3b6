#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace utils {

// Full path of the plug-in file as the dynamic loader reports it; empty when the loader cannot
// name the file that holds this library. Cached after the first call.
const std::string& getCurrentModulePath();

// Parent folder of getCurrentModulePath(), cached.
const std::string& getCurrentModuleDirPath();

// The data folder: ZANTROPE_DATA_PATH when set and not empty (a value not beginning with "/" is
// taken relative to the plug-in's folder), else <plug-in folder>/../data. The variable is read
// again at every call; the path is not normalised and its existence is not checked.
std::string getCurrentDataPath();

// The rule behind getCurrentDataPath as a pure function of the plug-in file path and the
// variable's value (nullopt when unset).
std::string dataPathFor(const std::string& pluginFilePath, const std::optional<std::string>& envValue);

// Where the data folder comes from, for messages that name the folders searched: the variable and
// its value, or the rule taken while it is unset or empty (envValue as for dataPathFor).
std::string dataPathOriginFor(const std::optional<std::string>& envValue);
// dataPathOriginFor the variable as it is now.
std::string currentDataPathOrigin();

// False when the variable is not set (value untouched); true otherwise, also for an empty text.
bool readEnvVar(const std::string& name, std::string& value);

// The instant that many seconds after 1970-01-01 00:00:00 UTC, as "1970-Jan-01 00:00:00 UTC".
std::string datetimeStr(std::chrono::seconds seconds);

// Whole seconds since the epoch, truncated towards zero.
std::int64_t toUnixTimestamp(const std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>& t);

}  // namespace utils
