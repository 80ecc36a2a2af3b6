/*
 * Converts between the rigged geometry model and the host's geometry list in both directions.
 * Writing puts one list object per mesh first, then one object per bone with its name, local
 * transform, offsets and weights as object attributes, then one object holding the node tree
 * flattened depth-first with parent indices. Reading walks every object and sorts it by the
 * attributes it carries into bone, node tree or mesh; a bad part is dropped and described in the
 * optional problem list instead of failing the whole read. The rewrite functions update points,
 * point normals, UVs and object matrices in place on a list the writers already laid out.
 */
#include "plugin/rg/geo_list.h"

#include <exception>
#include <memory>
#include <optional>

#include <boost/format.hpp>

#include "DDImage/Attribute.h"
#include "DDImage/GeoInfo.h"
#include "DDImage/GeometryList.h"
#include "DDImage/Polygon.h"
#include "plugin/cn/host_compat.h"
#include "plugin/cn/matrix_conversion.h"
#include "rigged_geo/non_convex_faces.h"

namespace rg {

// Names shared by writer and reader. On reading, an object is taken as a bone by the bone name
// attribute alone and as a node tree by the node names attribute alone.
const char* const BONE_NAME_ATTRIB = "bone_name";
const char* const LOCAL_TRANSFORM_ATTRIB = "local_transform";
const char* const OFFSETS_ATTRIB = "bone_offsets";
// These three are parallel arrays of equal length: entry j holds one weight, the mesh index it
// applies to and the point index within that mesh.
const char* const AF_W_ATTRIB = "bone_affection_weights";
const char* const AF_M_ATTRIB = "bone_affection_mesh_idx";
const char* const AF_P_ATTRIB = "bone_affection_point_idx";
const char* const NODE_NAMES_ATTRIB = "node_names";
const char* const NODE_TRANSFORMS_ATTRIB = "node_transforms";
const char* const NODE_PARENTS_ATTRIB = "node_parents";

namespace {

namespace ddi = DD::Image;
namespace compat = cn::compat;

// Normals and UVs are written and read at point or vertex level under these names.
const char* const NORMALS_ATTRIB = "N";
const char* const UVS_ATTRIB = "uv";

using cn::toGlm;
using cn::toHost;

// Element by element as floats, so a NaN makes two matrices differ.
bool sameMatrix(const ddi::Matrix4& a, const ddi::Matrix4& b) {
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 4; ++k) {
            if (!(a[c][k] == b[c][k])) {
                return false;
            }
        }
    }
    return true;
}

// Goes through the int overload of attributeType, which returns host group values, so the cast
// lands on a matching host group.
ddi::GroupType groupOf(AttributeType kind) { return static_cast<ddi::GroupType>(attributeType(kind)); }

ddi::Attribute* writableAttribute(ddi::GeometryList& list, unsigned obj, const char* name, ddi::AttribType type,
                                  std::size_t size) {
    // The attribute context is made writable before the attribute itself is fetched; the attribute
    // is then sized to exactly size values.
    list.writable_attribcontext(obj, compat::GROUP_OBJECT, name, type);
    ddi::Attribute* attribute = list.writable_attribute(obj, compat::GROUP_OBJECT, name, type);
    attribute->resize(size);
    return attribute;
}

void writeBoneOffsets(ddi::GeometryList& list, unsigned obj, const std::vector<glm::mat4>& offsets) {
    ddi::Attribute* attribute = writableAttribute(list, obj, OFFSETS_ATTRIB, compat::ATTRIBUTE_MATRIX, offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        attribute->matrix4(i) = toHost(offsets[i]);
    }
}

void writeBoneWeights(ddi::GeometryList& list, unsigned obj,
                      const std::vector<std::vector<std::pair<std::size_t, float>>>& weightsPerMesh) {
    // Flattens the per-mesh lists in mesh order: lists of sizes 2 and 1 give 3 entries with mesh
    // indices 0, 0, 1.
    std::size_t total = 0;
    for (const auto& weights : weightsPerMesh) {
        total += weights.size();
    }
    ddi::Attribute* w = writableAttribute(list, obj, AF_W_ATTRIB, compat::ATTRIBUTE_FLOAT, total);
    ddi::Attribute* m = writableAttribute(list, obj, AF_M_ATTRIB, compat::ATTRIBUTE_INT, total);
    ddi::Attribute* p = writableAttribute(list, obj, AF_P_ATTRIB, compat::ATTRIBUTE_INT, total);
    std::size_t j = 0;
    for (std::size_t mesh = 0; mesh < weightsPerMesh.size(); ++mesh) {
        for (const auto& [point, weight] : weightsPerMesh[mesh]) {
            w->flt(j) = weight;
            m->integer(j) = static_cast<int>(mesh);
            p->integer(j) = static_cast<int>(point);
            ++j;
        }
    }
}

void writeNode(const GeoNode& node, std::size_t& index, int parent, ddi::Attribute& names, ddi::Attribute& transforms,
               ddi::Attribute& parents) {
    // Depth-first with the parent written before its children: each node takes the next free index
    // and hands it to its children as their parent. For root A with children B and C, and D under
    // B, the order is A, B, D, C with parents -1, 0, 1, 0, so every parent index is below its
    // child's, which is what parseNodesTree checks.
    const std::size_t own = index;
    names.stdstring(own) = node.name();
    transforms.matrix4(own) = toHost(node.transform());
    parents.integer(own) = parent;
    ++index;
    for (std::size_t c = 0; c < node.childrenCount(); ++c) {
        writeNode(node.child(c), index, static_cast<int>(own), names, transforms, parents);
    }
}

// Reader side: every access is checked first, since the list may come from any upstream node.
class Reader {
public:
    // Problems are collected only when a list was given; with a null pointer they are discarded.
    explicit Reader(std::vector<std::string>* problems) : m_problems(problems) {}

    void problem(const std::string& text) {
        if (m_problems) {
            m_problems->push_back(text);
        }
    }

    // The attribute when it is there with the given type and at least `minSize` values.
    static const ddi::Attribute* typed(const ddi::GeoInfo& info, const char* name, ddi::AttribType type,
                                       std::size_t minSize) {
        const ddi::Attribute* a = info.get_attribute(name);
        return a && a->type() == type && a->size() >= minSize ? a : nullptr;
    }

    // Gives nothing when any of the six attributes is missing or mistyped, or when the mesh or
    // point index arrays hold fewer values than the weights. Weight lists get one slot per offset,
    // so a mesh index is accepted only below the offset count; point indices are checked against
    // the meshes later in parseGeometryList, once every mesh object is read.
    std::optional<std::pair<Bone, glm::mat4>> parseBoneInfo(const ddi::GeoInfo& info, unsigned obj) {
        const ddi::Attribute* name = typed(info, BONE_NAME_ATTRIB, compat::ATTRIBUTE_STRING, 1);
        const ddi::Attribute* local = typed(info, LOCAL_TRANSFORM_ATTRIB, compat::ATTRIBUTE_MATRIX, 1);
        const ddi::Attribute* offsets = typed(info, OFFSETS_ATTRIB, compat::ATTRIBUTE_MATRIX, 0);
        const ddi::Attribute* w = typed(info, AF_W_ATTRIB, compat::ATTRIBUTE_FLOAT, 0);
        const ddi::Attribute* m = w ? typed(info, AF_M_ATTRIB, compat::ATTRIBUTE_INT, w->size()) : nullptr;
        const ddi::Attribute* p = w ? typed(info, AF_P_ATTRIB, compat::ATTRIBUTE_INT, w->size()) : nullptr;
        if (!name || !local || !offsets || !w || !m || !p) {
            problem(str(boost::format("Bone object %1% lacks some of its attributes and is ignored.") % obj));
            return std::nullopt;
        }
        Bone bone;
        // Only the first string of the name attribute is used.
        bone.name = name->stdstring(0);
        for (std::size_t i = 0; i < offsets->size(); ++i) {
            bone.offsets.push_back(toGlm(offsets->matrix4(i)));
        }
        bone.weights.resize(bone.offsets.size());
        for (std::size_t j = 0; j < w->size(); ++j) {
            const int mesh = m->integer(j);
            const int point = p->integer(j);
            if (mesh < 0 || static_cast<std::size_t>(mesh) >= bone.offsets.size() || point < 0) {
                problem(
                    str(boost::format("Bone \"%1%\" weighs points outside its meshes and is ignored.") % bone.name));
                return std::nullopt;
            }
            bone.weights[static_cast<std::size_t>(mesh)].emplace_back(static_cast<std::size_t>(point), w->flt(j));
        }
        // Only the first local transform value is used.
        return std::make_pair(std::move(bone), toGlm(local->matrix4(0)));
    }

    // Recursion depth equals tree depth; parseNodesTree builds the child lists so that each index
    // except 0 appears once, under an earlier index.
    static GeoNode buildNodesTree(const std::vector<std::vector<std::size_t>>& children, std::size_t index,
                                  const ddi::Attribute& names, const ddi::Attribute& transforms) {
        GeoNode node(names.stdstring(index), toGlm(transforms.matrix4(index)));
        for (std::size_t child : children[index]) {
            node.addChild(buildNodesTree(children, child, names, transforms));
        }
        return node;
    }

    // Parents listed before their children is what makes the list a tree; it also rules out cycles
    // and self-parents, which would otherwise recurse without end.
    std::optional<GeoNode> parseNodesTree(const ddi::GeoInfo& info, unsigned obj) {
        const ddi::Attribute* names = typed(info, NODE_NAMES_ATTRIB, compat::ATTRIBUTE_STRING, 1);
        const std::size_t n = names ? names->size() : 0;
        const ddi::Attribute* transforms = typed(info, NODE_TRANSFORMS_ATTRIB, compat::ATTRIBUTE_MATRIX, n);
        const ddi::Attribute* parents = typed(info, NODE_PARENTS_ATTRIB, compat::ATTRIBUTE_INT, n);
        if (!names || !transforms || !parents) {
            problem(str(boost::format("Node tree object %1% lacks some of its attributes and is ignored.") % obj));
            return std::nullopt;
        }
        // Index 0 must be the root with parent -1, and every later entry must name an earlier one.
        // Parents -1, 0, 0, 1 put entry 3 under entry 1; a 0 at entry 0, or a 2 at entry 1,
        // rejects the whole object.
        std::vector<std::vector<std::size_t>> children(n);
        for (std::size_t a = 0; a < n; ++a) {
            const int parent = parents->integer(a);
            const bool valid = a == 0 ? parent == -1 : parent >= 0 && static_cast<std::size_t>(parent) < a;
            if (!valid) {
                problem(str(boost::format("Node tree object %1% is not a tree and is ignored.") % obj));
                return std::nullopt;
            }
            if (a > 0) {
                children[static_cast<std::size_t>(parent)].push_back(a);
            }
        }
        // Only the size of names drives the loop, so extra transforms or parents beyond it are
        // ignored.
        return buildNodesTree(children, 0, *names, *transforms);
    }

    void parsePointsList(const ddi::GeoInfo& info, MeshBuilder& builder) {
        // An object without a point list adds no points.
        if (const auto* points = info.point_list()) {
            for (const auto& q : *points) {
                builder.addPoint(glm::vec3(q.x, q.y, q.z));
            }
        }
    }

    // Returns false when a face naming a missing point was left out, which breaks the per-corner
    // attributes' alignment.
    bool parseFaceList(const ddi::GeoInfo& info, MeshBuilder& builder, unsigned obj) {
        bool whole = true;
        std::vector<std::uint32_t> face;
        // A face is kept only when every corner names a point below the object's point count; the
        // corner loop still runs to the end so a kept face is complete.
        for (unsigned i = 0; i < info.primitives(); ++i) {
            const ddi::Primitive* primitive = info.primitive(i);
            face.clear();
            bool valid = true;
            for (unsigned k = 0; k < primitive->vertices(); ++k) {
                const unsigned point = primitive->vertex(k);
                valid = valid && point < info.points();
                face.push_back(point);
            }
            if (valid) {
                builder.addFace(face);
            } else {
                whole = false;
            }
        }
        // One problem per object, however many faces were left out.
        if (!whole) {
            problem(str(boost::format("Object %1% has faces with missing points; they are left out.") % obj));
        }
        return whole;
    }

    // Vertices are tried before points. Vertex attributes must hold one value per corner and are
    // taken only when no face was left out, since a dropped face would shift every later corner's
    // value; point attributes need exactly one value per point. A present attribute that does not
    // fit is skipped with a problem.
    void parseAttributes(const ddi::GeoInfo& info, MeshBuilder& builder, std::size_t corners, bool cornersAligned,
                         unsigned obj) {
        for (ddi::GroupType group : {compat::GROUP_VERTICES, compat::GROUP_POINTS}) {
            const std::size_t expected = group == compat::GROUP_POINTS ? info.points() : corners;
            const AttributeType kind = attributeType(static_cast<int>(group));
            if (const ddi::Attribute* n = info.get_group_attribute(group, NORMALS_ATTRIB)) {
                if (n->type() == compat::ATTRIBUTE_NORMAL && n->size() == expected &&
                    (group == compat::GROUP_POINTS || cornersAligned)) {
                    std::vector<glm::vec3> normals;
                    for (std::size_t i = 0; i < n->size(); ++i) {
                        normals.emplace_back(n->normal(i).x, n->normal(i).y, n->normal(i).z);
                    }
                    builder.setNormalsAttribute(kind, normals);
                } else {
                    problem(str(boost::format("Object %1% has normals that do not fit it; they are ignored.") % obj));
                }
            }
            if (const ddi::Attribute* t = info.get_group_attribute(group, UVS_ATTRIB)) {
                if (t->type() == compat::ATTRIBUTE_VECTOR && t->size() == expected &&
                    (group == compat::GROUP_POINTS || cornersAligned)) {
                    std::vector<glm::vec2> uvs;
                    for (std::size_t i = 0; i < t->size(); ++i) {
                        // Only x and y of the stored four-component vector are read.
                        uvs.emplace_back(t->vector4(i).x, t->vector4(i).y);
                    }
                    builder.setUvsAttribute(kind, uvs);
                } else {
                    problem(str(boost::format("Object %1% has UVs that do not fit it; they are ignored.") % obj));
                }
            }
        }
    }

private:
    std::vector<std::string>* m_problems;
};

}  // namespace

// Any kind other than point or vertex based maps to no group.
int attributeType(AttributeType kind) {
    switch (kind) {
        case POINT_BASED:
            return compat::GROUP_POINTS;
        case VERTEX_BASED:
            return compat::GROUP_VERTICES;
        default:
            return compat::GROUP_NONE;
    }
}

// The reverse mapping; any other group is reported as not present.
AttributeType attributeType(int group) {
    switch (group) {
        case compat::GROUP_POINTS:
            return POINT_BASED;
        case compat::GROUP_VERTICES:
            return VERTEX_BASED;
        default:
            return NOT_PRESENTED;
    }
}

// Counts the root and every descendant: a root with two leaf children gives 3.
std::size_t calcNodesCount(const GeoNode& root) {
    std::size_t count = 1;
    for (std::size_t c = 0; c < root.childrenCount(); ++c) {
        count += calcNodesCount(root.child(c));
    }
    return count;
}

void writeRiggedGeo(ddi::GeometryList& list, const RiggedGeo& rigged, const Geo& geo) {
    // Clears the list and writes the mesh objects first, so list object i is mesh i, which
    // appendAttributes and the rewrite functions assume; bones and then the node tree follow.
    list.delete_objects();
    appendPointsAndFaces(list, geo);
    appendAttributes(list, geo);
    appendBonesInformation(list, rigged);
    appendNodesTree(list, rigged.getNodesTree());
}

void writeGeo(ddi::GeometryList& list, const Geo& geo, unsigned mask) {
    // Rebuilding primitives clears the list and adds the point and attribute bits, since fresh
    // objects need both; a mask with only the points bit moves positions on the existing layout.
    if (mask & compat::REBUILD_PRIMITIVES) {
        list.delete_objects();
        appendPointsAndFaces(list, geo);
        mask |= compat::REBUILD_POINTS | compat::REBUILD_ATTRIBUTES;
    }
    if (mask & compat::REBUILD_POINTS) {
        rewritePoints(geo, list);
    }
    if (mask & compat::REBUILD_ATTRIBUTES) {
        appendAttributes(list, geo);
    }
}

void appendPointsAndFaces(ddi::GeometryList& list, const Geo& geo) {
    for (auto mesh = geo.mBegin(); mesh != geo.mEnd(); ++mesh) {
        // Objects are numbered from the current count, so meshes are appended after any objects
        // already in the list.
        const unsigned obj = list.objects();
        list.add_object(obj);
        auto* points = list.writable_points(obj);
        points->resize(mesh->pointsCount());
        for (std::size_t i = 0; i < mesh->pointsCount(); ++i) {
            auto& q = (*points)[i];
            q.x = mesh->point(i).x;
            q.y = mesh->point(i).y;
            q.z = mesh->point(i).z;
        }
        for (std::size_t f = 0; f < mesh->facesCount(); ++f) {
            const auto face = mesh->face(f);
            auto polygon = std::make_unique<ddi::Polygon>(static_cast<unsigned>(face.size()), true);
            unsigned k = 0;
            for (std::uint32_t idx : face) {
                polygon->vertex(k++) = idx;
            }
            // Ownership of each polygon passes to the list through release.
            list.add_primitive(obj, polygon.release());
        }
    }
}

void appendAttributes(ddi::GeometryList& list, const Geo& geo) {
    // Pairs mesh i with object i and stops at whichever count is smaller; each attribute is
    // written at the group the mesh declares and sized to the mesh's own count.
    for (std::size_t i = 0; i < geo.meshesCount() && i < list.objects(); ++i) {
        const Mesh& mesh = geo.mesh(i);
        const unsigned obj = static_cast<unsigned>(i);
        if (mesh.normalsAttribute() != NOT_PRESENTED) {
            ddi::Attribute* n = list.writable_attribute(obj, groupOf(mesh.normalsAttribute()), NORMALS_ATTRIB,
                                                        compat::ATTRIBUTE_NORMAL);
            n->resize(mesh.normalsCount());
            for (std::size_t j = 0; j < mesh.normalsCount(); ++j) {
                auto& v = n->normal(j);
                v.x = mesh.normal(j).x;
                v.y = mesh.normal(j).y;
                v.z = mesh.normal(j).z;
            }
        }
        if (mesh.uvsAttribute() != NOT_PRESENTED) {
            ddi::Attribute* t =
                list.writable_attribute(obj, groupOf(mesh.uvsAttribute()), UVS_ATTRIB, compat::ATTRIBUTE_VECTOR);
            t->resize(mesh.uvsCount());
            for (std::size_t j = 0; j < mesh.uvsCount(); ++j) {
                // UVs are stored as four components with z 0 and w 1.
                t->vector4(j) = compat::AttributeVector{mesh.uv(j).x, mesh.uv(j).y, 0.0f, 1.0f};
            }
        }
    }
}

void appendBonesInformation(ddi::GeometryList& list, const RiggedGeo& rigged) {
    // Bone objects hold no points. Bone b takes its local transform from index b of
    // localTransforms, which must hold at least as many entries as there are bones.
    const auto& bones = rigged.getBones();
    for (std::size_t b = 0; b < bones.size(); ++b) {
        const unsigned obj = list.objects();
        list.add_object(obj);
        list.writable_points(obj)->clear();
        writableAttribute(list, obj, BONE_NAME_ATTRIB, compat::ATTRIBUTE_STRING, 1)->stdstring(0) = bones[b].name;
        writableAttribute(list, obj, LOCAL_TRANSFORM_ATTRIB, compat::ATTRIBUTE_MATRIX, 1)->matrix4(0) =
            toHost(rigged.localTransforms()[b]);
        writeBoneOffsets(list, obj, bones[b].offsets);
        writeBoneWeights(list, obj, bones[b].weights);
    }
}

void appendNodesTree(ddi::GeometryList& list, const GeoNode& root) {
    // Exactly one tree object is appended, even for a lone root. The count is taken first, so the
    // three attributes are sized once and writeNode fills every index from 0 to n - 1.
    const unsigned obj = list.objects();
    list.add_object(obj);
    list.writable_points(obj)->clear();
    const std::size_t n = calcNodesCount(root);
    ddi::Attribute* names = writableAttribute(list, obj, NODE_NAMES_ATTRIB, compat::ATTRIBUTE_STRING, n);
    ddi::Attribute* transforms = writableAttribute(list, obj, NODE_TRANSFORMS_ATTRIB, compat::ATTRIBUTE_MATRIX, n);
    ddi::Attribute* parents = writableAttribute(list, obj, NODE_PARENTS_ATTRIB, compat::ATTRIBUTE_INT, n);
    std::size_t index = 0;
    writeNode(root, index, -1, *names, *transforms, *parents);
}

void rewritePoints(const Geo& geo, ddi::GeometryList& list) {
    for (std::size_t i = 0; i < geo.meshesCount() && i < list.objects(); ++i) {
        const Mesh& mesh = geo.mesh(i);
        // Only positions change. An object with fewer points than its mesh is skipped whole, so no
        // write goes past the existing point array; extra points in the object keep their old
        // values.
        if (list.object(static_cast<unsigned>(i)).points() < mesh.pointsCount()) {
            continue;
        }
        auto& points = *list.writable_points(static_cast<unsigned>(i));
        for (std::size_t j = 0; j < mesh.pointsCount(); ++j) {
            points[j].x = mesh.point(j).x;
            points[j].y = mesh.point(j).y;
            points[j].z = mesh.point(j).z;
        }
    }
}

namespace {

// The object's existing per-point attribute, when it has room for every value of the mesh; the
// host's writable call would resize or retype it, so the sizes are checked on the read side first.
ddi::Attribute* existingPointAttribute(ddi::GeometryList& list, unsigned obj, const char* name, ddi::AttribType type,
                                       std::size_t needed) {
    const ddi::Attribute* current = list.object(obj).get_group_attribute(compat::GROUP_POINTS, name);
    if (!current || current->type() != type || current->size() < needed || list.object(obj).points() < needed) {
        return nullptr;
    }
    return list.writable_attribute(obj, compat::GROUP_POINTS, name, type);
}

}  // namespace

// Only meshes with point-based normals are updated, and only into an existing attribute that fits;
// vertex-based normals and attributes that do not fit are left as they are.
void rewritePBNormals(const Geo& geo, ddi::GeometryList& list) {
    for (std::size_t i = 0; i < geo.meshesCount() && i < list.objects(); ++i) {
        const Mesh& mesh = geo.mesh(i);
        if (mesh.normalsAttribute() != POINT_BASED) {
            continue;
        }
        ddi::Attribute* n = existingPointAttribute(list, static_cast<unsigned>(i), NORMALS_ATTRIB,
                                                   compat::ATTRIBUTE_NORMAL, mesh.normalsCount());
        for (std::size_t j = 0; n && j < mesh.normalsCount(); ++j) {
            n->normal(j).x = mesh.normal(j).x;
            n->normal(j).y = mesh.normal(j).y;
            n->normal(j).z = mesh.normal(j).z;
        }
    }
}

// Same rules as the normals: point-based UVs only, written into an existing attribute that fits.
void rewritePBUvs(const Geo& geo, ddi::GeometryList& list) {
    for (std::size_t i = 0; i < geo.meshesCount() && i < list.objects(); ++i) {
        const Mesh& mesh = geo.mesh(i);
        if (mesh.uvsAttribute() != POINT_BASED) {
            continue;
        }
        ddi::Attribute* t = existingPointAttribute(list, static_cast<unsigned>(i), UVS_ATTRIB, compat::ATTRIBUTE_VECTOR,
                                                   mesh.uvsCount());
        for (std::size_t j = 0; t && j < mesh.uvsCount(); ++j) {
            t->vector4(j) = compat::AttributeVector{mesh.uv(j).x, mesh.uv(j).y, 0.0f, 1.0f};
        }
    }
}

void rewriteGlobalTransforms(const glm::mat4& m, ddi::GeometryList& list) {
    const ddi::Matrix4 host = toHost(m);
    // Every object, bone and tree objects included, gets the same matrix.
    for (unsigned i = 0; i < list.objects(); ++i) {
        list.object(i).matrix = host;
    }
}

// Mesh objects are read in list order, so mesh i of the result is the i-th mesh object, not list
// object i when bone or tree objects come between. With several valid tree objects the last one
// wins; with none the tree is a single unnamed root with the identity transform.
void parseGeometryList(const ddi::GeometryList& list, bool splitFaces, RiggedGeo& out, glm::mat4& globalTransform,
                       std::vector<std::string>* problems) {
    Reader reader(problems);
    Geo geo;
    std::vector<Bone> bones;
    std::vector<glm::mat4> localTransforms;
    std::vector<ddi::Matrix4> meshMatrices;
    GeoNode tree(std::string(), glm::mat4(1.0f));
    for (unsigned obj = 0; obj < list.objects(); ++obj) {
        const ddi::GeoInfo& info = list.object(obj);
        if (info.get_attribute(BONE_NAME_ATTRIB)) {
            if (auto bone = reader.parseBoneInfo(info, obj)) {
                bones.push_back(std::move(bone->first));
                localTransforms.push_back(bone->second);
            }
        } else if (info.get_attribute(NODE_NAMES_ATTRIB)) {
            if (auto parsed = reader.parseNodesTree(info, obj)) {
                tree = *parsed;
            }
        } else {
            MeshBuilder builder;
            reader.parsePointsList(info, builder);
            // Faces are read after the points they index and before the attributes, since their
            // result tells whether per-corner attributes still line up.
            const bool aligned = reader.parseFaceList(info, builder, obj);
            reader.parseAttributes(info, builder, info.vertices(), aligned, obj);
            geo.addMesh(builder.mesh());
            // Each mesh keeps its object's matrix for the transform step below.
            meshMatrices.push_back(info.matrix);
        }
    }
    // Weights may name meshes and points only once every mesh object has been read.
    for (std::size_t b = 0; b < bones.size();) {
        Bone& bone = bones[b];
        bool fits = true;
        for (std::size_t m = 0; m < bone.weights.size() && fits; ++m) {
            for (const auto& pair : bone.weights[m]) {
                fits = fits && m < geo.meshesCount() && pair.first < geo.mesh(m).pointsCount();
            }
        }
        if (!fits) {
            reader.problem(
                str(boost::format("Bone \"%1%\" weighs points outside its meshes and is ignored.") % bone.name));
            // Bones and local transforms are erased at the same index so they stay paired; b is
            // not advanced, because the next bone now sits at b.
            bones.erase(bones.begin() + static_cast<std::ptrdiff_t>(b));
            localTransforms.erase(localTransforms.begin() + static_cast<std::ptrdiff_t>(b));
            continue;
        }
        // Offsets for meshes the list does not hold carry no weights; they are kept, the lists not.
        if (bone.weights.size() > geo.meshesCount()) {
            bone.weights.resize(geo.meshesCount());
        }
        ++b;
    }
    if (splitFaces) {
        geo = detail::transformNonConvexFaces(geo);
    }
    // When all mesh objects have the same matrix, element by element, it becomes the global
    // transform and the meshes stay in their local space; otherwise each mesh is moved by its own
    // matrix and globalTransform is left untouched. With no meshes the global transform is the
    // identity.
    bool same = true;
    for (std::size_t i = 1; i < meshMatrices.size() && same; ++i) {
        same = sameMatrix(meshMatrices[i], meshMatrices[i - 1]);
    }
    if (same) {
        globalTransform = meshMatrices.empty() ? glm::mat4(1.0f) : toGlm(meshMatrices.front());
    } else {
        for (std::size_t i = 0; i < geo.meshesCount(); ++i) {
            transformInPlace(geo.mesh(i), toGlm(meshMatrices[i]));
        }
    }
    // If the constructor throws, the result is built again without bones or local transforms,
    // keeping the meshes and node tree, and the reason goes to the problem list.
    try {
        out = RiggedGeo(geo, bones, tree, localTransforms, true);
    } catch (const std::exception& e) {
        reader.problem(std::string("The skeleton could not be read and is ignored: ") + e.what());
        out = RiggedGeo(std::move(geo), {}, tree, {}, true);
    }
}

}  // namespace rg
