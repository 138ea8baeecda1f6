// What makes two image files one image: the SHA-256 of their bytes, taken
// once when a station starts, so that the same image copied to every station
// of a line is known as one wherever it lies.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::cli {

struct ImageIdentity {
    std::string sha256;  // lower-case hexadecimal
    uint64_t bytes = 0;
    double seconds = 0;  // how long it took
};

// Reads the whole file once (a reader thread filling the next buffer while
// this one is hashed). Empty when done, else why not.
std::string TakeImageIdentity(const std::string& path, ImageIdentity& identity);

}  // namespace tarnwick::cli
