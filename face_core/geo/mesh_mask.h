#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rigged_geo/geo.h"

namespace mw::geo {

// A named set of faces of the head mesh: one flag per face of its first mesh.
struct MeshMask {
    // Named "unnamed", no face set.
    explicit MeshMask(std::size_t facesCount);
    MeshMask(std::string name, std::size_t facesCount);
    // Throws mw::HModelException for a face index of facesCount or more.
    MeshMask(std::string name, std::size_t facesCount, const std::vector<std::size_t>& faceIndices);
    MeshMask(std::string name, std::vector<bool> flags);

    // Combine face by face; the name stays. Masks of different face counts throw mw::HModelException.
    MeshMask& operator|=(const MeshMask& other);
    MeshMask& operator&=(const MeshMask& other);

    // Keeps only the flagged faces of mesh 0 of geo. With every flag set the geometry stays as it is;
    // otherwise it becomes one mesh holding every point of every input mesh (so point indices stay
    // valid) and the flagged faces with their per-corner attributes. A mask with fewer flags than
    // mesh 0 has faces throws mw::HModelException.
    void apply(rg::Geo& geo) const;

    std::size_t facesCount() const { return flags.size(); }
    bool contains(std::size_t face) const { return face < flags.size() && flags[face]; }

    std::string name;         // the polygroup name
    std::vector<bool> flags;  // true = the face belongs to the mask
};

// A copy of a, its name included, combined with b.
MeshMask operator|(const MeshMask& a, const MeshMask& b);
MeshMask operator&(const MeshMask& a, const MeshMask& b);

bool operator==(const MeshMask& a, const MeshMask& b);

}  // namespace mw::geo
