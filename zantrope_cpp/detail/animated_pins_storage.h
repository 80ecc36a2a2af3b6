#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <glm/vec2.hpp>

#include "zantrope_cpp/pin.h"

namespace zp::detail {

class TextIArchive;
class TextOArchive;

// Pins shared by all frames of a shot. At a frame a pin may hold a position the user placed and an
// enabled flag; where it holds no position it sits at the projection of its surface point. Positions
// are never interpolated between frames.
//
// Invariant (isValidState): pin i has frame data at f exactly when i is in the keyframe set of f, and
// no keyframe set is empty. Operations taking an index require index < pinsCount().
class AnimatedPinsStorage {
public:
    static constexpr unsigned CLASS_VERSION = 1;

    // Image position (pixels) of a surface point at the frame in question.
    using Projector = boost::function<glm::vec2(const SurfacePoint&)>;

    class AnimatedPin {
    public:
        static constexpr unsigned CLASS_VERSION = 1;

        class FrameData {
        public:
            FrameData() = default;

            // Absent: the pin follows the projection at this frame.
            boost::optional<glm::vec2> imgPos() const {
                return m_hasImgPos ? boost::optional<glm::vec2>(m_imgPos) : boost::none;
            }
            void setImgPos(const glm::vec2& imgPos) {
                m_imgPos = imgPos;
                m_hasImgPos = true;
            }
            void clearImgPos() {
                m_imgPos = glm::vec2(0.0f);
                m_hasImgPos = false;
            }
            bool enabled() const { return m_enabled; }
            void setEnabled(bool enabled) { m_enabled = enabled; }

            void save(TextOArchive& ar) const;
            void load(TextIArchive& ar, unsigned classVersion);

        private:
            // A position and its flag rather than an optional: every byte is set from the start, so
            // copies of frames read from a file never touch an unwritten one.
            glm::vec2 m_imgPos{0.0f};
            bool m_hasImgPos = false;
            bool m_enabled = true;
        };

        AnimatedPin() = default;
        explicit AnimatedPin(const SurfacePoint& surfacePoint) : m_surfacePoint(surfacePoint) {}

        const SurfacePoint& surfacePoint() const { return m_surfacePoint; }
        const std::map<int, FrameData>& frames() const { return m_frames; }
        // The flag of the frame data at exactly that frame; true where there is none.
        bool enabledAt(int frame) const;

        void save(TextOArchive& ar) const;
        // Class version 0 is the older layout: one position per frame and one flag for the whole pin.
        void load(TextIArchive& ar, unsigned classVersion);

    private:
        friend class AnimatedPinsStorage;

        SurfacePoint m_surfacePoint;
        std::map<int, FrameData> m_frames;
    };

    AnimatedPinsStorage() = default;

    std::size_t pinsCount() const { return m_pins.size(); }
    std::size_t keyframesCount() const { return m_keyframes.size(); }
    std::vector<int> keyframes() const;

    void addPin(int frame, const Pin& pin);
    void addPinNoKeyframes(const SurfacePoint& surfacePoint);
    // Keeps the enabled flag at the frame as it was (a new frame data is enabled).
    void movePin(int frame, std::size_t index, const glm::vec2& imgPos);
    void pinEnable(int frame, std::size_t index, bool enabled);
    // Later pins move down by one, in the keyframe sets as well.
    void removePin(std::size_t index);
    void removePins();
    // Pins keyed at the frame go back to their projection there, keeping their flags and keyframes.
    void springPinsBack(int frame);
    // Keys every pin at the frame: a pin without a position there gets its projection stored. Throws
    // boost::bad_function_call for an empty projector when a pin needs it.
    void fixate(int frame, const Projector& projector);

    glm::vec2 getImgPoint(std::size_t index, int frame, const Projector& projector) const;
    Pin pin(int frame, std::size_t index, const Projector& projector) const;
    // True with no pins at all.
    bool allPinsDisabled(int frame) const;
    bool isValidState() const;

    const std::vector<AnimatedPin>& pins() const { return m_pins; }
    const std::map<int, std::set<std::size_t>>& keyframeSets() const { return m_keyframes; }

    // The animated pins archive text.
    std::string serialize() const;
    // Replaces the content from an animated pins archive; false when it cannot be read or describes an
    // inconsistent store. After a failure past the header the store holds the pins read in full, keyed
    // by their own frame data, so it always satisfies its invariant.
    bool deserialize(const std::string& text);
    bool deserialize(const char* text);

    void save(TextOArchive& ar) const;
    void load(TextIArchive& ar, unsigned classVersion);

    // Restores the invariant from the pins' own frame data, as after a failed read of an enclosing archive.
    void rebuildKeyframes();

private:
    AnimatedPin::FrameData& frameData(int frame, std::size_t index);

    std::vector<AnimatedPin> m_pins;
    std::map<int, std::set<std::size_t>> m_keyframes;
};

}  // namespace zp::detail
