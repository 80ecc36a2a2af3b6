#pragma once

#include <glm/mat4x4.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rg {

// A node of the scene node tree. Every copy copies whole subtrees, so no two trees share a node.
class GeoNode {
public:
    GeoNode(const std::string& name, const glm::mat4& transform);
    GeoNode(const GeoNode& other);
    GeoNode& operator=(const GeoNode& other);
    ~GeoNode();

    const std::string& name() const { return m_name; }
    glm::mat4& transform() { return m_transform; }
    const glm::mat4& transform() const { return m_transform; }
    size_t childrenCount() const { return m_children.size(); }
    GeoNode& child(size_t i) { return *m_children[i]; }
    const GeoNode& child(size_t i) const { return *m_children[i]; }

    void addChild(const GeoNode& child);
    void copyChildren(const GeoNode& other);
    void swap(GeoNode& other);

private:
    std::string m_name;
    glm::mat4 m_transform;
    std::vector<std::shared_ptr<GeoNode>> m_children;
};

}  // namespace rg
