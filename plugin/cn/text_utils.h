#pragma once

#include <string>
#include <vector>

namespace cn {

// Widens menu entries so that the host's menu does not clip them: nine spaces after each.
void addExtraSpaces(std::vector<std::string>& items);

// An HTML image tag for an icon in the "icons" folder beside the plug-in's folder.
std::string getIconLabelText(const std::string& fileName);
// The same for a plug-in file at pluginPath.
std::string iconLabelTextFor(const std::string& pluginPath, const std::string& fileName);

}  // namespace cn
