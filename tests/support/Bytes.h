// Test data: bytes from a seeded generator, and whether bytes are all one value.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace tarnwick::test {

// `size` bytes from std::mt19937 seeded with `seed`: the same for the same seed.
inline std::vector<unsigned char> RandomBytes(size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

// Whether `bytes` is not empty and every byte is `value`.
inline bool AllBytes(const std::vector<unsigned char>& bytes, unsigned char value) {
    for (unsigned char b : bytes)
        if (b != value) return false;
    return !bytes.empty();
}

}  // namespace tarnwick::test
