#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vtcore::http {

// Parses a device's JSON answer. A UTF-8 byte-order mark is skipped (some firmware sends one);
// anything else that is not one complete JSON value (HTML error pages, truncated or empty
// answers, UTF-16) throws vtcore::ParseError naming `what` ("the camera list", ...).
nlohmann::json parse_json_answer(std::string_view body, std::string_view what);

} // namespace vtcore::http
