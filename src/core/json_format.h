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

class JsonError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Writes `value` exactly as Python's json.dumps(value, indent=indent, ensure_ascii=True) does:
// ": " and "," separators, pure ASCII with \uXXXX escapes (surrogate pairs beyond the BMP),
// reals in the shortest round-trip form with ".0" kept on whole values and exponents beyond
// 1e16 / below 1e-4. Non-finite reals are written as null (strict JSON readers refuse NaN).
// Invalid UTF-8 bytes in strings are written as U+FFFD.
std::string dump_json(const Json &value, int indent = 2);

// Appends the shortest round-trip text of a real, Python repr style ("30.0", "1e-05", "1e+16").
void append_real(std::string &out, double value);

// Streams a document in exactly the form dump_json writes, without building a tree first: large
// files (tens of thousands of events) are written from the model directly.
class JsonWriter
{
public:
    explicit JsonWriter(std::string &out, int indent = 2) : out_(out), indent_(indent) {}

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
// nesting deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

// Reads a whole file as bytes. Throws JsonError naming the file and the system's reason.
std::string read_text_file(const std::string &path);

} // namespace casemire
