#pragma once

// Text archives of the core API's stores, as saved inside users' scripts:
//
//   22 serialization::archive 10 <tokens...>\n
//
// Tokens are separated by one space. Each archived class type gets its class information (tracking
// flag 0, class version) once, before its first object in the archive. A collection is its count, the
// class version of its elements, then the elements; a map's element is its key, then its value. Floats
// are written as %.8g. Plain numbers and sets of plain numbers carry no class information.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "utils/base_exception.h"

namespace zp::detail {

// The archive's own error: malformed or truncated text, an unsupported header, a failing stream.
class ArchiveException : public utils::BaseException {
public:
    using utils::BaseException::BaseException;
};

// The newest archive library version whose texts the reader understands, and the one the writer puts
// in the header.
constexpr unsigned ARCHIVE_LIBRARY_VERSION = 10;

class TextIArchive;
class TextOArchive;

// Class version written for a type: its CLASS_VERSION member where it has one, else 0. Readers get the
// archived version and decide what they accept.
template <class T, class Enable = void>
struct ClassVersion : std::integral_constant<unsigned, 0> {};
template <class T>
struct ClassVersion<T, std::void_t<decltype(T::CLASS_VERSION)>> : std::integral_constant<unsigned, T::CLASS_VERSION> {};

// How a class type is written and read: by its members save(TextOArchive&) const and
// load(TextIArchive&, unsigned classVersion), or by a specialisation with the same static pair.
template <class T, class Enable = void>
struct Serializer {
    static void save(TextOArchive& ar, const T& value) { value.save(ar); }
    static void load(TextIArchive& ar, T& value, unsigned classVersion) { value.load(ar, classVersion); }
};

template <class T>
struct HasClassInfo : std::bool_constant<!std::is_arithmetic_v<T>> {};
template <class T>
struct HasClassInfo<std::set<T>> : std::bool_constant<!std::is_arithmetic_v<T>> {};

class TextOArchive {
public:
    // Writes the header.
    explicit TextOArchive(std::ostream& out);
    TextOArchive(const TextOArchive&) = delete;
    TextOArchive& operator=(const TextOArchive&) = delete;

    // Ends the text with its line feed; throws ArchiveException when the stream has failed.
    void close();

    void writeInt(long long value);
    void writeUnsigned(unsigned long long value);
    void writeBool(bool value) { writeUnsigned(value ? 1 : 0); }
    void writeFloat(float value);
    // As %.17g: a double reads back exactly.
    void writeDouble(double value);
    // Its length, one space, then its characters unchanged.
    void writeString(const std::string& value);

    template <class T>
    void saveClassInfo() {
        if (m_described.insert(std::type_index(typeid(T))).second) {
            writeUnsigned(0);
            writeUnsigned(ClassVersion<T>::value);
        }
    }

    template <class T>
    void save(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            writeBool(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            static_assert(std::is_same_v<T, float>, "archives hold single-precision floats only");
            writeFloat(value);
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            writeInt(value);
        } else if constexpr (std::is_integral_v<T>) {
            writeUnsigned(value);
        } else {
            if constexpr (HasClassInfo<T>::value) {
                saveClassInfo<T>();
            }
            Serializer<T>::save(*this, value);
        }
    }

    // A collection's count and the class version of its elements.
    void saveCollectionSize(std::size_t count, unsigned itemVersion) {
        writeUnsigned(count);
        writeUnsigned(itemVersion);
    }

private:
    void writeToken(const char* text, std::size_t size);

    std::ostream& m_out;
    bool m_firstToken = true;
    std::unordered_set<std::type_index> m_described;
};

class TextIArchive {
public:
    // Reads and checks the header; throws ArchiveException when it is not an archive this reader knows.
    explicit TextIArchive(std::istream& in);
    TextIArchive(const TextIArchive&) = delete;
    TextIArchive& operator=(const TextIArchive&) = delete;

    unsigned libraryVersion() const { return m_libraryVersion; }

    // Each reads one white-space separated token, which must be wholly the expected number.
    long long readInt(long long min, long long max);
    unsigned long long readUnsigned(unsigned long long max);
    bool readBool();
    float readFloat();
    double readDouble();
    std::string readString();

    // Reads the type's class information before its first object and returns the archived version.
    template <class T>
    unsigned loadClassInfo() {
        const auto key = std::type_index(typeid(T));
        auto known = m_versions.find(key);
        if (known != m_versions.end()) {
            return known->second;
        }
        const unsigned version = readClassInfo();
        m_versions.emplace(key, version);
        return version;
    }

    template <class T>
    void load(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            value = readBool();
        } else if constexpr (std::is_floating_point_v<T>) {
            static_assert(std::is_same_v<T, float>, "archives hold single-precision floats only");
            value = readFloat();
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            value = static_cast<T>(readInt(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        } else if constexpr (std::is_integral_v<T>) {
            value = static_cast<T>(readUnsigned(std::numeric_limits<T>::max()));
        } else {
            unsigned version = 0;
            if constexpr (HasClassInfo<T>::value) {
                version = loadClassInfo<T>();
            }
            Serializer<T>::load(*this, value, version);
        }
    }

    // The element count of a collection; its item version, present from library version 4 on, is
    // read and ignored.
    std::size_t loadCollectionSize();

private:
    const std::string& nextToken(const char* expected);
    unsigned readClassInfo();

    std::istream& m_in;
    std::string m_token;
    unsigned m_libraryVersion = 0;
    std::unordered_map<std::type_index, unsigned> m_versions;
};

// Standard and value types.

template <class T>
struct Serializer<std::vector<T>> {
    static void save(TextOArchive& ar, const std::vector<T>& items) {
        ar.saveCollectionSize(items.size(), ClassVersion<T>::value);
        for (const T& item : items) {
            ar.save(item);
        }
    }
    // The count is not trusted for a reservation: a damaged count only makes the read fail at the
    // end of the text.
    static void load(TextIArchive& ar, std::vector<T>& items, unsigned) {
        items.clear();
        const std::size_t count = ar.loadCollectionSize();
        for (std::size_t i = 0; i < count; ++i) {
            T item{};
            ar.load(item);
            items.push_back(std::move(item));
        }
    }
};

template <class T>
struct Serializer<std::set<T>> {
    static void save(TextOArchive& ar, const std::set<T>& items) {
        ar.saveCollectionSize(items.size(), ClassVersion<T>::value);
        for (const T& item : items) {
            ar.save(item);
        }
    }
    static void load(TextIArchive& ar, std::set<T>& items, unsigned) {
        items.clear();
        const std::size_t count = ar.loadCollectionSize();
        for (std::size_t i = 0; i < count; ++i) {
            T item{};
            ar.load(item);
            items.insert(std::move(item));
        }
    }
};

// Entries are read whole and inserted one by one, so a failed read leaves the entries read in full;
// a key that comes again keeps its first value.
template <class K, class V>
struct Serializer<std::map<K, V>> {
    using Entry = std::pair<K, V>;

    static void save(TextOArchive& ar, const std::map<K, V>& items) {
        ar.saveCollectionSize(items.size(), ClassVersion<Entry>::value);
        for (const auto& item : items) {
            ar.saveClassInfo<Entry>();
            ar.save(item.first);
            ar.save(item.second);
        }
    }
    static void load(TextIArchive& ar, std::map<K, V>& items, unsigned) {
        items.clear();
        const std::size_t count = ar.loadCollectionSize();
        for (std::size_t i = 0; i < count; ++i) {
            ar.loadClassInfo<Entry>();
            K key{};
            ar.load(key);
            V value{};
            ar.load(value);
            items.emplace(std::move(key), std::move(value));
        }
    }
};

template <class T>
struct Serializer<boost::optional<T>> {
    static void save(TextOArchive& ar, const boost::optional<T>& value) {
        ar.writeBool(value.has_value());
        if (value) {
            ar.save(*value);
        }
    }
    static void load(TextIArchive& ar, boost::optional<T>& value, unsigned) {
        if (!ar.readBool()) {
            value = boost::none;
            return;
        }
        T read{};
        ar.load(read);
        value = read;
    }
};

// glm vectors and matrices: their components in order, a matrix column by column.
template <int N, class T, glm::qualifier Q>
struct Serializer<glm::vec<N, T, Q>> {
    static void save(TextOArchive& ar, const glm::vec<N, T, Q>& v) {
        for (int i = 0; i < N; ++i) {
            ar.save(v[i]);
        }
    }
    static void load(TextIArchive& ar, glm::vec<N, T, Q>& v, unsigned) {
        for (int i = 0; i < N; ++i) {
            ar.load(v[i]);
        }
    }
};

template <glm::qualifier Q>
struct Serializer<glm::mat<4, 4, float, Q>> {
    static void save(TextOArchive& ar, const glm::mat<4, 4, float, Q>& m) {
        for (int c = 0; c < 4; ++c) {
            ar.save(m[c]);
        }
    }
    static void load(TextIArchive& ar, glm::mat<4, 4, float, Q>& m, unsigned) {
        for (int c = 0; c < 4; ++c) {
            ar.load(m[c]);
        }
    }
};

}  // namespace zp::detail
