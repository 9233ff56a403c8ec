/*
 * Judges whether a recording was cut short by walking its container structure, without decoding
 * any media. check_stream_end picks a walker from the first bytes of the file; the walker then
 * hops from header to header by the declared sizes, reading a few bytes at each stop through File.
 * A size that runs past the end of the file means Cut, a walk that reaches the end means Whole,
 * and a structure the walker cannot follow means Unchecked.
 */
#include "vtcore/media/stream_end.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace vtcore::media {
namespace {

// Random access to the few header bytes the walks read.
class File
{
public:
    explicit File(const std::filesystem::path &path)
        : in_(path, std::ios::binary)
    {
        // The error_code overload does not throw; a failed query leaves size 0, which makes ok()
        // false.
        std::error_code ec;
        size_ = std::filesystem::file_size(path, ec);
        if (ec)
            size_ = 0;
    }
    bool ok() const { return static_cast<bool>(in_) && size_ > 0; }
    std::uint64_t size() const { return size_; }
    // `n` bytes at `at`; fewer when the file ends first.
    std::string read(std::uint64_t at, std::size_t n)
    {
        if (at >= size_)
            return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
        std::string out(n, '\0');
        // An earlier read that came up short leaves the stream in a failed state, in which seekg
        // does nothing, so the flags are cleared first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        in_.read(out.data(), static_cast<std::streamsize>(n));
        out.resize(static_cast<std::size_t>(in_.gcount()));
        return out;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
};

unsigned byte(const std::string &s, std::size_t i)
{
    // Where char is signed, a byte of 0x80 or more would otherwise turn negative and spoil the
    // shifts built on it.
    return static_cast<unsigned char>(s[i]);
}

// ---- Matroska (EBML) ----

constexpr std::uint32_t EBML_ID = 0x1A45DFA3;
constexpr std::uint32_t SEGMENT_ID = 0x18538067;

struct EbmlHeader
{
    std::uint32_t id = 0;
    // Absent: unknown size (streamed).
    std::optional<std::uint64_t> size;
    std::uint64_t data = 0; // offset of the element's data
};

enum class Read { Ok, Truncated, Invalid };

// Length of a variable-length integer from its first byte (1 to `max`), 0 when invalid.
int vint_length(unsigned first, int max)
{
    // The position of the first set bit is the length: 0x1A is 0001 1010 in binary, so the answer
    // is 4.
    for (int len = 1; len <= max; ++len)
        if (first & (0x80u >> (len - 1)))
            return len;
    return 0;
}

Read read_element(File &f, std::uint64_t at, EbmlHeader &out)
{
    // Twelve bytes hold the longest header accepted here: 4 for the id and 8 for the size.
    const std::string head = f.read(at, 12);
    if (head.empty())
        return Read::Truncated;
    const int id_len = vint_length(byte(head, 0), 4);
    if (id_len == 0)
        return Read::Invalid;
    if (head.size() < static_cast<std::size_t>(id_len) + 1)
        return Read::Truncated;
    // The id keeps its length marker bit, as the constants above do; the size below has it masked
    // out.
    std::uint32_t id = 0;
    for (int i = 0; i < id_len; ++i)
        id = (id << 8) | byte(head, static_cast<std::size_t>(i));
    const unsigned first = byte(head, static_cast<std::size_t>(id_len));
    const int size_len = vint_length(first, 8);
    if (size_len == 0)
        return Read::Invalid;
    if (head.size() < static_cast<std::size_t>(id_len + size_len))
        return Read::Truncated;
    // For the bytes 0x41 0x00 the length is 2, the mask 0x3F leaves 1, and the loop makes it 256.
    // At length 8 the mask is 0, so all_ones starts true and the seven following bytes decide it.
    std::uint64_t value = first & (0xFFu >> size_len);
    bool all_ones = value == (0xFFu >> size_len);
    for (int i = 1; i < size_len; ++i) {
        const unsigned b = byte(head, static_cast<std::size_t>(id_len + i));
        value = (value << 8) | b;
        all_ones = all_ones && b == 0xFF;
    }
    out.id = id;
    out.size = all_ones ? std::nullopt : std::optional(value);
    out.data = at + static_cast<std::uint64_t>(id_len + size_len);
    return Read::Ok;
}

StreamEnd check_matroska(File &f)
{
    EbmlHeader e;
    if (read_element(f, 0, e) != Read::Ok || e.id != EBML_ID || !e.size)
        return StreamEnd::Unchecked;
    std::uint64_t at = e.data + *e.size;
    if (at > f.size())
        return StreamEnd::Cut;
    // If the file stops right after the EBML header, this read is Truncated and the file counts as
    // Cut.
    const Read segment = read_element(f, at, e);
    if (segment == Read::Truncated)
        return StreamEnd::Cut;
    if (segment != Read::Ok || e.id != SEGMENT_ID)
        return StreamEnd::Unchecked;
    // The walk stops at the segment's end when its size is known, else at the end of the file;
    // bytes after a sized segment are not examined.
    std::uint64_t end = f.size();
    if (e.size) {
        if (e.data + *e.size > f.size())
            return StreamEnd::Cut;
        end = e.data + *e.size;
    }
    // The segment's parts, walked flat: an element of unknown size (a streamed cluster) is
    // entered, and its blocks, which always declare their sizes, follow as if they were siblings.
    at = e.data;
    while (at < end) {
        switch (read_element(f, at, e)) {
        case Read::Truncated:
            return StreamEnd::Cut;
        case Read::Invalid:
            return StreamEnd::Unchecked;
        case Read::Ok:
            break;
        }
        if (!e.size) {
            at = e.data;
            continue;
        }
        // With the segment ending at 1000 in a file of 1200 bytes, an element reaching 1300 has
        // lost data, while one reaching 1100 merely contradicts the segment's size.
        if (e.data + *e.size > end)
            return e.data + *e.size > f.size() ? StreamEnd::Cut : StreamEnd::Unchecked;
        at = e.data + *e.size;
    }
    return StreamEnd::Whole;
}

// ---- MP4 / MOV (ISO base media) ----

bool is_box_type(const std::string &t)
{
    for (const char c : t)
        if (c < 0x20 || c > 0x7E)
            return false;
    return t.size() == 4;
}

// Walks the top-level boxes only; their contents are skipped by size. A file that ends on a box
// boundary is Whole unless the last box is a fragment header.
StreamEnd check_mp4(File &f)
{
    std::uint64_t at = 0;
    std::string last;
    while (at < f.size()) {
        const std::string head = f.read(at, 16);
        if (head.size() < 8)
            return StreamEnd::Cut;
        std::uint64_t size = (std::uint64_t{byte(head, 0)} << 24) | (byte(head, 1) << 16) |
                             (byte(head, 2) << 8) | byte(head, 3);
        const std::string type = head.substr(4, 4);
        if (!is_box_type(type))
            return StreamEnd::Unchecked;
        std::uint64_t header = 8;
        // Size 1 says that the real length is in the eight bytes after the type, which makes the
        // header 16 bytes long.
        if (size == 1) {
            if (head.size() < 16)
                return StreamEnd::Cut;
            size = 0;
            for (std::size_t i = 8; i < 16; ++i)
                size = (size << 8) | byte(head, i);
            header = 16;
        } else if (size == 0) {
            // The last box runs to the end of the file, whatever that is.
            return StreamEnd::Unchecked;
        }
        // A box cannot be smaller than its own header; this also keeps the position moving
        // forward, so the loop ends.
        if (size < header)
            return StreamEnd::Unchecked;
        if (at + size > f.size())
            return StreamEnd::Cut;
        last = type;
        at += size;
    }
    // A fragment's header is always followed by its data.
    return last == "moof" ? StreamEnd::Cut : StreamEnd::Whole;
}

// ---- AVI (RIFF) ----

std::uint32_t le32(const std::string &s, std::size_t i)
{
    return byte(s, i) | (byte(s, i + 1) << 8) | (byte(s, i + 2) << 16) |
           (std::uint32_t{byte(s, i + 3)} << 24);
}

StreamEnd check_avi(File &f)
{
    std::uint64_t at = 0;
    while (at < f.size()) {
        const std::string head = f.read(at, 12);
        if (head.size() < 8)
            return StreamEnd::Cut;
        const std::string fourcc = head.substr(0, 4);
        if (!is_box_type(fourcc))
            return StreamEnd::Unchecked;
        const std::uint32_t size = le32(head, 4);
        const bool list = fourcc == "RIFF" || fourcc == "LIST";
        // A list has a four-byte kind after its size, so its header takes 12 bytes where a plain
        // chunk's takes 8.
        if (list && head.size() < 12)
            return StreamEnd::Cut;
        // A streamed file cannot go back to write its lists' sizes: they stay 0 or all ones, and
        // the list is entered.
        if (list && (size == 0 || size == 0xFFFFFFFFu)) {
            at += 12;
            continue;
        }
        // The size excludes the 8-byte header: a chunk at 100 with size 5 ends at 113, and the pad
        // byte puts the next one at 114. A list with a real size is skipped whole in the same way.
        const std::uint64_t end = at + 8 + size;
        if (end > f.size())
            return StreamEnd::Cut;
        // Chunks are padded to an even length; a file that ends before the pad byte lost nothing.
        at = std::min<std::uint64_t>(f.size(), end + (size & 1));
    }
    return StreamEnd::Whole;
}

} // namespace

std::string_view stream_end_name(StreamEnd end)
{
    switch (end) {
    case StreamEnd::Whole:
        return "whole";
    case StreamEnd::Cut:
        return "cut";
    case StreamEnd::Unchecked:
        break;
    }
    return "unchecked";
}

StreamEnd check_stream_end(const std::filesystem::path &file)
{
    File f(file);
    if (!f.ok())
        return StreamEnd::Unchecked;
    const std::string magic = f.read(0, 12);
    if (magic.size() >= 4 && magic.substr(0, 4) == "\x1A\x45\xDF\xA3")
        return check_matroska(f);
    // RIFF also heads other formats such as WAV, so the form type has to match too.
    if (magic.size() >= 12 && magic.substr(0, 4) == "RIFF" && magic.substr(8, 4) == "AVI ")
        return check_avi(f);
    if (magic.size() >= 8) {
        // MP4 has no fixed signature at its start; bytes 4 to 7 hold the type of the first box, so
        // the usual opening types are accepted.
        const std::string type = magic.substr(4, 4);
        if (type == "ftyp" || type == "moov" || type == "styp" || type == "free" ||
            type == "mdat" || type == "wide")
            return check_mp4(f);
    }
    return StreamEnd::Unchecked;
}

} // namespace vtcore::media
