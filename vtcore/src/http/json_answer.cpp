/*
 * Parses a JSON answer and reports failures as a ParseError that names what was being read. A
 * callback watches the nesting depth during the parse and abandons the value once it passes the
 * limit.
 */
#include "vtcore/http/json_answer.h"

#include <string>

#include "vtcore/error.h"

namespace vtcore::http {

nlohmann::json parse_json_answer(std::string_view body, std::string_view what)
{
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);
    // Refused while it is read: the parser itself keeps no stack, but the walks over a value do.
    bool too_deep = false;
    // The flag stays set once raised, so every later event is refused too.
    const auto bounded = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json &) {
        too_deep = too_deep || depth > MAX_JSON_ANSWER_DEPTH;
        return !too_deep;
    };
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value.
    auto parsed = nlohmann::json::parse(body.begin(), body.end(), bounded, false);
    // Tested first, because refusing the value can also leave it discarded, which would read as
    // "not valid JSON".
    if (too_deep)
        throw ParseError("Could not read " + std::string(what) + ": it is nested deeper than " +
                         std::to_string(MAX_JSON_ANSWER_DEPTH) + " levels");
    if (parsed.is_discarded()) {
        const bool looks_html = body.find("<html") != std::string_view::npos ||
                                body.find("<HTML") != std::string_view::npos ||
                                body.find("<!DOCTYPE") != std::string_view::npos;
        throw ParseError("Could not read " + std::string(what) + ": the device's answer is " +
                         (body.empty() ? std::string("empty")
                          : looks_html ? std::string("a web page, not JSON")
                                       : std::string("not valid JSON")));
    }
    return parsed;
}

} // namespace vtcore::http
