// The checksums of image data: digests as text and the old byte sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

// Writes `digest` into `text` as upper-case hexadecimal, two digits per byte
// in digest order, cut to `capacity` - 1 characters; returns the text.
const std::string& DigestToHex(std::string& text, size_t capacity, const uint8_t* digest, size_t length);

// `sum` plus every byte of `data` taken as 0 to 255, modulo 2^64.
uint64_t AddByteSum(uint64_t sum, const uint8_t* data, size_t length);

}  // namespace tarnwick
