#pragma once

#include <string>

#include "synth/temp_folder.h"

namespace face_test {

using TempFolder = synth::TempFolder;

// A synthetic face data folder written once per test program (seed 1).
const std::string& sharedFaceDataFolder();

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace face_test
