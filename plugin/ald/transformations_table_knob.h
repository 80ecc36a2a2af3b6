#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "DDImage/Knob.h"

namespace DD {
namespace Image {
class Hash;
class Table_KnobI;
}  // namespace Image
}  // namespace DD

namespace cn {
class Undo;
}

namespace ald {

// The table "bone_transformations": one row per bone with its local rotation (degrees) and
// translation as animated cells, a fixed flag after each of them and the bone's index.
namespace table_columns {
constexpr int NAME = 0;
constexpr int R_X = 1;
constexpr int F_R_X = 2;
constexpr int R_Y = 3;
constexpr int F_R_Y = 4;
constexpr int R_Z = 5;
constexpr int F_R_Z = 6;
constexpr int T_X = 7;
constexpr int F_T_X = 8;
constexpr int T_Y = 9;
constexpr int F_T_Y = 10;
constexpr int T_Z = 11;
constexpr int F_T_Z = 12;
constexpr int BONE_IDX = 13;
constexpr int COUNT = 14;
}  // namespace table_columns

extern const char* const BONE_TRANSFORMATIONS_KNOB;

// Creates the sibling table knob; its columns only while the closure makes knobs.
void configureTransformationsTableKnob(DD::Image::Knob_Closure& f, bool fixed);

// A bone's transform as (Euler angles x, y, z in radians, translation); the matrix is T * Rz * Ry * Rx.
using RotationAndTranslation = std::pair<glm::vec3, glm::vec3>;

// The lowest layer of the bone knobs: a widgetless custom knob that builds the bone table and its
// fix buttons on the same node and reads and writes that table. Rows come in the scene holder's
// tree order; column 13 maps a row back to its bone.
class TransformationsTableKnob : public DD::Image::Knob {
public:
    using FixedFlags = std::array<bool, 6>;  // rx, ry, rz, tx, ty, tz

    TransformationsTableKnob(DD::Image::Knob_Closure* closure, const char* name);

    using DD::Image::Knob::append;
    // The 16 floats of every row's bone matrix at the frame.
    virtual void append(DD::Image::Hash& hash, double frame);
    virtual void addToUndo(cn::Undo& undo);
    virtual void addToUndo();
    virtual void stopAddToUndo();
    virtual bool knob_changed(DD::Image::Knob* knob);
    virtual void onTableKnobModified(const std::set<int>& editedRows, const std::vector<int>& selectedRows) = 0;

    void processTransformationsTableKnobs(DD::Image::Knob_Closure& f, bool fixed);

    // Null until the node's knobs exist.
    DD::Image::Table_KnobI* bonesTransformationsTable() const;

    void writeBoneRotationAt(double frame, int row, const glm::vec3& radians);
    void writeBoneTranslationAt(double frame, int row, const glm::vec3& translation);
    void writeBoneTransformAt(double frame, int row, const glm::vec3& radians, const glm::vec3& translation);
    void writeBoneTransform(int row, double frame, const glm::mat4& transform);
    void writeBoneNewRowTransform(const std::string& name, int row, std::size_t boneIdx, double frame,
                                  const glm::mat4& local);
    RotationAndTranslation getTransformAt(double frame, int row) const;
    std::pair<std::size_t, glm::mat4> getBoneTransform(double frame, int row) const;
    std::size_t getBoneIdx(int row) const;
    FixedFlags getTransformationFixedFlags(int row) const;
    void setFixedFlags(int row, bool fixed);
    void setDefaultFixedFlags(int row);
    void setAnimated(int row);
    void removeAnimation(int row, bool rotation, bool translation);
    void removeTableKeyAt(double frame);
    void removeRedundantRows(int count);
    std::set<int> getTableKeyFrames() const;
    void multiplyAllTranslationsBy(float factor, cn::Undo& undo);
    void selectTableRow(int row);
    void setBoneKnobsVisible(bool visible);
    bool needRewriteRowData(int row, const std::string& name, std::size_t boneIdx) const;
    void configureFixUnfixButtonsState();

    int rowCount() const;
    bool fixed() const { return m_fixed; }

protected:
    enum class FixOption { FIX, UNFIX, TO_DEFAULT };
    void doFixUnfix(FixOption option);
    // The frame of the node's user-interface context and of its current output context.
    double uiFrame() const;
    double outputFrame() const;

private:
    void setButtonsEnabled(bool fix, bool unfix, bool toDefault);

    bool m_fixed = false;
};

}  // namespace ald
