/*
 * Builds the bones forest in one depth-first walk: a bone node starts a tree and gathers the trees
 * found below it, while any other node passes its descendants' trees up to the nearest bone
 * ancestor, or to the forest.
 */
#include "rigged_geo/rigged/bones_tree.h"

namespace rg {

namespace {

void buildBonesForestRec(const std::map<std::string, size_t>& boneNameToIdx, const GeoNode& node,
                         std::vector<BonesTree>& out) {
    const auto it = boneNameToIdx.find(node.name());
    if (it == boneNameToIdx.end()) {
        for (size_t i = 0; i < node.childrenCount(); ++i) {
            buildBonesForestRec(boneNameToIdx, node.child(i), out);
        }
        return;
    }
    BonesTree tree(it->second);
    std::vector<BonesTree> children;
    for (size_t i = 0; i < node.childrenCount(); ++i) {
        buildBonesForestRec(boneNameToIdx, node.child(i), children);
    }
    for (const BonesTree& c : children) {
        tree.addChild(c);
    }
    out.push_back(tree);
}

}  // namespace

std::vector<BonesTree> buildBonesForest(const std::map<std::string, size_t>& boneNameToIdx, const GeoNode& root) {
    std::vector<BonesTree> forest;
    buildBonesForestRec(boneNameToIdx, root, forest);
    return forest;
}

}  // namespace rg
