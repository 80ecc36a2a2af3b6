#pragma once

#include <cstddef>
#include <string>

namespace mw {

// Deciphers a modifier payload (Blowfish, CBC, PKCS #5 padding). Throws mw::HModelException when the
// cipher text is not a whole number of blocks or its padding is invalid.
std::string decryptModel(const std::string& cipherText);

// Decompresses a headerless zfp stream (fixed accuracy) into nx * ny floats (4 * nx * ny bytes), nx
// the fast dimension. Throws mw::HModelException when zfp fails or would read past the stream.
std::string decompress(const std::string& stream, std::size_t nx, std::size_t ny);

}  // namespace mw
