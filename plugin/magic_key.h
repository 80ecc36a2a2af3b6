#pragma once

#include <memory>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "DDImage/Hash.h"
#include "plugin/cn/lru_cache.h"
#include "plugin/magic_key_i.h"

namespace DD {
namespace Image {
class Knob;
class Knob_Closure;
}  // namespace Image
}  // namespace DD

namespace edges {
struct KeyFrameData;
namespace detail {
struct Mesh;
}
}  // namespace edges

namespace features {
struct FrameDetectionData;
}

namespace cn {
namespace caching {
template <class Value>
class DiskLruCache;
}
}  // namespace cn

// The "magic_keyframe" button: finds the object's pose at the current frame from the node's other
// keyframes (features matched against them, then the pose snapped onto the image's edges) and keys it
// in one undo step. The expensive per-frame records and the edge mesh are cached per host node by
// content, in memory and in the host's disk cache, so a second press recomputes only the current frame.
class MagicKey {
public:
    using DetectionCache = cn::caching::DiskLruCache<features::FrameDetectionData>;
    using EdgeKeyFrameCache = cn::caching::DiskLruCache<edges::KeyFrameData>;
    using MeshCache = cn::caching::LruCache<DD::Image::Hash, std::shared_ptr<edges::detail::Mesh> >;

    static constexpr std::size_t DETECTION_CACHE_CAPACITY = 50;
    static constexpr std::size_t EDGE_KEYFRAME_CACHE_CAPACITY = 50;
    static constexpr std::size_t MESH_CACHE_CAPACITY = 3;
    // The key of the debug overlay in the node's key-value store.
    static const char* const DEBUG_RENDER_PASS_KEY;

    // Finds or makes the node's three caches.
    explicit MagicKey(const boost::shared_ptr<MagicKeyI>& node);
    MagicKey(const MagicKey&) = delete;
    MagicKey& operator=(const MagicKey&) = delete;

    void processMagicKeyframeKnobs(DD::Image::Knob_Closure& f);
    // The debug tab's knobs; no node shows them.
    void processDebugTabKnobs(DD::Image::Knob_Closure& f);
    // True when the knob was the component's.
    bool knob_changed(DD::Image::Knob* knob);

    // A press: with adjust, detection followed by edge refinement. Exceptions (an image that cannot
    // be loaded, ...) leave before any knob changes.
    void doDetection(bool adjust);
    // Debug: edge refinement of the current pose alone (true), or the edge slices written to the
    // slice viewer path (false).
    void doEdjusting(bool adjust);
    void doDebugRenderPass();
    void clearDebugRenderPass();

    // The edge mesh of the current geometry without the ignored faces; null when the user cancelled.
    std::shared_ptr<edges::detail::Mesh> loadEdjustingMesh();
    // The edge record of the posed frame; empty without a mesh.
    boost::optional<edges::KeyFrameData> loadEdjustingKeyFrameDataAt(int frame);

    // The node's caches (shared by all operators of the host node).
    DetectionCache& detectionCache() const;
    EdgeKeyFrameCache& edgeKeyFrameCache() const;
    MeshCache& meshCache() const;

private:
    boost::shared_ptr<MagicKeyI> m_node;
    cn::caching::OwnerId m_detectionCacheOwner;
    cn::caching::OwnerId m_edgeKeyFrameCacheOwner;
    cn::caching::OwnerId m_meshCacheOwner;
    const char* m_sliceViewerPath = nullptr;
    bool m_smoothedSlices = false;
    bool m_renderDebugInfo = false;
};
