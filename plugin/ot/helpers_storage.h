#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>

#include "plugin/ot/helpers_table.h"
#include "rigged_geo/geo.h"
#include "tracking/executor_client.h"

class HelpersLoader;

namespace ot {

// The user tracks of a tracker node: ids and names, reference frames kept on keyframes inside each
// track's range, each track cast onto the model's surface at its reference frame, and the pairs the
// tracking engine solves with.
class HelpersStorage {
public:
    static const char* const HELPER_NAME_PREFIX;
    static constexpr double TOLERANCE_LBORDER = 0.0;
    static constexpr double TOLERANCE_RBORDER = 100.0;
    static constexpr double DEFAULT_TOLERANCE = 2.0;
    static const char* const HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY;
    static const char* const HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_TEXT;
    static const char* const REFERENCE_FRAME_REPAIRED_ALERT;
    static const char* const NO_SELECTION_ALERT;

    explicit HelpersStorage(HelpersLoader& owner);

    void processKnobs(DD::Image::Knob_Closure& f);
    HelpersTable& table() { return m_table; }
    const HelpersTable& table() const { return m_table; }

    std::size_t calcNextId(int row) const;
    void addNewHelper(cn::Undo& undo);
    void deleteSelected(cn::Undo& undo);
    std::optional<rg::SurfacePoint> reprojectHelper(const glm::vec2& position, double t) const;
    bool validateHelperReferenceFrame(int row, double t);
    bool validateReferenceFrame(const std::vector<int>& rows, double t);
    bool checkReferenceFrames(const std::vector<int>& rows) const;
    void initializeImportedHelper(int row);
    void initializeImportedHelpers(cn::Undo& undo);
    bool validateModifiedHelpersUserErrors();
    bool validateModifiedHelpersReferenceFrame();
    void validateModifiedHelpers(cn::Undo& undo);
    void setSelectedHelpersReferenceFrame(double t, cn::Undo& undo);
    // The pairs for solving frame a, repairing reference frames towards b.
    std::vector<Helper> loadHelpers(double a, double b);
    std::vector<Helper> loadHelpersAtNextFrame(double t, double next) { return loadHelpers(next, t); }
    std::vector<Helper> loadHelpersAt(double t) { return loadHelpers(t, t); }
    void loadLinks(std::vector<DD::Image::LinkableKnobInfo>& list);

    // The first keyframe inside the range, else fallback.
    static double findValidReferenceFrame(const std::pair<double, double>& range, const std::vector<double>& keys,
                                          double fallback);

private:
    double currentFrame() const;
    std::vector<int> allRows() const;

    HelpersLoader& m_owner;
    HelpersTable m_table;
};

}  // namespace ot
