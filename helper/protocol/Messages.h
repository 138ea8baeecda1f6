// The messages of the helper's protocol that carry more than a text: typed
// here, read and written by both sides through to_json/from_json, so that
// a field's name and meaning live in one place.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::helper {

// The protocol this build speaks; the window talks only to a helper that
// says the same in its hello.
inline constexpr int ProtocolVersion = 2;

struct Hello {
    int version = 0;
};

// Where a drive of a run stands, as data: the window renders it and never
// reads it out of a status text.
enum class DrivePhase { Waiting, Writing, Verifying, Extending, Reformatting, Done, Failed, Aborted };

struct DriveProgress {
    DrivePhase phase = DrivePhase::Waiting;
    uint64_t imageBytes = 0;  // of the image, read or written so far
    uint64_t imageSize = 0;   // the image's size (0 while it is not known)
    uint64_t driveBytes = 0;  // of the drive, read or written so far
    bool verifyAfter = false; // a verification pass follows the copy
};

void to_json(nlohmann::json& out, const Hello& hello);
void from_json(const nlohmann::json& in, Hello& hello);
void to_json(nlohmann::json& out, const DriveProgress& progress);
void from_json(const nlohmann::json& in, DriveProgress& progress);

// A field of a received message, checked: the refusal names the field and
// never quotes what the peer sent. Absent fields keep `value` as it is
// unless `required`.
class FieldReader {
public:
    explicit FieldReader(const nlohmann::json& message) : message_(message) {}
    void Read(const char* key, bool& value, bool required = false);
    void Read(const char* key, std::string& value, bool required = false, size_t longest = 4096);
    void Read(const char* key, uint64_t& value, bool required = false);
    // Empty while every field read was as it should be; else the first
    // fault, naming its field.
    const std::string& Problem() const { return problem_; }

private:
    bool Present(const char* key, bool required);
    void Fault(const char* key, const char* why);
    const nlohmann::json& message_;
    std::string problem_;
};

}  // namespace tarnwick::helper
