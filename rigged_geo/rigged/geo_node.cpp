/*
 * Implements a node tree whose copies never share nodes: copying, adding a child and copyChildren
 * allocate fresh copies of whole subtrees, and assignment copies into a temporary and swaps it in,
 * so a throwing copy leaves the target unchanged.
 */
#include "rigged_geo/rigged/geo_node.h"

#include <utility>

namespace rg {

GeoNode::GeoNode(const std::string& name, const glm::mat4& transform) : m_name(name), m_transform(transform) {}

GeoNode::GeoNode(const GeoNode& other) : m_name(other.m_name), m_transform(other.m_transform) { copyChildren(other); }

GeoNode& GeoNode::operator=(const GeoNode& other) {
    GeoNode copy(other);
    swap(copy);
    return *this;
}

GeoNode::~GeoNode() = default;

void GeoNode::addChild(const GeoNode& child) { m_children.push_back(std::make_shared<GeoNode>(child)); }

// Appends after any children this node already has; the copy constructor calls it when there are
// none.
void GeoNode::copyChildren(const GeoNode& other) {
    // Copy first: other may be this node itself.
    std::vector<std::shared_ptr<GeoNode>> copies;
    copies.reserve(other.m_children.size());
    for (const auto& c : other.m_children) {
        copies.push_back(std::make_shared<GeoNode>(*c));
    }
    for (auto& c : copies) {
        m_children.push_back(std::move(c));
    }
}

void GeoNode::swap(GeoNode& other) {
    std::swap(m_name, other.m_name);
    std::swap(m_transform, other.m_transform);
    std::swap(m_children, other.m_children);
}

}  // namespace rg
