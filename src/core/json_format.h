#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace casemire {

// JSON values keep the order in which keys were inserted, so files list keys in field order.
using Json = nlohmann::ordered_json;

// Deepest nesting accepted when reading; deeper documents are refused instead of exhausting the
// stack in the recursive walks that follow parsing.
inline constexpr int MAX_JSON_DEPTH = 512;

// Deepest nesting of one value that the case keeps (an event's detection metadata, analytics
// settings, a case-log record's details): it is stored inside a case file or a log record whose
// own levels come on top, and the whole must stay readable within MAX_JSON_DEPTH. The values the
// application makes itself are a few levels deep.
inline constexpr int MAX_VALUE_DEPTH = 64;

// Largest file read_text_file takes unless told otherwise: every file from outside is read whole
// into memory, so a wrong or hostile file (a disk image named like a case) must not exhaust it.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t(1) << 30;

// Marks a text that is written in the escape form of bytes that are not UTF-8. File names copied
// from FAT drives and Windows shares often carry such bytes (Latin-1 accents), and they must
// come back exactly, or the file can no longer be found. Such a text is written as this marker
// (U+0000, which no file name and no typed text starts with) followed by the text with each byte
// that is not part of valid UTF-8, and each "%", as "%XX" (two upper-case hex digits). Every
// other text is written as it is. Reading undoes it, so the bytes in memory are the original ones.
inline constexpr char RAW_TEXT_MARKER = '\0';

class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes `value` exactly as Python's json.dumps(value, indent=indent, ensure_ascii=True) does:
// ": " and "," separators, pure ASCII with \uXXXX escapes (surrogate pairs beyond the BMP),
// reals in the shortest round-trip form with ".0" kept on whole values and exponents beyond
// 1e16 / below 1e-4. Non-finite reals are written as null (strict JSON readers refuse NaN).
// A negative indent writes the compact form on one line ("," and ":" without spaces). Texts that
// are not valid UTF-8 are written in the escape form of RAW_TEXT_MARKER, never altered.
std::string dump_json(const Json &value, int indent = 2);

// The escape form of a text (RAW_TEXT_MARKER) and its inverse; texts that need no escape are
// returned unchanged by both.
std::string escape_raw_text(std::string_view text);
std::string unescape_raw_text(std::string_view text);
// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Levels of nesting of a value: 0 for a scalar, 1 for an array or object of scalars, ...
// Iterative, so a deep value read by another parser cannot exhaust the stack here.
int json_depth(const Json &value);

// Appends the shortest round-trip text of a real, Python repr style ("30.0", "1e-05", "1e+16").
void append_real(std::string &out, double value);

// Streams a document in exactly the form dump_json writes, without building a tree first: large
// files (tens of thousands of events) are written from the model directly.
class JsonWriter
{
public:
    explicit JsonWriter(std::string &out, int indent = 2)
        : out_(out)
        , indent_(indent)
    {
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The key of the next object member.
    void key(std::string_view k);

    void value(const Json &v);
    void value(std::string_view v);
    void value(const char *v) { value(std::string_view(v)); }
    void value(const std::string &v) { value(std::string_view(v)); }
    void value(double v);
    void value(std::int64_t v);
    void value(int v) { value(static_cast<std::int64_t>(v)); }
    void value(bool v);

private:
    void open(char bracket);
    void close(char bracket);
    void before_value();

    std::string &out_;
    int indent_;
    std::vector<bool> first_; // per open container: no member written yet
    bool after_key_ = false;
};

// Parses a JSON document. Throws JsonError with a readable message on malformed input or on
// nesting deeper than `max_depth` (at most MAX_JSON_DEPTH). Texts in the escape form of
// RAW_TEXT_MARKER come back as their original bytes.
Json parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// Reads a whole file from outside as bytes: only a regular file (a FIFO or a device is refused,
// and opening never blocks on one), at most `max_bytes`. Throws JsonError naming the file and
// the reason.
std::string read_text_file(const std::string &path, std::size_t max_bytes = MAX_FILE_BYTES);
// The same checks and reading on a descriptor already open (opened below a folder without
// following links, say); `name` names the file in errors. The descriptor stays open.
std::string read_open_file(int fd, const std::string &name, std::size_t max_bytes = MAX_FILE_BYTES);

// The one reader of JSON files that come from outside (cases, results, settings, configurations):
// read_text_file's checks, then parse_json's. Throws JsonError naming the file.
Json read_json_file(const std::string &path, std::size_t max_bytes = MAX_FILE_BYTES,
                    int max_depth = MAX_JSON_DEPTH);

} // namespace casemire
