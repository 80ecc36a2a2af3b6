#pragma once

#include <istream>
#include <ostream>

#include "zantrope_cpp/detail/serialization_exception.h"
#include "zantrope_cpp/detail/text_archive.h"

namespace zp::detail {

// Writes the whole archive text of one object: header, the object, the closing line feed. Throws
// ArchiveException when the stream fails.
template <class T>
void serialize(std::ostream& out, const T& object) {
    TextOArchive archive(out);
    archive.save(object);
    archive.close();
}

// Reads one object from an archive text; false when the text cannot be read or holds a refused
// class version. The object keeps whatever its reader had replaced before the failure.
template <class T>
bool deserialize(std::istream& in, T& object) {
    try {
        TextIArchive archive(in);
        archive.load(object);
        return true;
    } catch (const ArchiveException&) {
        return false;
    } catch (const SerializationException&) {
        return false;
    }
}

}  // namespace zp::detail
