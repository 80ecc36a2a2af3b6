#pragma once

#include "rigged_geo/rigged/geo_node.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rg {

// A node of the bones forest: the bone hierarchy with the non-bone nodes left out. Never changed once
// built, so copies share their subtrees.
class BonesTree {
public:
    explicit BonesTree(size_t boneIdx) : m_boneIdx(boneIdx) {}

    size_t boneIdx() const { return m_boneIdx; }
    size_t childrenCount() const { return m_children.size(); }
    const BonesTree& child(size_t i) const { return *m_children[i]; }

    void addChild(const BonesTree& child) { m_children.push_back(std::make_shared<const BonesTree>(child)); }
    void swap(BonesTree& other) {
        std::swap(m_boneIdx, other.m_boneIdx);
        m_children.swap(other.m_children);
    }

private:
    size_t m_boneIdx;
    std::vector<std::shared_ptr<const BonesTree>> m_children;
};

// One tree per bone without a bone ancestor, in depth-first order of the node tree. A bone's children are
// its nearest bone descendants, whatever non-bone nodes lie between. Bones no node carries belong to no tree.
std::vector<BonesTree> buildBonesForest(const std::map<std::string, size_t>& boneNameToIdx, const GeoNode& root);

}  // namespace rg
