#pragma once

#include "DDImage/Box3.h"
#include "DDImage/Hash.h"
#include "plugin/cn/render/state_watcher.h"

namespace rg {
class Geo;
}

namespace cn::render {

class CachedBoundingBoxI {
public:
    virtual DD::Image::Hash singleGeometryHash() = 0;
    virtual const rg::Geo& transformedGeo() = 0;
    virtual ~CachedBoundingBoxI() = default;
};

// The object-space box of a geometry, recomputed only when the geometry hash changes.
class CachedBoundingBox : public cn::StateWatcher<DD::Image::Hash, CachedBoundingBoxI&> {
public:
    CachedBoundingBox();

    const DD::Image::Box3& boundingBox() const { return m_box; }

protected:
    void makeUpdating(CachedBoundingBoxI& source) override;
    DD::Image::Hash createState(CachedBoundingBoxI& source) const override;

private:
    DD::Image::Box3 m_box;
};

}  // namespace cn::render
