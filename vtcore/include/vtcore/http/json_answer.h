#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vtcore::http {

// The deepest nesting a device's answer or a configuration file may have: real ones are a few
// levels deep, and the walks over them recurse.
inline constexpr int MAX_JSON_ANSWER_DEPTH = 128;

// Parses a device's JSON answer (or a configuration file). A UTF-8 byte-order mark is skipped
// (some firmware sends one); anything else that is not one complete JSON value (HTML error pages,
// truncated or empty answers, UTF-16), or that is nested deeper than MAX_JSON_ANSWER_DEPTH,
// throws vtcore::ParseError naming `what` ("the camera list", ...).
nlohmann::json parse_json_answer(std::string_view body, std::string_view what);

} // namespace vtcore::http
