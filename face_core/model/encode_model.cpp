#include "face_core/model/encode_model.h"

#include <cstdint>
#include <cstring>

namespace mw {

void encodeModel(void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    uint32_t key = detail::SCRAMBLE_SEED;
    for (size_t offset = 0; offset + 4 <= size; offset += 4) {
        // memcpy keeps unaligned buffers legal; the words are taken in the machine's byte order, which
        // is little-endian on every platform the plug-in ships for.
        uint32_t word;
        std::memcpy(&word, bytes + offset, 4);
        word ^= key;
        std::memcpy(bytes + offset, &word, 4);
        key = key * detail::SCRAMBLE_MULTIPLIER + detail::SCRAMBLE_INCREMENT;
    }
}

}  // namespace mw
