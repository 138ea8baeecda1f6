/*
 * Converts the hello and a drive's progress to and from JSON, and reads single fields of a message
 * with checks. The conversions differ in strictness: a bad version becomes 0, while a progress
 * lacking a key throws. FieldReader reports through problem_ instead, and once that is set the
 * later reads do nothing, so a caller can read a row of fields and look at the outcome once.
 */
#include "helper/protocol/Messages.h"

namespace tarnwick::helper {

// The first pair is the fallback in both directions, so Waiting must stay first: a phase missing
// from this table would be sent as "waiting".
NLOHMANN_JSON_SERIALIZE_ENUM(DrivePhase, {
                                             {DrivePhase::Waiting, "waiting"},
                                             {DrivePhase::Writing, "writing"},
                                             {DrivePhase::Verifying, "verifying"},
                                             {DrivePhase::Extending, "extending"},
                                             {DrivePhase::Reformatting, "reformatting"},
                                             {DrivePhase::Done, "done"},
                                             {DrivePhase::Failed, "failed"},
                                             {DrivePhase::Aborted, "aborted"},
                                         })

void to_json(nlohmann::json& out, const Hello& hello) { out = {{"type", "hello"}, {"version", hello.version}}; }

void from_json(const nlohmann::json& in, Hello& hello) {
    // Fetched as JSON, not as an int, because a text there would make the conversion throw. A
    // version of 2 reads as 2; "2", 2.5 or no version at all reads as 0.
    const nlohmann::json version = in.value("version", nlohmann::json());
    hello.version = version.is_number_integer() ? version.get<int>() : 0;
}

void to_json(nlohmann::json& out, const DriveProgress& progress) {
    out = {{"phase", progress.phase},
           {"imageBytes", progress.imageBytes},
           {"imageSize", progress.imageSize},
           {"driveBytes", progress.driveBytes},
           {"verifyAfter", progress.verifyAfter}};
}

void from_json(const nlohmann::json& in, DriveProgress& progress) {
    // An unknown phase name reads as the first value: Waiting.
    progress.phase = in.at("phase").get<DrivePhase>();
    // A missing key throws, and so does a null progress, so the caller must test for null or
    // catch.
    progress.imageBytes = in.at("imageBytes").get<uint64_t>();
    progress.imageSize = in.at("imageSize").get<uint64_t>();
    progress.driveBytes = in.at("driveBytes").get<uint64_t>();
    progress.verifyAfter = in.at("verifyAfter").get<bool>();
}

bool FieldReader::Present(const char* key, bool required) {
    if (!problem_.empty()) return false;
    if (message_.contains(key)) return true;
    // A missing optional field is no fault: the caller's variable keeps the value it had.
    if (required) Fault(key, "is missing");
    return false;
}

void FieldReader::Fault(const char* key, const char* why) {
    // The first fault wins. It names the key and never the value, as in: its field "label" is too
    // long.
    if (problem_.empty()) problem_ = std::string("its field \"") + key + "\" " + why;
}

void FieldReader::Read(const char* key, bool& value, bool required) {
    if (!Present(key, required)) return;
    const nlohmann::json& field = message_.at(key);
    if (!field.is_boolean()) return Fault(key, "is not true or false");
    value = field.get<bool>();
}

void FieldReader::Read(const char* key, std::string& value, bool required, size_t longest) {
    if (!Present(key, required)) return;
    const nlohmann::json& field = message_.at(key);
    if (!field.is_string()) return Fault(key, "is not a text");
    const std::string& text = field.get_ref<const std::string&>();
    // The limit counts bytes, not characters: with a limit of 1, "é" is refused, as it takes two
    // bytes in UTF-8.
    if (text.size() > longest) return Fault(key, "is too long");
    value = text;
}

void FieldReader::Read(const char* key, uint64_t& value, bool required) {
    if (!Present(key, required)) return;
    const nlohmann::json& field = message_.at(key);
    // The parser marks whole numbers from 0 up as unsigned, so -1, 1.0 and numbers beyond 64 bits
    // are refused rather than wrapped or rounded.
    if (!field.is_number_unsigned()) return Fault(key, "is not a whole number");
    value = field.get<uint64_t>();
}

}  // namespace tarnwick::helper
