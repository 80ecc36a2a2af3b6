/*
 * Weights how strongly each free rigged-pose parameter is held back from change while a pin is
 * dragged. The bone forest is turned into an undirected adjacency list. A breadth-first search
 * from the bones of each of the pin's three face points then gives skeleton distances.
 * calculateParamChangePenalties mixes these distances with the pin's barycentric coordinates into
 * one weight per free bone parameter.
 */
#include "tracking/solvers/rigged/pin_drag_penalties.h"

#include <algorithm>
#include <array>
#include <queue>

namespace rg::detail {

namespace {

using Adjacency = std::vector<std::vector<size_t>>;

// Edges are added in both directions so the search can climb to parents and reach siblings, not
// only descend.
void bonesForestToAdjacencyListRec(Adjacency& adjacency, const BonesTree& tree) {
    for (size_t i = 0; i < tree.childrenCount(); ++i) {
        const BonesTree& child = tree.child(i);
        adjacency[child.boneIdx()].push_back(tree.boneIdx());
        adjacency[tree.boneIdx()].push_back(child.boneIdx());
        bonesForestToAdjacencyListRec(adjacency, child);
    }
}

// Breadth-first search from every bone that moves the point, capped at initialDistance.
std::vector<size_t> getBonesDistancies(const Adjacency& adjacency, const RiggedGeo& rigged, size_t point,
                                       size_t initialDistance) {
    const size_t bones = rigged.bonesCount();
    // Bones the search never reaches keep initialDistance.
    std::vector<size_t> dist(bones, initialDistance);
    std::vector<bool> visited(bones, false);
    std::queue<size_t> queue;
    for (size_t k = 0; k < rigged.pointBoneAffectionsCount(point); ++k) {
        const size_t b = rigged.pointBoneAffection(point, k).boneIdx;
        visited[b] = true;
        dist[b] = 0;
        queue.push(b);
    }
    while (!queue.empty()) {
        const size_t d = queue.front();
        queue.pop();
        for (size_t l : adjacency[d]) {
            if (!visited[l]) {
                visited[l] = true;
                // Since bones are visited in order of distance, this is dist[d] + 1, capped by the
                // initial value: a bone 9 steps away still gets 7.
                dist[l] = std::min(dist[d] + 1, dist[l]);
                queue.push(l);
            }
        }
    }
    return dist;
}

}  // namespace

std::vector<double> calculateParamChangePenalties(const SceneHolder& holder, const std::vector<bool>& fixedFlags,
                                                  const std::vector<SurfacePoint>& surfacePoints,
                                                  const size_t* draggedIdx) {
    std::vector<double> weights;
    // Without a valid pin every bone parameter gets the same flat weight.
    if (draggedIdx == nullptr || *draggedIdx >= surfacePoints.size()) {
        for (size_t i = 0; i < fixedFlags.size(); ++i) {
            if (!fixedFlags[i]) {
                // Full indices 0 to 5 are the global transform.
                weights.push_back(i > 5 ? DEF_PENALTY : DEF_GLOBAL_PENALTY);
            }
        }
        return weights;
    }
    const RiggedGeo& rigged = holder.riggedGeo();
    const SurfacePoint& sp = surfacePoints[*draggedIdx];
    Adjacency adjacency(rigged.bonesCount());
    for (const BonesTree& tree : rigged.bonesForest()) {
        bonesForestToAdjacencyListRec(adjacency, tree);
    }
    std::array<std::vector<size_t>, 3> dist;
    for (size_t k = 0; k < 3; ++k) {
        dist[k] = getBonesDistancies(adjacency, rigged, sp.pointIdx[k], MAX_BONE_DISTANCE);
    }
    for (size_t i = 0; i < fixedFlags.size(); ++i) {
        if (fixedFlags[i]) {
            continue;
        }
        if (i <= 5) {
            weights.push_back(DEF_GLOBAL_PENALTY);
            continue;
        }
        // Six parameters per bone follow the six global ones, so index 14 gives 14 / 6 - 1 = bone
        // 1.
        const size_t b = i / 6 - 1;
        double w = 0.0;
        for (size_t k = 0; k < 3; ++k) {
            // Barycentric (0.5, 0.25, 0.25) with distances 0, 2 and 4 gives 0 + 0.5 + 1 = 1.5.
            w += double(sp.barycentric[k] * float(dist[k][b]));
        }
        // A bone moving all three face points has distance 0 everywhere, so w is 0 and is raised
        // to 0.3.
        weights.push_back(std::max(w, MIN_BONE_PENALTY));
    }
    return weights;
}

}  // namespace rg::detail
