/*
 * Defines how a geometry object stores its attributes. AttribType lists the value types and
 * GroupType lists the element groups an attribute attaches to. Attribute holds one vector per
 * value type, but only the vector matching its type is sized by size() and resize(). AttribContext
 * pairs a name, a group and a type with a pointer to the Attribute they describe.
 */
#pragma once

#include <string>
#include <vector>

#include "DDImage/Matrix4.h"
#include "DDImage/Vector3.h"

namespace DD {
namespace Image {

// Attribute types and the groups they attach to.
enum AttribType {
    FLOAT_ATTRIB = 0,
    VECTOR4_ATTRIB = 3,
    NORMAL_ATTRIB = 4,
    INT_ATTRIB = 5,
    STD_STRING_ATTRIB = 7,
    MATRIX4_ATTRIB = 10
};
// Group_Last is one past the highest real group, so loops over groups 0 to 5 use it as their
// bound.
enum GroupType {
    Group_None = -1,
    Group_Primitives = 0,
    Group_Vertices = 1,
    Group_Points = 2,
    Group_Object = 3,
    Group_Matrix = 4,
    Group_Attributes = 5,
    Group_Last = 6
};

struct Vector4 {
    float x = 0, y = 0, z = 0, w = 0;
    bool operator==(const Vector4& o) const { return x == o.x && y == o.y && z == o.z && w == o.w; }
};

// A named, typed array of values, one per element of its group.
class Attribute {
public:
    Attribute(std::string name, AttribType type) : m_name(std::move(name)), m_type(type) {}

    const std::string& name() const { return m_name; }
    AttribType type() const { return m_type; }
    std::size_t size() const;
    void resize(std::size_t n);

    // Every accessor reaches its vector through at(). Reading past size(), or through an accessor
    // of another type whose vector was never resized, throws std::out_of_range.
    float& flt(std::size_t i) { return m_floats.at(i); }
    float flt(std::size_t i) const { return m_floats.at(i); }
    Vector4& vector4(std::size_t i) { return m_vector4s.at(i); }
    const Vector4& vector4(std::size_t i) const { return m_vector4s.at(i); }
    Vector3& normal(std::size_t i) { return m_normals.at(i); }
    const Vector3& normal(std::size_t i) const { return m_normals.at(i); }
    int& integer(std::size_t i) { return m_ints.at(i); }
    int integer(std::size_t i) const { return m_ints.at(i); }
    std::string& stdstring(std::size_t i) { return m_strings.at(i); }
    const std::string& stdstring(std::size_t i) const { return m_strings.at(i); }
    Matrix4& matrix4(std::size_t i) { return m_matrices.at(i); }
    const Matrix4& matrix4(std::size_t i) const { return m_matrices.at(i); }

    bool operator==(const Attribute& o) const;

private:
    std::string m_name;
    AttribType m_type;
    std::vector<float> m_floats;
    std::vector<Vector4> m_vector4s;
    std::vector<Vector3> m_normals;
    std::vector<int> m_ints;
    std::vector<std::string> m_strings;
    std::vector<Matrix4> m_matrices;
};

// Where a writable attribute lives.
struct AttribContext {
    std::string name;
    GroupType group = Group_None;
    AttribType type = FLOAT_ATTRIB;
    // Stays null until it is set to an Attribute held elsewhere.
    Attribute* attribute = nullptr;
};

}  // namespace Image
}  // namespace DD
