/*
 * Writes JSON text in one fixed layout and reads it back with a nesting limit. There are two ways
 * to write: dump_json walks a finished tree through dump_value, while JsonWriter streams values as
 * they come. Both use the same helpers for strings, reals and indentation, so a change to a helper
 * alters both outputs alike. JsonWriter depends on call order: a key comes before its value inside
 * an object, and each begin call needs its matching end. For reading, parse_json scans the raw
 * text for depth before the library parses it.
 */
#include "core/json_format.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace casemire {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Takes one 16-bit unit; a code point above 0xFFFF has to be split by the caller.
void append_u_escape(std::string &out, unsigned unit)
{
    char buf[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF],
                   HEX[unit & 0xF]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns
// 0xFFFD and skips one byte when the sequence is malformed.
unsigned decode_utf8(std::string_view s, size_t &i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    unsigned cp = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms, which is why the
    // range check at the end has no case for two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Skipping just the lead byte lets the byte that broke the sequence be read afresh: E2
            // 41 42 gives U+FFFD followed by "AB".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
        || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

void append_string(std::string &out, std::string_view s)
{
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            // Copy the longest run of plain ASCII in one go.
            size_t j = i + 1;
            while (j < s.size()) {
                const auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\')
                    break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: append_u_escape(out, c); break;
            }
            ++i;
            continue;
        }
        const unsigned cp = decode_utf8(s, i);
        if (cp >= 0x10000) {
            // Splits the remaining 20 bits into two halves of 10: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            const unsigned v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out.push_back('"');
}

void append_newline_indent(std::string &out, int indent, int depth)
{
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * depth, ' ');
}

// Recurses once per nesting level. `depth` is the level of `v` itself: members are indented one
// step further and the closing bracket returns to `depth`. The caller has already placed the text
// before the value.
void dump_value(std::string &out, const Json &v, int indent, int depth)
{
    switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out.append(buf, r.ptr);
        break;
    }
    case Json::value_t::number_unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        out.append(buf, r.ptr);
        break;
    }
    case Json::value_t::number_float:
        append_real(out, v.get<double>());
        break;
    case Json::value_t::string:
        append_string(out, v.get_ref<const std::string &>());
        break;
    case Json::value_t::binary:
        out += "null";
        break;
    case Json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto &item : v) {
            if (!first)
                out.push_back(',');
            first = false;
            append_newline_indent(out, indent, depth + 1);
            dump_value(out, item, indent, depth + 1);
        }
        append_newline_indent(out, indent, depth);
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out.push_back(',');
            first = false;
            append_newline_indent(out, indent, depth + 1);
            append_string(out, it.key());
            out += ": ";
            dump_value(out, it.value(), indent, depth + 1);
        }
        append_newline_indent(out, indent, depth);
        out.push_back('}');
        break;
    }
    }
}

// Cheap scan over the raw text that refuses documents nested deeper than the limit before the
// parser and our recursive walks see them.
void check_depth(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Stepping over the escaped character keeps \" from ending the string early, which
            // would make brackets inside it count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With the limit at 512, the 512th open bracket passes and the 513th throws.
            if (++depth > MAX_JSON_DEPTH)
                throw JsonError("JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH)
                                + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

void append_real(std::string &out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string_view mant = sci.substr(0, e_pos);
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so only the plus is stepped over: "1.5e+03"
    // yields 3.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exp10);
    char digits[32];
    size_t nd = 0;
    for (char c : mant)
        if (c != '.')
            digits[nd++] = c;
    // Python's repr: value = 0.DIGITS x 10^decpt; exponent form when decpt <= -4 or decpt > 16.
    const int decpt = exp10 + 1;
    if (negative)
        out.push_back('-');
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        // The exponent belongs to a form with one digit before the point, hence one less than
        // decpt. It is padded to two digits: 0.00001 has decpt -4, so e is -5 and the text
        // "1e-05".
        const int e = decpt - 1;
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        const int ae = e < 0 ? -e : e;
        if (ae < 10)
            out.push_back('0');
        out += std::to_string(ae);
    } else if (decpt <= 0) {
        // 0.00125 has digits 125 and decpt -2, so two zeros go between the point and the digits.
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (static_cast<size_t>(decpt) < nd) {
        // 1234.5 has digits 12345 and decpt 4, so the point falls after the fourth digit.
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, nd - static_cast<size_t>(decpt));
    } else {
        // 1500 has digits 15 and decpt 4: two zeros fill up the whole part, and ".0" keeps it
        // recognisable as a real.
        out.append(digits, nd);
        out.append(static_cast<size_t>(decpt) - nd, '0');
        out += ".0";
    }
}

// Writes whatever must stand between the previous output and the next item. Directly after a key,
// or at the top level, that is nothing; inside a container it is a comma, unless the item is the
// first, and then a new indented line. Each item must pass through here exactly once, as the call
// also updates the flags.
void JsonWriter::before_value()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty())
        return;
    if (!first_.back())
        out_.push_back(',');
    first_.back() = false;
    append_newline_indent(out_, indent_, static_cast<int>(first_.size()));
}

void JsonWriter::open(char bracket)
{
    // The separator belongs to the enclosing container, so it is written before the new level is
    // pushed.
    before_value();
    out_.push_back(bracket);
    first_.push_back(true);
}

void JsonWriter::close(char bracket)
{
    // Needs an open container, as back() on an empty vector is undefined. Popping before indenting
    // puts the bracket at the parent's level, and an empty container stays on one line as "[]" or
    // "{}".
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty)
        append_newline_indent(out_, indent_, static_cast<int>(first_.size()));
    out_.push_back(bracket);
}

void JsonWriter::key(std::string_view k)
{
    before_value();
    append_string(out_, k);
    out_ += ": ";
    // Makes the next before_value return at once, so the value follows its key on the same line
    // without a comma.
    after_key_ = true;
}

void JsonWriter::value(const Json &v)
{
    before_value();
    // Starting at the current depth lets a finished tree sit inside the streamed document with
    // matching indentation.
    dump_value(out_, v, indent_, static_cast<int>(first_.size()));
}

void JsonWriter::value(std::string_view v)
{
    before_value();
    append_string(out_, v);
}

void JsonWriter::value(double v)
{
    before_value();
    append_real(out_, v);
}

void JsonWriter::value(std::int64_t v)
{
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void JsonWriter::value(bool v)
{
    before_value();
    out_ += v ? "true" : "false";
}

std::string dump_json(const Json &value, int indent)
{
    std::string out;
    out.reserve(4096);
    dump_value(out, value, indent, 0);
    return out;
}

Json parse_json(std::string_view text)
{
    // Has to run before the parse, so that too deep a document is refused before a tree is built
    // from it.
    check_depth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception &e) {
        // Turns the library's exception into JsonError, so callers can handle syntax and depth
        // errors alike.
        throw JsonError(e.what());
    }
}

std::string read_text_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        throw JsonError("cannot open '" + path + "': " + std::strerror(errno));
    std::string data;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; the stream's error flag tells
    // them apart and must be read before fclose.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
        throw JsonError("cannot read '" + path + "'");
    return data;
}

} // namespace casemire
