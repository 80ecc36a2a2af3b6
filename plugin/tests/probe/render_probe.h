#pragma once

// What the render probe operator lets a test ask of the viewer component inside the loaded module.
// Plain types only: matrices are 16 floats, column-major.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace cnprobe {

class RenderProbeI {
public:
    virtual ~RenderProbeI() = default;

    // The node's geometry: a box of the given edge length centred at the origin (0: empty geometry).
    virtual void setBox(float size) = 0;
    virtual void setCamera(const std::array<float, 16>& view, const std::array<float, 16>& projection) = 0;
    virtual void setModel(const std::array<float, 16>& model) = 0;

    virtual void processRenderWarnings() = 0;
    virtual std::vector<std::string> warningKeys() const = 0;
    // The box of the posed geometry as min x, y, z, max x, y, z.
    virtual std::array<float, 6> boundingBox() = 0;

    // The scene-change callback with a scene of that many bones.
    virtual void sceneChanged(std::size_t bones) = 0;
    virtual int extraPassesRun() const = 0;
    // Rigs the box with a root bone that carries every point and a child bone (or removes the rig).
    virtual void setBones(bool rigged) = 0;
    // Holds a drawing suppression scope open, as a long operation does, or closes it.
    virtual void holdDrawingDisabled(bool hold) = 0;
};

}  // namespace cnprobe
