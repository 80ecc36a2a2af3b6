#include "face_core/model/model_codec.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <zfp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "face_core/model/detail/model_keys.h"
#include "face_core/model/h_model_exception.h"

namespace mw {

std::string decryptModel(const std::string& cipherText) {
    try {
        CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Decryption decryption(
            detail::MODEL_KEY.data(), detail::MODEL_KEY.size(), detail::MODEL_IV.data());
        std::string plain;
        CryptoPP::StringSource source(
            cipherText, true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(plain),
                                                     CryptoPP::StreamTransformationFilter::PKCS_PADDING));
        return plain;
    } catch (const CryptoPP::Exception& e) {
        // The host catches the loaders' own error; a cipher-library error would escape it.
        throw HModelException(std::string("failed to decipher model file: ") + e.what());
    }
}

std::string decompress(const std::string& stream, std::size_t nx, std::size_t ny) {
    std::string out(4 * nx * ny, '\0');
    if (nx == 0 || ny == 0) {
        return out;
    }
    // zfp reads whole 64-bit words and never checks the end of its buffer: the payload is copied into
    // a zero-padded buffer with room for one more block at its largest, and the read position is
    // checked after every block, so a corrupt stream stops within the padding.
    constexpr std::size_t MAX_BLOCK_BYTES = (ZFP_MAX_BITS + 7) / 8;
    const std::size_t words = (stream.size() + MAX_BLOCK_BYTES) / 8 + 2;
    std::vector<std::uint64_t> padded(words, 0);
    std::memcpy(padded.data(), stream.data(), stream.size());
    const std::uint64_t payloadBits = static_cast<std::uint64_t>(stream.size()) * 8;

    std::unique_ptr<bitstream, decltype(&stream_close)> bits(stream_open(padded.data(), words * 8), &stream_close);
    if (!bits) {
        throw HModelException("failed to decompress model file");
    }
    std::unique_ptr<zfp_stream, decltype(&zfp_stream_close)> zfp(zfp_stream_open(bits.get()), &zfp_stream_close);
    if (!zfp) {
        throw HModelException("failed to decompress model file");
    }
    zfp_stream_set_accuracy(zfp.get(), detail::MODEL_ZFP_TOLERANCE);
    zfp_stream_rewind(zfp.get());

    // The block order of zfp's own serial decompressor: rows of 4x4 blocks, x fastest.
    auto* values = reinterpret_cast<float*>(out.data());
    const auto sy = static_cast<std::ptrdiff_t>(nx);
    for (std::size_t y = 0; y < ny; y += 4) {
        for (std::size_t x = 0; x < nx; x += 4) {
            float* block = values + y * nx + x;
            if (nx - x < 4 || ny - y < 4) {
                zfp_decode_partial_block_strided_float_2(zfp.get(), block, std::min<std::size_t>(nx - x, 4),
                                                         std::min<std::size_t>(ny - y, 4), 1, sy);
            } else {
                zfp_decode_block_strided_float_2(zfp.get(), block, 1, sy);
            }
            if (stream_rtell(bits.get()) > payloadBits) {
                throw HModelException("failed to decompress model file: the stream is longer than its payload");
            }
        }
    }
    return out;
}

}  // namespace mw
