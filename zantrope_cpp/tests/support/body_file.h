#pragma once

#include <string>

namespace zp::testing {

// Writes a small rigged human-like body as ASCII FBX: seven boxes (pelvis, torso, head, two arms, two
// legs) on seven bones (hips with spine and two legs below it, spine with head and two arms), each
// box's points bound wholly to its bone. About 1.9 units tall, standing on y = 0, facing +z.
void writeBodyFile(const std::string& path);

// A folder of its own under the system temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace zp::testing
