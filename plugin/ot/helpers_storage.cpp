/*
 * Manages the user tracks kept in a HelpersTable for a HelpersLoader, whose node supplies the
 * current frame, keyframes, camera, posed geometry and warnings. The edit methods that take an
 * undo register the table with it before they change any rows. Reference frames are repaired
 * towards a keyframe inside each track's keyed range. loadHelpers then casts each enabled track's
 * position at its reference frame onto the posed model, and pairs that surface point with the
 * track's image position at the solved frame, in row order.
 */
#include "plugin/ot/helpers_storage.h"

#include <algorithm>

#include <glm/matrix.hpp>

#include "DDImage/LinkableI.h"
#include "DDImage/OutputContext.h"
#include "plugin/cn/undo.h"
#include "plugin/helpers_loader.h"
#include "rigged_geo/scene/geometer.h"
#include "rigged_geo/scene/mvp.h"

namespace ot {

const char* const HelpersStorage::HELPER_NAME_PREFIX = "user ";
const char* const HelpersStorage::HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY =
    "HELPERS_CURRENT_REFERENCE_FRAME_WRONG";
// Real line breaks: the warning panel quotes its text for the host's Python itself.
const char* const HelpersStorage::HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_TEXT =
    "There are helpers with incorrect \nreference frame specified. \nFix reference frame to be keyframe \non "
    "range of helper.";
const char* const HelpersStorage::REFERENCE_FRAME_REPAIRED_ALERT =
    "Reference frame should be keyframe on range of selected helpers";
const char* const HelpersStorage::NO_SELECTION_ALERT = "You should select helpers to specify reference frame.";

HelpersStorage::HelpersStorage(HelpersLoader& owner) : m_owner(owner), m_table("helpers", "", true) {}

void HelpersStorage::processKnobs(DD::Image::Knob_Closure& f) { m_table.processKnobs(f); }

double HelpersStorage::currentFrame() const { return m_owner.node().uiContext().frame(); }

std::vector<int> HelpersStorage::allRows() const {
    // The max guards against a negative count; without a table knob rowCount is 0, so this returns
    // an empty list.
    std::vector<int> rows(static_cast<std::size_t>(std::max(0, m_table.rowCount())));
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = static_cast<int>(r);
    return rows;
}

// Ids continue from the row above. The first row gets 1, and a row appended below a row with id 5
// gets 6.
std::size_t HelpersStorage::calcNextId(int row) const {
    if (row <= 0) return 1;
    return m_table.id(row - 1) + 1;
}

void HelpersStorage::addNewHelper(cn::Undo& undo) {
    // The table is registered with undo before the row is appended, so the whole addition is one
    // undoable step.
    m_table.addToUndo(undo);
    const int row = m_table.addNewRow();
    const std::size_t id = calcNextId(row);
    m_table.setName(row, HELPER_NAME_PREFIX + std::to_string(id));
    m_table.setId(row, id);
    // The tolerance starts at DEFAULT_TOLERANCE (2.0), written at the current frame through
    // setUserErrorAt.
    m_table.setUserErrorAt(currentFrame(), row, DEFAULT_TOLERANCE);
}

void HelpersStorage::deleteSelected(cn::Undo& undo) {
    m_table.addToUndo(undo);
    m_table.deleteSelectedRows();
}

// The image point is unprojected through the node's model, view and projection at t onto the
// geometry posed at t. A miss (NO_FACE) yields nullopt.
std::optional<rg::SurfacePoint> HelpersStorage::reprojectHelper(const glm::vec2& position, double t) const {
    HelpersLoaderI& node = m_owner.node();
    cn::scene::Mvp mvp;
    mvp.model = node.globalTransformationMatAt(t);
    mvp.view = node.cameraViewMatAt(t);
    mvp.viewInverse = glm::inverse(mvp.view);
    mvp.projection = node.cameraProjMatAt(t);
    const cn::scene::BruteForceGeometer geometer(node.transformedGeoAt(t), mvp, true);
    rg::SurfacePoint sp;
    if (geometer.unproject(position, nullptr, &sp) == rg::NO_FACE) return std::nullopt;
    return sp;
}

// keys must be sorted ascending. Range (10,30) with keys {5,12,20,40} gives 12. Range (13,19) with
// keys {12,20} passes the overlap test, but lower_bound finds 20, which is past 19, so fallback is
// returned.
double HelpersStorage::findValidReferenceFrame(const std::pair<double, double>& range, const std::vector<double>& keys,
                                               double fallback) {
    if (!keys.empty() && range.second >= keys.front() && range.first <= keys.back()) {
        const auto it = std::lower_bound(keys.begin(), keys.end(), range.first);
        if (it != keys.end() && *it <= range.second) return *it;
    }
    return fallback;
}

bool HelpersStorage::validateHelperReferenceFrame(int row, double t) {
    const double ref = m_table.referenceFrame(row);
    const auto range = m_table.frameRange(row);
    // A track without keys has no range to keep its reference frame in: it stays as it is, and the
    // keyed warning reports the track.
    if (!range) return true;
    const std::vector<double> keys = m_owner.node().allKeyFrames();
    // Already valid when ref lies inside the range and is exactly a key. binary_search needs the
    // keys sorted.
    if (ref >= range->first && ref <= range->second && std::binary_search(keys.begin(), keys.end(), ref)) return true;
    // Clamping keeps the fallback inside the range. For range (10,30) with no key inside and t =
    // 50, the result is 30.
    const double f = std::clamp(findValidReferenceFrame(*range, keys, t), range->first, range->second);
    // When the repair lands on the current value, nothing is written and the row counts as valid
    // even if it is still off a key. checkReferenceFrames then reports such a row.
    if (f == ref) return true;
    m_table.setReferenceFrame(f, row);
    return false;
}

bool HelpersStorage::validateReferenceFrame(const std::vector<int>& rows, double t) {
    bool valid = true;
    // The row's check comes before && so every row is repaired. With the operands reversed, rows
    // after the first failure would be skipped.
    for (int row : rows) valid = validateHelperReferenceFrame(row, t) && valid;
    return valid;
}

// This check is stricter than the repair: a row without keys fails here.
bool HelpersStorage::checkReferenceFrames(const std::vector<int>& rows) const {
    const std::vector<double> keys = m_owner.node().allKeyFrames();
    for (int row : rows) {
        const auto range = m_table.frameRange(row);
        if (!range) return false;
        const double ref = m_table.referenceFrame(row);
        if (ref < range->first || ref > range->second) return false;
        if (!std::binary_search(keys.begin(), keys.end(), ref)) return false;
    }
    return true;
}

void HelpersStorage::initializeImportedHelper(int row) {
    m_table.removeEnabledKeyAt(currentFrame(), row);
    const auto range = m_table.frameRange(row);
    if (!range) return;
    m_table.setReferenceFrame(findValidReferenceFrame(*range, m_owner.node().allKeyFrames(), range->first), row);
    // The enabled cell is switched on at the first key and off one frame after the last. Range
    // (10,30) gives on at 10 and off at 31.
    m_table.setEnabledAt(range->first, row, true);
    m_table.setEnabledAt(range->second + 1, row, false);
}

void HelpersStorage::initializeImportedHelpers(cn::Undo& undo) {
    m_table.addToUndo(undo);
    for (int row : allRows()) initializeImportedHelper(row);
}

bool HelpersStorage::validateModifiedHelpersReferenceFrame() {
    // Only rows whose reference_frame cell the last edit touched are checked, with the current
    // frame as the fallback.
    if (validateReferenceFrame(m_table.modifiedReferenceFramesRows(), currentFrame())) return true;
    m_owner.node().showModalWarning(REFERENCE_FRAME_REPAIRED_ALERT);
    return false;
}

bool HelpersStorage::validateModifiedHelpersUserErrors() {
    const double t = currentFrame();
    bool valid = true;
    for (int row : m_table.modifiedUserErrorsRows()) {
        const double value = m_table.userErrorAt(t, row);
        // Tolerance is held to [0,100]. An entry of 150 is written back as 100 at the current
        // frame, and the result reports the change.
        const double clamped = std::clamp(value, TOLERANCE_LBORDER, TOLERANCE_RBORDER);
        if (clamped != value) {
            m_table.setUserErrorAt(t, row, clamped);
            valid = false;
        }
    }
    return valid;
}

void HelpersStorage::validateModifiedHelpers(cn::Undo& undo) {
    // When the table reports no qualifying change to selected rows, the method returns before
    // touching undo.
    if (!m_table.selectedRowsWasModified()) return;
    m_table.addToUndo(undo);
    // Both validations run regardless of each other's result; their results are not used here.
    validateModifiedHelpersReferenceFrame();
    validateModifiedHelpersUserErrors();
}

void HelpersStorage::setSelectedHelpersReferenceFrame(double t, cn::Undo& undo) {
    // Undo is registered even when the selection is empty and nothing changes.
    m_table.addToUndo(undo);
    const std::vector<int> rows = m_table.selectedRows();
    if (rows.empty()) {
        m_owner.node().showModalWarning(NO_SELECTION_ALERT);
        return;
    }
    // Each selected row takes t as given. Rows where t is not a key inside their range are then
    // moved to their first key in range, or to t clamped to the range.
    for (int row : rows) m_table.setReferenceFrame(t, row);
    if (!validateReferenceFrame(rows, t)) m_owner.node().showModalWarning(REFERENCE_FRAME_REPAIRED_ALERT);
}

std::vector<Helper> HelpersStorage::loadHelpers(double a, double b) {
    const std::vector<int> rows = allRows();
    // Reference frames are repaired towards b before the check, so the warning reflects only what
    // repair could not settle.
    validateReferenceFrame(rows, b);
    if (checkReferenceFrames(rows)) {
        m_owner.node().hideWarning(HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY);
    } else {
        m_owner.node().showWarning(HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_KEY,
                                   HELPERS_CURRENT_REFERENCE_FRAME_WRONG_WARNING_TEXT);
    }
    std::vector<std::pair<int, Helper>> kept;
    for (const HelpersTable::HelperInfo& info : m_table.loadEnableHelpersInfoAt(a)) {
        // The position at the reference frame is cast onto the geometry posed at that frame. The
        // position at a becomes the image point, and the tolerance at a becomes the weight.
        const glm::vec2 p = m_table.helperPosition(info.referenceFrame, info.row);
        const std::optional<rg::SurfacePoint> s = reprojectHelper(p, info.referenceFrame);
        // Tracks whose reference position misses the model are dropped.
        if (!s) continue;
        Helper helper;
        helper.imagePoint = info.position;
        helper.surfacePoint = *s;
        helper.weight = info.tolerance;
        kept.emplace_back(info.row, helper);
    }
    // Rows already arrive in row order. The stable sort keeps the output ordered by row whatever
    // order the table returns.
    std::stable_sort(kept.begin(), kept.end(), [](const std::pair<int, Helper>& l, const std::pair<int, Helper>& r) {
        return l.first < r.first;
    });
    std::vector<Helper> helpers;
    helpers.reserve(kept.size());
    for (const auto& entry : kept) helpers.push_back(entry.second);
    return helpers;
}

void HelpersStorage::loadLinks(std::vector<DD::Image::LinkableKnobInfo>& list) {
    const double t = currentFrame();
    // One link per row, with the count clamped at 0.
    list.resize(static_cast<std::size_t>(std::max(0, m_table.rowCount())));
    for (std::size_t r = 0; r < list.size(); ++r) list[r] = m_table.createLinkAt(t, static_cast<int>(r));
}

}  // namespace ot
