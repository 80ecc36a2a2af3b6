#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "plugin/ald/base_scene_holder_knob.h"

namespace ald {

// The bone knob the rigged-geometry nodes carry: the scene holder with its skeleton drawn in the
// viewer, where a press on a joint (or on the global point) places the axis manipulator
// "current_transform_" there and every change the user makes to it is written back as keys at the
// frame of the press.
class SceneHolderKnob : public BaseSceneHolderKnob {
public:
    // What the viewer shows of the skeleton at the user-interface frame: the global point, one
    // point and name per joint (none for the bone the axis moves) and a line from every joint to
    // each of its children.
    struct SkeletonDrawing {
        struct Joint {
            std::size_t idx;
            glm::vec3 position;
            std::string name;
        };
        glm::vec3 global{0.0f};
        std::vector<Joint> joints;
        std::vector<std::pair<glm::vec3, glm::vec3>> lines;
    };

    // The index that stands for the global transform in handles and axis transforms.
    static constexpr std::size_t TRANSFORM_GLOBAL = static_cast<std::size_t>(std::numeric_limits<int>::max());
    static const char* const AXIS_KNOB_NAME;

    // Whether an axis transform is under way, from which frame and on what.
    class AxisTransformInfo {
    public:
        void start(double frame, std::size_t idx) {
            stop();
            m_frame = frame;
            m_idx = idx;
            m_active = true;
        }
        void stop() { m_active = false; }
        bool active() const { return m_active; }
        double frame() const { return m_frame; }
        std::size_t idx() const { return m_idx; }

    private:
        bool m_active = false;
        double m_frame = 0.0;
        std::size_t m_idx = 0;
    };

    SceneHolderKnob(DD::Image::Knob_Closure* closure, const char* name);

    // The knob of that name in force on every pass, with its axis knob before it. The constructor
    // makes the axis knob on the making pass; later passes visit it here, at the same position.
    static SceneHolderKnob* processKnob(DD::Image::Knob_Closure& f, const char* name);

    const char* Class() const override;
    bool build_handle(DD::Image::ViewerContext* context) override;
    void draw_handle(DD::Image::ViewerContext* context) override;
    bool knob_changed(DD::Image::Knob* knob) override;
    void onTableKnobModified(const std::set<int>& editedRows, const std::vector<int>& selectedRows) override;

    void processResultKnobs(DD::Image::Knob_Closure& f, bool fixed);
    void processColorSetupKnobs(DD::Image::Knob_Closure& f);

    void startAxisTransform(std::size_t idx);
    void stopAxisTransform();
    const AxisTransformInfo& axisTransform() const { return m_axisTransform; }

    // What a point handle does with a viewer event (press 7 starts the axis transform on the index;
    // drag 8 and release 9 are taken without action) and what a click elsewhere does (any button
    // beyond the first leaves it to the host); true when the event is taken.
    bool onPointEvent(int event, std::size_t index);
    SkeletonDrawing skeletonDrawing() const;
    bool onFieldEvent(unsigned int state);

    const float* bonePivotsColor() const { return m_pivotsColor; }
    const float* boneJoiningColor() const { return m_joiningColor; }
    const float* boneNamesColor() const { return m_namesColor; }

private:
    static void configureAxisKnob(DD::Image::Knob_Closure& f);
    static bool axisControlsCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    static bool fieldCallback(DD::Image::ViewerContext* context, DD::Image::Knob* knob, int index);
    DD::Image::Knob* transformKnob() const;
    void addBonesTree(const rg::BonesTree& tree, const glm::vec3* parent, SkeletonDrawing& drawing) const;

    AxisTransformInfo m_axisTransform;
    float m_pivotsColor[4] = {0, 0, 1, 1};
    float m_joiningColor[4] = {1, 1, 1, 0.7f};
    float m_namesColor[4] = {1, 0, 0, 1};
};

}  // namespace ald
