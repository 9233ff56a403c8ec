/*
 * Scans HTML once from left to right for runs of exactly 64 hexadecimal digits that stand alone,
 * and sorts them by whether they start before or after the appendix anchor, whose position is
 * found beforehand.
 */
#include "disclosure/citations.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace casemire::disclosure {

namespace {

bool is_hex(char c)
{
    // std::isxdigit is undefined for a negative char, hence the cast.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

} // namespace

CitedTokens cited_tokens(std::string_view html)
{
    CitedTokens tokens;
    // Matches the whole attribute, quotes included, so a link to #appendix-case-log earlier in the
    // page does not move the boundary.
    const std::string anchor = std::string("id=\"") + APPENDIX_ANCHOR + "\"";
    const std::size_t appendix = html.find(anchor);
    std::set<std::string> seen_body;
    std::set<std::string> seen_appendix;
    std::size_t i = 0;
    while (i < html.size()) {
        if (!is_hex(html[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < html.size() && is_hex(html[j]))
            ++j;
        // A whole token: not part of a longer run of letters and digits (base64 of an image).
        const bool bounded_before =
            i == 0 || !std::isalnum(static_cast<unsigned char>(html[i - 1]));
        const bool bounded_after =
            j == html.size() || !std::isalnum(static_cast<unsigned char>(html[j]));
        // A run of 65 digits is dropped whole, not cut to its first 64.
        if (j - i == 64 && bounded_before && bounded_after) {
            std::string token(html.substr(i, 64));
            std::transform(token.begin(), token.end(), token.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const bool in_body = appendix == std::string_view::npos || i < appendix;
            // Separate sets let a hash found on both sides enter both lists.
            auto &seen = in_body ? seen_body : seen_appendix;
            if (seen.insert(token).second)
                (in_body ? tokens.body : tokens.appendix).push_back(token);
        }
        i = j;
    }
    return tokens;
}

} // namespace casemire::disclosure
