#include "image/Checksums.h"

namespace tarnwick {

const std::string& DigestToHex(std::string& text, size_t capacity, const uint8_t* digest, size_t length) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    text.clear();
    const size_t room = capacity == 0 ? 0 : capacity - 1;
    for (size_t i = 0; i < length && text.size() < room; ++i) {
        text.push_back(Digits[digest[i] >> 4]);
        if (text.size() < room) text.push_back(Digits[digest[i] & 0x0F]);
    }
    return text;
}

uint64_t AddByteSum(uint64_t sum, const uint8_t* data, size_t length) {
    // Whole chunks of a fixed length into a 32-bit total (4096 * 255 cannot
    // overflow it): a loop the compiler turns into vector adds at -O2,
    // since its trip count is a multiple of any vector width.
    constexpr size_t Chunk = 4096;
    while (length >= Chunk) {
        uint32_t part = 0;
        for (size_t i = 0; i < Chunk; ++i) part += data[i];
        sum += part;
        data += Chunk;
        length -= Chunk;
    }
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

}  // namespace tarnwick
