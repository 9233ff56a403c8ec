/*
 * Writes JSON as pure ASCII text and reads it back, keeping strings that are not valid UTF-8 byte
 * for byte. Such strings are written in an escape form: a leading marker, then the text with its
 * bad bytes and percent signs as %XX. dump_json and JsonWriter share the same string and number
 * writers, so both give the same text for the same scalar. On the way in, parse_json checks the
 * nesting depth first, then parses, then turns escaped strings and keys back into their bytes. The
 * file readers bound the size and report failures as JsonError.
 */
#include "core/json_format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace casemire {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string &out, unsigned unit)
{
    char buf[6] = {'\\',
                   'u',
                   HEX[(unit >> 12) & 0xF],
                   HEX[(unit >> 8) & 0xF],
                   HEX[(unit >> 4) & 0xF],
                   HEX[unit & 0xF]};
    out.append(buf, 6);
}

// Above U+10FFFF, so it can't be mistaken for a decoded code point.
constexpr unsigned INVALID_UTF8 = 0xFFFFFFFFu;

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or returns
// INVALID_UTF8 and skips one byte when the sequence is malformed.
unsigned decode_utf8(std::string_view s, size_t &i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    unsigned cp = 0;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // C0 and C1 are left out because they could only start overlong forms, so two-byte sequences
    // need no check of their own further down.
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
        return INVALID_UTF8;
    }
    // The sequence is cut off by the end of the text. Only its first byte is skipped, here as in
    // the other failures, so the bytes after it are decoded on their own.
    if (i + len > s.size()) {
        ++i;
        return INVALID_UTF8;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return INVALID_UTF8;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not valid UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return INVALID_UTF8;
    }
    i += len;
    return cp;
}

bool is_plain_ascii(unsigned char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

void append_code_point(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (is_plain_ascii(static_cast<unsigned char>(cp)))
                out.push_back(static_cast<char>(cp));
            else
                append_u_escape(out, cp);
            break;
        }
        return;
    }
    if (cp >= 0x10000) {
        const unsigned v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
        append_u_escape(out, cp);
    }
}

void append_percent_byte(std::string &out, unsigned char byte)
{
    static constexpr char UPPER[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(UPPER[byte >> 4]);
    out.push_back(UPPER[byte & 0xF]);
}

// The body of an escaped text (without quotes and marker): see RAW_TEXT_MARKER.
void append_escaped_body(std::string &out, std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        // decode_utf8 moves i on, so the start is kept to find the byte that failed.
        const size_t at = i;
        const unsigned cp = decode_utf8(s, i);
        if (cp == INVALID_UTF8)
            append_percent_byte(out, static_cast<unsigned char>(s[at]));
        else if (cp == '%')
            out += "%25";
        else
            append_code_point(out, cp);
    }
}

void append_string(std::string &out, std::string_view s)
{
    const size_t start = out.size();
    out.push_back('"');
    // A text that starts with the marker must be escaped even when it is valid UTF-8, or the
    // reader would take it for an escaped one and strip its first character.
    bool raw = !s.empty() && s.front() == RAW_TEXT_MARKER;
    size_t i = 0;
    while (!raw && i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (is_plain_ascii(c)) {
            // Copy the longest run of plain ASCII in one go.
            size_t j = i + 1;
            while (j < s.size() && is_plain_ascii(static_cast<unsigned char>(s[j])))
                ++j;
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        const unsigned cp = decode_utf8(s, i);
        if (cp == INVALID_UTF8)
            raw = true;
        else
            append_code_point(out, cp);
    }
    if (raw) {
        // Not UTF-8 (or starting like the marker): written again, whole, in the escape form.
        out.resize(start);
        out += "\"\\u0000";
        append_escaped_body(out, s);
    }
    out.push_back('"');
}

void append_newline_indent(std::string &out, int indent, int depth)
{
    if (indent < 0)
        return; // the compact form
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * depth, ' ');
}

// depth is the nesting level of v itself: its items are indented one level deeper and its closing
// bracket returns to depth. A negative indent puts everything on one line.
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
        // The longest 64-bit values take 20 characters. to_chars writes no terminating zero, so
        // the length comes from r.ptr.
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
    // JSON has no form for binary data, so its content is not kept.
    case Json::value_t::binary:
        out += "null";
        break;
    case Json::value_t::array: {
        // An empty array stays "[]" in the indented form too, with no line break between the
        // brackets.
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
            out += indent < 0 ? ":" : ": ";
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
void check_depth(std::string_view text, int max_depth)
{
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside strings don't count. Skipping the character after a backslash keeps an
        // escaped quote from ending the string early.
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes and the third bracket of "[[[" throws. Whether
            // brackets match is left to the parser.
            if (++depth > max_depth)
                throw JsonError("JSON nesting deeper than " + std::to_string(max_depth) +
                                " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_marked(const std::string &text)
{
    return !text.empty() && text.front() == RAW_TEXT_MARKER;
}

// Turns every text in the escape form back into its bytes, keys included. The parser has checked
// the depth, so the recursion is bounded.
void unescape_tree(Json &value)
{
    if (value.is_string()) {
        auto &text = value.get_ref<std::string &>();
        if (is_marked(text))
            text = unescape_raw_text(text);
    } else if (value.is_array()) {
        for (auto &item : value)
            unescape_tree(item);
    } else if (value.is_object()) {
        // Values are decoded in place, but a key can't be changed inside its object, so one marked
        // key means building the object anew.
        bool marked_key = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            marked_key = marked_key || is_marked(it.key());
            unescape_tree(it.value());
        }
        if (marked_key) {
            // If two keys decode to the same bytes, the value met last stays.
            Json rebuilt = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it)
                rebuilt[is_marked(it.key()) ? unescape_raw_text(it.key()) : it.key()] =
                    std::move(it.value());
            value = std::move(rebuilt);
        }
    }
}

} // namespace

void append_real(std::string &out, double value)
{
    // JSON has no NaN or infinity.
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
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), exp10);
    // The shortest form that reads back to the same double has at most 17 digits, so 32 are
    // enough.
    char digits[32];
    size_t nd = 0;
    for (char c : mant)
        if (c != '.')
            digits[nd++] = c;
    // Python's repr: value = 0.DIGITS x 10^decpt; exponent form when decpt <= -4 or decpt > 16.
    const int decpt = exp10 + 1;
    if (negative)
        out.push_back('-');
    // 1e16 has decpt 17 and is written "1e+16"; 0.00001 has decpt -4 and becomes "1e-05". The
    // exponent gets at least two digits.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        const int e = decpt - 1;
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        const int ae = e < 0 ? -e : e;
        if (ae < 10)
            out.push_back('0');
        out += std::to_string(ae);
    } else if (decpt <= 0) {
        // 0.0001 has the single digit 1 and decpt -3, so three zeros go between the point and the
        // digit.
        out += "0.";
        out.append(static_cast<size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (static_cast<size_t>(decpt) < nd) {
        // 12.5 has the digits 125 and decpt 2, so the point falls after the second digit.
        out.append(digits, static_cast<size_t>(decpt));
        out.push_back('.');
        out.append(digits + decpt, nd - static_cast<size_t>(decpt));
    } else {
        // Whole numbers are filled up with zeros and keep ".0", so they read back as floating
        // point: 1500 has the digits 15 and decpt 4 and becomes "1500.0".
        out.append(digits, nd);
        out.append(static_cast<size_t>(decpt) - nd, '0');
        out += ".0";
    }
}

// Writes the comma and line break due before an item. first_ holds one flag per open container,
// true until its first item; the flag on top belongs to the innermost one.
void JsonWriter::before_value()
{
    // The value after a key stays on the key's line, and its comma was already settled when the
    // key was written.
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
    before_value();
    out_.push_back(bracket);
    first_.push_back(true);
}

// Needs an open container. The bracket is not compared with the one that opened it, so the caller
// has to pair them.
void JsonWriter::close(char bracket)
{
    const bool empty = first_.back();
    first_.pop_back();
    // The level is popped first, so the closing bracket lines up with the line that opened the
    // container.
    if (!empty)
        append_newline_indent(out_, indent_, static_cast<int>(first_.size()));
    out_.push_back(bracket);
}

void JsonWriter::key(std::string_view k)
{
    before_value();
    append_string(out_, k);
    out_ += ": ";
    // Makes the next before_value write nothing. A value or container must therefore follow before
    // another key, or the comma between them is lost.
    after_key_ = true;
}

void JsonWriter::value(const Json &v)
{
    before_value();
    // Starting at the writer's current depth makes a whole tree line up with the items written
    // around it.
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

bool is_valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size())
        if (decode_utf8(text, i) == INVALID_UTF8)
            return false;
    return true;
}

std::string escape_raw_text(std::string_view text)
{
    // Valid UTF-8 without a leading marker is returned unchanged, percent signs included; they are
    // escaped only in marked texts.
    if (!(!text.empty() && text.front() == RAW_TEXT_MARKER) && is_valid_utf8(text))
        return std::string(text);
    std::string out(1, RAW_TEXT_MARKER);
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = i;
        const unsigned cp = decode_utf8(text, i);
        if (cp == INVALID_UTF8 || cp == '%')
            append_percent_byte(out, static_cast<unsigned char>(text[at]));
        else
            out.append(text.data() + at, i - at);
    }
    return out;
}

std::string unescape_raw_text(std::string_view text)
{
    if (text.empty() || text.front() != RAW_TEXT_MARKER)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 1; i < text.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it stands. Decoded bytes are
        // not looked at again, so "%2541" gives "%41" and not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A scalar has depth 0, an empty array 1 and [[1]] 2. The walk keeps its own list of pending nodes
// instead of recursing, so a deep value can't exhaust the call stack.
int json_depth(const Json &value)
{
    int deepest = 0;
    std::vector<std::pair<const Json *, int>> pending{{&value, 0}};
    while (!pending.empty()) {
        // Copied out of the list, because pop_back and the additions below would invalidate a
        // reference.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto &child : *node)
            pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

Json parse_json(std::string_view text, int max_depth)
{
    // A caller can lower the limit but not raise it above MAX_JSON_DEPTH. This runs before the
    // parser, so text that is too deep throws before any tree is built.
    check_depth(text, std::min(max_depth, MAX_JSON_DEPTH));
    Json value;
    try {
        value = Json::parse(text.begin(), text.end());
    } catch (const Json::exception &e) {
        // Parser exceptions are turned into JsonError, the same type the depth check throws, so
        // callers need to catch only one.
        throw JsonError(e.what());
    }
    // Only a document that holds a marker can hold an escaped text.
    if (text.find("\\u0000") != std::string_view::npos)
        unescape_tree(value);
    return value;
}

std::string read_text_file(const std::string &path, std::size_t max_bytes)
{
    // Non-blocking, so that a FIFO put in a file's place cannot hang us in open(); then only a
    // regular file is read at all.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw JsonError("cannot open '" + path + "': " + std::strerror(errno));
    // read_open_file leaves the descriptor open and may throw; the destructor closes it on both
    // ways out.
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    return read_open_file(fd, path, max_bytes);
}

// Reads from the descriptor's current position to the end and leaves closing it to the caller.
std::string read_open_file(int fd, const std::string &name, std::size_t max_bytes)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        throw JsonError("cannot read '" + name + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw JsonError("'" + name + "' is not a regular file");
    // Refused before any memory is reserved for it; a file of exactly max_bytes is still read.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        throw JsonError("'" + name + "' is too large (" + std::to_string(st.st_size) +
                        " bytes; at most " + std::to_string(max_bytes) + " are read)");
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw JsonError("cannot read '" + name + "': " + std::strerror(errno));
        if (n == 0)
            break;
        // A file that grows while it is read is held to the same bound.
        if (data.size() + static_cast<size_t>(n) > max_bytes)
            throw JsonError("'" + name + "' is too large (more than " + std::to_string(max_bytes) +
                            " bytes)");
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

Json read_json_file(const std::string &path, std::size_t max_bytes, int max_depth)
{
    // Read outside the try block, so a failed open or read keeps its own message and is not
    // reported as invalid JSON.
    const std::string text = read_text_file(path, max_bytes);
    try {
        return parse_json(text, max_depth);
    } catch (const JsonError &e) {
        throw JsonError("'" + path + "' is not valid JSON: " + e.what());
    }
}

} // namespace casemire
