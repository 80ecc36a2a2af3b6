#pragma once

#include <string>

namespace synth {

// The rigged body's file name in a data folder.
constexpr const char* BODY_FILE_NAME = "mh_rigged_man.fbx";

// Writes a small rigged human-like body as ASCII FBX: seven boxes (pelvis, torso, head, two arms, two
// legs) on seven bones (hips with spine and two legs below it, spine with head and two arms), each
// box's points bound wholly to its bone. About 1.9 units tall, standing on y = 0, facing +z. Throws
// std::runtime_error when the file cannot be written.
void writeBodyFile(const std::string& path);

}  // namespace synth
