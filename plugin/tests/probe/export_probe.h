#pragma once

// What the export probe operator lets a test ask of the export component. Plain types only.

#include <string>
#include <vector>

namespace cnprobe {

class ExportProbeI {
public:
    virtual ~ExportProbeI() = default;
    // A rig with these bones (none: a geometry without bones); the scene-change callbacks run.
    virtual void setRig(const std::vector<std::string>& bones) = 0;
    virtual std::vector<std::string> menu() const = 0;
    virtual std::string tooltip() const = 0;
    virtual int exportMode() const = 0;
    virtual int exportedBone() const = 0;
    // Bone b's global transform at t, column by column.
    virtual std::vector<float> boneMatrix(int bone, double t) = 0;
    // The object's model matrix at t, column by column.
    virtual std::vector<float> objectMatrix(double t) const = 0;
    virtual std::vector<double> cameraRelative(int mode, double t) const = 0;
    virtual std::string animationText(const std::vector<std::vector<float>>& matrices, double first) const = 0;
    virtual std::vector<std::string> pythonRuns() const = 0;
};

}  // namespace cnprobe
