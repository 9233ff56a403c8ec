/*
 * Makes random identifiers and UTC timestamps as text; the two functions share no state.
 */
#include "core/identity.h"

#include <array>
#include <chrono>
#include <random>

#include <date/date.h>

namespace casemire {

std::string new_uuid()
{
    // One generator per thread, seeded on that thread's first call, so no lock is needed.
    static thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < b.size(); i += 8) {
        const auto v = rng();
        for (size_t k = 0; k < 8; ++k)
            b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give digit groups of 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0xF]);
    }
    return s;
}

std::string utc_now_iso()
{
    // Rounding down to whole microseconds makes %T print exactly six decimals, which the
    // seven-character suffix test below relies on.
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::string s = date::format("%FT%T", now);
    if (s.size() > 7 && s.compare(s.size() - 7, 7, ".000000") == 0)
        s.resize(s.size() - 7);
    s.push_back('Z');
    return s;
}

} // namespace casemire
