/*
 * Reduces free text and UTC times to strings that can serve as file names.
 */
#include "report/file_names.h"

#include <algorithm>
#include <cctype>

namespace casemire::report {

std::string safe_file_name(const std::string &name)
{
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            out.push_back(static_cast<char>(c));
        else if (!out.empty() && out.back() != '_')
            out.push_back('_');
    }
    while (!out.empty() && (out.back() == '_' || out.back() == '.'))
        out.pop_back();
    // Dots can lead even after the replacements: "../x" has become ".._x" and ends as "_x".
    while (!out.empty() && out.front() == '.')
        out.erase(0, 1);
    return out.empty() ? "file" : out;
}

std::string file_time_stamp(const std::string &utc_time)
{
    std::string stamp = utc_time.substr(0, utc_time.find('.'));
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    // Cutting at the dot also removed the 'Z'; a time without a fraction still has its own.
    if (!stamp.empty() && stamp.back() != 'Z')
        stamp.push_back('Z');
    return stamp;
}

} // namespace casemire::report
