#pragma once

// Export of a node's results to ordinary host nodes: the "Export" section of the node's panel,
// its menu that follows the geometry's bones, and the host-Python calls that build the nodes.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <map>
#include <string>
#include <vector>

#include "DDImage/ArrayKnobI.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
class OutputContext;
}  // namespace Image
}  // namespace DD

namespace rg {
class SceneHolder;
}

// What a node gives the export component.
class ExportingI {
public:
    virtual ~ExportingI() = default;
    virtual glm::mat4 globalTransformationMatAt(double t) const = 0;
    virtual glm::mat4 cameraInverseViewMatAt(double t) const = 0;
    virtual bool isDefaultCameraOrNotConstantFL() = 0;
    virtual void addSceneChangeCallback(const boost::function<void(const rg::SceneHolder&)>& callback) = 0;
    virtual void runPythonScriptInNuke(const std::string& script) = 0;
    virtual std::vector<double> knobsKeyFrames() const = 0;
    virtual const rg::SceneHolder& sceneHolder() = 0;
    virtual const rg::SceneHolder& sceneHolderAt(double t) = 0;
    virtual bool showQuestionDialog(const std::string& question) = 0;
};

struct ExportModeDescription {
    std::string name;
    std::string description;
};

class Exporting {
public:
    enum ExportMode {
        TRANSFORM_GEO = 0,
        AXIS = 1,
        ARMAPOSE = 2,
        CAMERA = 3,
        TRACKED_CAMERA = 4,
        BONE = 5,
    };
    typedef std::map<ExportMode, ExportModeDescription> ModeTable;

    // The camera relative to the object, published per frame: mode 0 rotation, 1 translation.
    class InvProvider : public DD::Image::ArrayKnobI::ValueProvider {
    public:
        InvProvider(Exporting& owner, int mode) : m_owner(owner), m_mode(mode) {}
        bool provideValuesEnabled(const DD::Image::ArrayKnobI* knob,
                                  const DD::Image::OutputContext& context) const override;
        std::vector<double> provideValues(const DD::Image::ArrayKnobI* knob,
                                          const DD::Image::OutputContext& context) const override;

    private:
        Exporting& m_owner;
        int m_mode;
    };

    Exporting(const ModeTable& modes, const boost::shared_ptr<ExportingI>& adapter);
    Exporting(const Exporting&) = delete;
    Exporting& operator=(const Exporting&) = delete;

    void processExportKnobs(DD::Image::Knob_Closure& f);
    bool knob_changed(DD::Image::Knob* knob);

    ExportMode exportMode() const;
    bool isLinkableMode() const;
    int getExportedBoneIdx() const;
    std::vector<std::string> generateExportMenu(const rg::SceneHolder& holder) const;
    std::string generateExportTooltip() const;
    void onSceneChanged(const rg::SceneHolder& holder);
    void doExport();

    // Values of the hidden camera knobs at t: degrees about x, y, z, or the translation.
    std::vector<double> cameraRelativeValuesAt(int mode, double t) const;
    // The bone's animation as curves, row by row, frames first..last.
    static std::string boneAnimationText(const std::vector<glm::mat4>& matrices, double firstFrame);

    const std::vector<ExportMode>& modeList() const { return m_modeList; }

private:
    void callExportMethod(const std::string& method);
    void export_camera_if_required();
    void exportBone(int bone);

    ModeTable m_modes;
    boost::shared_ptr<ExportingI> m_adapter;
    DD::Image::Knob* m_modeKnob = nullptr;
    std::vector<ExportMode> m_modeList;
    std::vector<std::string> m_boneNames;  // the bone entries the menu shows
    int m_selected = 0;
    DD::Image::Knob* m_linkKnob = nullptr;
    bool m_link = true;
    float m_camRotate[3] = {0, 0, 0};
    float m_camTranslate[3] = {0, 0, 0};
    InvProvider m_rotationProvider;
    InvProvider m_translationProvider;
};

const Exporting::ModeTable& buildLikenerExportModes();
const Exporting::ModeTable& buildTrackerExportModes();
