/*
 * Small text helpers for menu entries and icon labels.
 */
#include "plugin/cn/text_utils.h"

#include "utils/module_paths.h"

namespace cn {

void addExtraSpaces(std::vector<std::string>& items) {
    static const std::string EXTRA_SPACES(9, ' ');
    for (auto& item : items) item += EXTRA_SPACES;
}

std::string iconLabelTextFor(const std::string& pluginPath, const std::string& fileName) {
    auto cut = pluginPath.rfind('/');
    // Forward slashes are tried first, then backslashes. A path with no separator is used whole as
    // the folder; for example, "/a/b/p.so" with "x.png" gives a tag pointing at
    // "/a/b/../icons/x.png".
    if (cut == std::string::npos) cut = pluginPath.rfind('\\');
    const std::string folder = cut == std::string::npos ? pluginPath : pluginPath.substr(0, cut);
    return "<img src =\"" + folder + "/../icons/" + fileName + "\">";
}

std::string getIconLabelText(const std::string& fileName) {
    return iconLabelTextFor(utils::getCurrentModulePath(), fileName);
}

}  // namespace cn
