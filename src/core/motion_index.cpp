/*
 * Packs, for a run of change images, which cells of a coarse grid changed and by how many pixels,
 * into one checked binary file, and reads it back. The writer turns each picture into a
 * delta-coded record, compresses the records as they come, and on finishing puts the magic, a
 * header length and a JSON header before them. Reading goes the other way: the header's fields,
 * the stored length and the SHA-256 are verified before anything is decompressed, then the records
 * are decoded against the grid. The writer and the reader must agree on the record layout byte for
 * byte. The remaining functions build file paths and compare analytic settings.
 */
#include "core/motion_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <zlib.h>

#include "core/atomic_file.h"
#include "core/fingerprint.h"
#include "core/identity.h"

#ifndef CASEMIRE_VERSION
// Fallback for a build that defines no version; it ends up in the header's "app_version" when the
// source gives none.
#define CASEMIRE_VERSION "0.0.0"
#endif

namespace casemire {

namespace fs = std::filesystem;

namespace {

// Keys of an analytic's parameters that say when it fires, not what it sees change.
constexpr const char *DECISION_KEYS[] = {"threshold", "threshold_share"};

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02, and values below 128 take one byte.
void put_varint(std::string &out, std::uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Folds the sign into the lowest bit so that small negative numbers stay short too: 0, -1, 1, -2
// become 0, 1, 2, 3. RecordReader::signed_varint is the inverse.
void put_signed(std::string &out, std::int64_t v)
{
    put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

// Reads the payload's records; every read is checked against the end, so a payload that passed
// its checksum but was made wrongly still cannot read out of bounds.
class RecordReader
{
public:
    RecordReader(std::string_view data, const std::string &name)
        : data_(data)
        , name_(name)
    {
    }
    bool done() const { return pos_ >= data_.size(); }
    // Ten bytes at most (shifts 0 to 63) are taken, which is as many as put_varint needs for 64
    // bits; a tenth byte that still asks for more is refused.
    std::uint64_t varint()
    {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t b = byte();
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        fail("a number runs on");
    }
    std::int64_t signed_varint()
    {
        // The lowest bit picks the mask: 3 gives 1 ^ -1 = -2, and 2 gives 1 ^ 0 = 1.
        const std::uint64_t v = varint();
        return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
    }
    // The single place where the position moves, so its bounds check covers the varints as well.
    std::uint8_t byte()
    {
        if (pos_ >= data_.size())
            fail("a picture's record is cut short");
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    [[noreturn]] void fail(const std::string &what) const
    {
        throw MotionIndexError("The motion index '" + name_ + "' is damaged: " + what +
                               " at byte " + std::to_string(pos_) + " of its pictures");
    }

private:
    // Neither the data nor the name is copied: both must outlive the reader.
    std::string_view data_;
    const std::string &name_;
    std::size_t pos_ = 0;
};

// Throws on every path and is marked so, which lets the helpers below use a looked-up value
// straight after the check without another branch.
[[noreturn]] void refuse(const std::string &name, const std::string &why)
{
    throw MotionIndexError("The motion index '" + name + "' " + why);
}

// The output buffer has exactly the length the header states and never grows, so a payload that
// expands further cannot use more memory: inflate then stops without reaching Z_STREAM_END and the
// file is refused. A payload that expands to less is caught by the produced count.
std::string inflate_payload(std::string_view compressed, std::size_t raw_bytes,
                            const std::string &name)
{
    std::string raw(raw_bytes, '\0');
    // Zeroed, so the allocator hooks are null and zlib uses its own allocation.
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        refuse(name, "cannot be read: zlib failed to start");
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = reinterpret_cast<Bytef *>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = raw.size() - z.avail_out;
    // Released before the result is judged, because refuse throws and the stream's state would
    // leak.
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != raw_bytes)
        refuse(name, "is damaged: its pictures do not decompress to the length its header states");
    return raw;
}

// The reference points into `object`, which must stay alive while it is used.
const Json &member(const Json &object, const char *key, const std::string &name)
{
    const auto it = object.find(key);
    if (it == object.end())
        refuse(name, std::string("is damaged: its header lacks \"") + key + "\"");
    return *it;
}

// Both bounds are inclusive. The callers choose them so that the narrowing casts they make on the
// result lose nothing.
std::int64_t whole(const Json &object, const char *key, const std::string &name, std::int64_t least,
                   std::int64_t most)
{
    const Json &v = member(object, key, name);
    if (!v.is_number_integer() || v.get<std::int64_t>() < least || v.get<std::int64_t>() > most)
        refuse(name, std::string("is damaged: its header's \"") + key +
                         "\" is not a whole number "
                         "from " +
                         std::to_string(least) + " to " + std::to_string(most));
    return v.get<std::int64_t>();
}

// Null reads as an empty text, the counterpart of finish, which writes an empty video SHA-256 as
// null. A key that is absent altogether is still refused.
std::string text(const Json &object, const char *key, const std::string &name)
{
    const Json &v = member(object, key, name);
    if (v.is_null())
        return {};
    if (!v.is_string())
        refuse(name, std::string("is damaged: its header's \"") + key + "\" is not a text");
    return v.get<std::string>();
}

// parameter_mismatch passes null for a setting that is absent, hence "none" in its message.
std::string parameter_text(const Json &v)
{
    return v.is_null() ? "none" : dump_json(v, -1);
}

} // namespace

// ---- Grid ---------------------------------------------------------------------------------------

MotionGrid MotionGrid::for_picture(cv::Size size)
{
    // The cell sides shrink with small pictures so that the grid keeps enough columns and rows,
    // and stop growing at MOTION_CELL_SIDE. The lower bound of 1 matters for tiny pictures, where
    // the integer division gives 0 and later divisions by the cell side would fail.
    MotionGrid g;
    g.width = size.width;
    g.height = size.height;
    g.cell_width = std::clamp(size.width / MOTION_GRID_MIN_COLUMNS, 1, MOTION_CELL_SIDE);
    g.cell_height = std::clamp(size.height / MOTION_GRID_MIN_ROWS, 1, MOTION_CELL_SIDE);
    return g;
}

// Cells are numbered row by row from the top left. Cells at the right and bottom edges are cut to
// the picture: with a width of 10 and cells 4 wide, the third column starts at 8 and is 2 wide.
cv::Rect MotionGrid::cell_rect(int cell) const
{
    const int c = cell % columns();
    const int r = cell / columns();
    const int x = c * cell_width;
    const int y = r * cell_height;
    return {x, y, std::min(cell_width, width - x), std::min(cell_height, height - y)};
}

// Counts the non-zero pixels of each cell; the strength of a change plays no part. The vector is
// reset here, so the caller can reuse one buffer from picture to picture.
void MotionGrid::count(const cv::Mat &change, std::vector<std::uint8_t> &counts) const
{
    CV_Assert(change.type() == CV_8UC1 && change.cols == width && change.rows == height);
    const int cols = columns();
    counts.assign(static_cast<std::size_t>(cells()), 0);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t *row = change.ptr<std::uint8_t>(y);
        // Every pixel row of the same cell row adds to the same stretch of counts.
        std::uint8_t *out = counts.data() + static_cast<std::size_t>(y / cell_height) * cols;
        if (cell_width == 4) {
            // The usual cell: its four pixels of the row are one word, their changed ones
            // counted at once (each byte folded onto its lowest bit).
            const int whole_cells = width / 4;
            for (int c = 0; c < whole_cells; ++c) {
                // Two still cells at once: most of a picture does not change.
                if (c + 1 < whole_cells) {
                    // Copied with memcpy because a row pointer plus an offset need not be aligned
                    // for a 64-bit read.
                    std::uint64_t pair;
                    std::memcpy(&pair, row + 4 * c, 8);
                    if (!pair) {
                        // Together with the loop's own step this passes both cells.
                        ++c;
                        continue;
                    }
                }
                std::uint32_t v;
                std::memcpy(&v, row + 4 * c, 4);
                if (!v)
                    continue;
                // The three shifts bring any set bit of a byte down to that byte's lowest bit.
                // Bits also spill over from the next higher byte, but by seven places at most, so
                // they reach no further than bit 1 and the mask drops them. Pixels 255, 0, 0, 7
                // leave two bits, a count of 2. The byte order does not matter, as only the number
                // of bits is used.
                v |= v >> 1;
                v |= v >> 2;
                v |= v >> 4;
                out[c] += static_cast<std::uint8_t>(__builtin_popcount(v & 0x01010101u));
            }
            // The cut cell at the right edge: with a width of 10, pixels 8 and 9 go to column 2.
            for (int x = 4 * whole_cells; x < width; ++x)
                out[x / 4] += row[x] != 0;
            continue;
        }
        int x = 0;
        // Most of a picture does not change: eight still pixels are skipped at once.
        while (x < width) {
            if (x + 8 <= width) {
                std::uint64_t block;
                std::memcpy(&block, row + x, 8);
                if (block == 0) {
                    x += 8;
                    continue;
                }
            }
            // A block with some change, or the last few pixels of the row, is counted pixel by
            // pixel; the next round tries to skip again.
            const int end = std::min(width, x + 8);
            for (; x < end; ++x)
                out[x / cell_width] += row[x] != 0;
        }
    }
}

// Non-zero mask pixels per cell, in the same cell order as count. The cut edge rectangles keep
// each view inside the mask.
std::vector<int> MotionGrid::overlap(const cv::Mat &mask) const
{
    CV_Assert(mask.type() == CV_8UC1 && mask.cols == width && mask.rows == height);
    std::vector<int> out(static_cast<std::size_t>(cells()), 0);
    for (int cell = 0; cell < cells(); ++cell)
        out[static_cast<std::size_t>(cell)] = cv::countNonZero(mask(cell_rect(cell)));
    return out;
}

// ---- Writer -------------------------------------------------------------------------------------

struct MotionIndexWriter::Stream
{
    // Held through a pointer so that its address never changes: zlib's internal state refers back
    // to the z_stream it was started with.
    z_stream z{};
};

MotionIndexWriter::MotionIndexWriter(MotionIndexSource source, cv::Size processing_size)
    : source_(std::move(source))
    , grid_(MotionGrid::for_picture(processing_size))
    , stream_(std::make_unique<Stream>())
{
    if (processing_size.width <= 0 || processing_size.height <= 0)
        throw std::invalid_argument("a motion index needs a processing picture");
    // Level 1: the records are already sparse; higher levels cost the run several times the
    // time for a few per cent of size.
    if (deflateInit(&stream_->z, 1) != Z_OK)
        throw std::runtime_error("zlib failed to start");
}

MotionIndexWriter::~MotionIndexWriter()
{
    // Runs only for a fully constructed writer, so deflateInit has succeeded by now.
    deflateEnd(&stream_->z);
}

// Feeds one chunk into the single running zlib stream and collects what comes out. Without
// `final`, zlib may hold data back for later calls; with it, the stream is closed and nothing more
// can be added.
void MotionIndexWriter::_deflate(const std::string &raw, bool final)
{
    z_stream &z = stream_->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    char buffer[64 * 1024];
    int rc;
    // A full buffer means that more output may be waiting, so the loop goes on. When closing, it
    // also goes on until zlib reports the end of the stream.
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = deflate(&z, final ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR)
            throw std::runtime_error("zlib failed to compress the motion index");
        compressed_.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (final && rc != Z_STREAM_END));
}

// Appends one record: frame difference, time difference in microseconds, a decided byte, the
// number of changed cells, then a gap and a pixel count for each of them. MotionIndex::parse reads
// exactly this order, so a change here needs the same change there and a new format version.
void MotionIndexWriter::add(std::int64_t frame, double seconds, const cv::Mat &change, bool decided)
{
    if (finished_)
        throw std::logic_error("the motion index is finished");
    if (change.cols != grid_.width || change.rows != grid_.height || change.type() != CV_8UC1)
        throw std::invalid_argument("a change image of " + std::to_string(change.cols) + "x" +
                                    std::to_string(change.rows) + " for a motion index of " +
                                    std::to_string(grid_.width) + "x" +
                                    std::to_string(grid_.height));
    grid_.count(change, counts_);
    // Each time is rounded from its absolute value before the difference is taken, so rounding
    // errors do not add up over a long video. Pictures at 0.04 s and 0.08 s are 40000 and 80000,
    // stored as a difference of 40000.
    const std::int64_t us = std::llround(seconds * 1e6);
    put_signed(pending_, frame - previous_frame_);
    put_signed(pending_, us - previous_us_);
    previous_frame_ = frame;
    previous_us_ = us;
    pending_.push_back(decided ? 1 : 0);
    // The changed cells in one pass, then their number before them.
    cells_.clear();
    std::uint64_t changed = 0;
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (!counts_[i])
            continue;
        // The gap is the number of still cells since the last changed one: cells 0, 1 and 5 are
        // stored as 0, 0 and 3. Starting from -1 lets the first gap be the cell number itself.
        put_varint(cells_, static_cast<std::uint64_t>(static_cast<std::int64_t>(i) - previous - 1));
        cells_.push_back(static_cast<char>(counts_[i]));
        previous = static_cast<std::int64_t>(i);
        ++changed;
    }
    put_varint(pending_, changed);
    pending_ += cells_;
    if (first_frame_ < 0)
        first_frame_ = frame;
    last_frame_ = frame;
    ++pictures_;
    // Records are handed to zlib in batches of about 256 KiB, so the uncompressed text in memory
    // stays small however long the run is.
    if (pending_.size() >= 256 * 1024) {
        raw_bytes_ += static_cast<std::int64_t>(pending_.size());
        _deflate(pending_, false);
        pending_.clear();
    }
}

// Closes the stream and assembles the file; later calls return the same bytes, and add refuses
// further pictures.
std::string MotionIndexWriter::finish()
{
    if (finished_)
        return *finished_;
    // The last batch is counted and compressed before the header is built, because the header
    // states the final lengths and the SHA-256 of the compressed bytes.
    raw_bytes_ += static_cast<std::int64_t>(pending_.size());
    _deflate(pending_, true);
    pending_.clear();
    pending_.shrink_to_fit();

    const MotionIndexSource &s = source_;
    Json header = {
        {"format", MOTION_INDEX_FORMAT},
        {"version", MOTION_INDEX_VERSION},
        {"analytic", s.analytic},
        {"parameters", s.parameters},
        {"step", s.step},
        {"video",
         {{"id", s.video_id},
          {"path", s.video_path},
          {"sha256", s.video_sha256.empty() ? Json() : Json(s.video_sha256)},
          {"width", s.picture_width},
          {"height", s.picture_height}}},
        {"grid",
         {{"width", grid_.width},
          {"height", grid_.height},
          {"cell_width", grid_.cell_width},
          {"cell_height", grid_.cell_height},
          {"columns", grid_.columns()},
          {"rows", grid_.rows()}}},
        {"pictures", pictures_},
        {"frame_range", first_frame_ >= 0 ? Json::array({first_frame_, last_frame_}) : Json()},
        {"created", s.created.empty() ? utc_now_iso() : s.created},
        {"app_version", s.app_version.empty() ? std::string(CASEMIRE_VERSION) : s.app_version},
        {"payload",
         {{"compression", "zlib"},
          {"bytes", compressed_.size()},
          {"raw_bytes", raw_bytes_},
          {"sha256", sha256_hex(compressed_)}}},
    };
    const std::string head = dump_json(header, -1);
    std::string out;
    out.reserve(MOTION_INDEX_MAGIC.size() + 4 + head.size() + compressed_.size());
    out.append(MOTION_INDEX_MAGIC);
    // Four bytes, lowest first, whatever the machine's byte order: a header of 300 bytes is
    // written as 2C 01 00 00.
    const auto length = static_cast<std::uint32_t>(head.size());
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    out += head;
    out += compressed_;
    // The payload now lives in `out`, so the second copy is freed.
    compressed_.clear();
    compressed_.shrink_to_fit();
    finished_ = std::move(out);
    return *finished_;
}

// ---- Reader -------------------------------------------------------------------------------------

MotionIndex MotionIndex::read(const std::string &path)
{
    std::string bytes;
    // A failure to read the file is passed on as the error type that parse throws, so callers have
    // one type to catch.
    try {
        bytes = read_text_file(path, MAX_MOTION_INDEX_BYTES);
    } catch (const JsonError &e) {
        throw MotionIndexError(e.what());
    }
    return parse(bytes, path);
}

namespace {

// A header that has passed its checks, with what parse needs to go on. `payload` is a view into
// the bytes given to parse_header and is valid only as long as they are.
struct Parsed
{
    MotionIndex index;
    std::string_view payload;
    std::size_t raw_bytes = 0;
    std::int64_t pictures = 0;
};

// Checks everything that can be checked without decompressing, from the outside in, and refuses at
// the first thing that does not fit.
Parsed parse_header(std::string_view bytes, const std::string &name)
{
    // Requiring the four length bytes here keeps the reads below in bounds and the later
    // subtraction from wrapping below zero.
    if (bytes.size() < MOTION_INDEX_MAGIC.size() + 4 ||
        bytes.substr(0, MOTION_INDEX_MAGIC.size()) != MOTION_INDEX_MAGIC)
        refuse(name, "is not a motion index (it does not begin as one)");
    if (bytes.size() > MAX_MOTION_INDEX_BYTES)
        refuse(name, "is larger than a motion index may be");
    std::size_t pos = MOTION_INDEX_MAGIC.size();
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[pos + i])) << (8 * i);
    pos += 4;
    if (length > MAX_MOTION_INDEX_HEADER_BYTES || length > bytes.size() - pos)
        refuse(name, "is damaged: its header is cut short or longer than a header may be");
    Json header;
    try {
        header = parse_json(bytes.substr(pos, length), MAX_MOTION_INDEX_HEADER_DEPTH);
    } catch (const JsonError &e) {
        refuse(name, std::string("is damaged: its header does not read (") + e.what() + ")");
    }
    pos += length;
    if (!header.is_object() || header.value("format", Json()) != MOTION_INDEX_FORMAT)
        refuse(name, "is not a motion index (its header names another format)");
    // Checked before the other fields, so that a file in a newer format is reported as newer and
    // not as damaged.
    const std::int64_t version = whole(header, "version", name, 1, std::numeric_limits<int>::max());
    if (version > MOTION_INDEX_VERSION)
        refuse(name, "was made in format " + std::to_string(version) +
                         ", newer than this version "
                         "reads (" +
                         std::to_string(MOTION_INDEX_VERSION) + ")");

    Parsed p;
    MotionIndexSource &s = p.index.source;
    s.analytic = text(header, "analytic", name);
    const Json &parameters = member(header, "parameters", name);
    if (!parameters.is_object())
        refuse(name, "is damaged: its header's \"parameters\" is not an object");
    s.parameters = parameters;
    s.step = static_cast<int>(whole(header, "step", name, 1, 1 << 20));
    const Json &video = member(header, "video", name);
    if (!video.is_object())
        refuse(name, "is damaged: its header's \"video\" is not an object");
    s.video_id = text(video, "id", name);
    s.video_path = text(video, "path", name);
    s.video_sha256 = text(video, "sha256", name);
    s.picture_width = static_cast<int>(whole(video, "width", name, 1, 1 << 16));
    s.picture_height = static_cast<int>(whole(video, "height", name, 1, 1 << 16));
    s.created = text(header, "created", name);
    s.app_version = text(header, "app_version", name);

    const Json &grid = member(header, "grid", name);
    if (!grid.is_object())
        refuse(name, "is damaged: its header's \"grid\" is not an object");
    MotionGrid &g = p.index.grid;
    g.width = static_cast<int>(whole(grid, "width", name, 1, 1 << 14));
    g.height = static_cast<int>(whole(grid, "height", name, 1, 1 << 14));
    g.cell_width = static_cast<int>(whole(grid, "cell_width", name, 1, MOTION_CELL_SIDE));
    g.cell_height = static_cast<int>(whole(grid, "cell_height", name, 1, MOTION_CELL_SIDE));
    // Cell numbers depend on the column count, so the stated figures must agree with those derived
    // from the picture and cell sizes.
    if (whole(grid, "columns", name, 1, 1 << 14) != g.columns() ||
        whole(grid, "rows", name, 1, 1 << 14) != g.rows())
        refuse(name, "is damaged: its grid's columns and rows do not fit its cells");
    p.pictures = whole(header, "pictures", name, 0, std::numeric_limits<std::int32_t>::max());
    p.index.picture_count = p.pictures;

    const Json &payload = member(header, "payload", name);
    if (!payload.is_object() || payload.value("compression", Json()) != "zlib")
        refuse(name, "is damaged: its header does not say how its pictures are stored");
    const auto stored = static_cast<std::size_t>(
        whole(payload, "bytes", name, 0, static_cast<std::int64_t>(MAX_MOTION_INDEX_BYTES)));
    p.raw_bytes = static_cast<std::size_t>(whole(
        payload, "raw_bytes", name, 0, static_cast<std::int64_t>(MAX_MOTION_INDEX_RAW_BYTES)));
    // An exact match: bytes left over after the payload are refused just like missing ones.
    if (bytes.size() - pos != stored)
        refuse(name, "is damaged: it holds " + std::to_string(bytes.size() - pos) +
                         " bytes of pictures where its header states " + std::to_string(stored));
    p.payload = bytes.substr(pos);
    if (sha256_hex(p.payload) != text(payload, "sha256", name))
        refuse(name, "is damaged: its pictures do not match the SHA-256 its header states");
    // Covers the whole file, header included, unlike the payload's own SHA-256 checked above.
    p.index.sha256 = sha256_hex(bytes);
    p.index.file_bytes = bytes.size();
    return p;
}

} // namespace

// Reads the payload only to check its SHA-256; it is not decompressed, so the picture and cell
// lists stay empty and picture_count is the header's figure.
MotionIndex MotionIndex::read_header(std::string_view bytes, const std::string &name)
{
    return parse_header(bytes, name).index;
}

// Checks the header, decompresses the payload and decodes the records that MotionIndexWriter::add
// wrote. All pictures share two parallel lists, `cells` and `values`, and each picture holds its
// start and length in them.
MotionIndex MotionIndex::parse(std::string_view bytes, const std::string &name)
{
    Parsed p = parse_header(bytes, name);
    MotionIndex &index = p.index;
    const std::string raw = inflate_payload(p.payload, p.raw_bytes, name);
    RecordReader in(raw, name);
    const std::uint64_t cells = static_cast<std::uint64_t>(index.grid.cells());
    const int most = index.grid.cell_width * index.grid.cell_height;
    index.pictures.reserve(static_cast<std::size_t>(p.pictures));
    // Running sums that undo the differences; both start at 0 and carry on from picture to
    // picture.
    std::int64_t frame = 0;
    std::int64_t us = 0;
    // The payload has to end exactly between two records; one that stops inside a record fails in
    // RecordReader::byte.
    while (!in.done()) {
        MotionIndexPicture picture;
        frame += in.signed_varint();
        us += in.signed_varint();
        picture.frame = frame;
        picture.seconds = static_cast<double>(us) / 1e6;
        const std::uint8_t flags = in.byte();
        if (flags > 1)
            in.fail("a picture's flags are unknown");
        picture.decided = flags & 1;
        const std::uint64_t changed = in.varint();
        if (changed > cells)
            in.fail("a picture lists more cells than its grid has");
        picture.first = static_cast<std::uint32_t>(index.cells.size());
        picture.count = static_cast<std::uint32_t>(changed);
        std::uint64_t cell = 0;
        for (std::uint64_t i = 0; i < changed; ++i) {
            // Every gap after the first gets one more for the previous cell itself: 0, 0, 3 gives
            // back cells 0, 1, 5. The cells of a picture thus come out in rising order.
            cell += in.varint() + (i ? 1 : 0);
            if (cell >= cells)
                in.fail("a cell lies outside the grid");
            const std::uint8_t value = in.byte();
            // Zero is refused as well, since the writer leaves still cells out.
            if (value == 0 || value > most)
                in.fail("a cell's count is more than its pixels");
            index.cells.push_back(static_cast<std::uint32_t>(cell));
            index.values.push_back(value);
        }
        index.pictures.push_back(picture);
        // Checked after each picture, so a payload with surplus records stops at once; too few are
        // found after the loop.
        if (index.pictures.size() > static_cast<std::size_t>(p.pictures))
            in.fail("there are more pictures than its header states");
    }
    if (index.pictures.size() != static_cast<std::size_t>(p.pictures))
        refuse(name, "is damaged: it holds " + std::to_string(index.pictures.size()) +
                         " pictures where its header states " + std::to_string(p.pictures));
    return index;
}

// ---- Files and parameters -----------------------------------------------------------------------

std::string write_motion_index(const std::string &path, std::string_view bytes)
{
    // Stays clear when the path is a bare file name, as there is no folder to make then.
    std::error_code ec;
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty())
        fs::create_directories(folder, ec);
    if (ec)
        return "cannot make the folder '" + folder.string() + "': " + ec.message();
    // A non-empty answer is the reason for refusing the target; it is returned before anything is
    // written.
    if (std::string refused = refuse_non_regular_target(path); !refused.empty())
        return refused;
    return write_file_atomically(path, bytes);
}

// Made absolute first, so that a case file given as a bare name still has a parent folder.
// "/work/a/case.json" gives "/work/a/motion_index".
std::string case_motion_index_dir(const std::string &case_file)
{
    return (fs::absolute(fs::path(case_file)).parent_path() / "motion_index").string();
}

// The name joins the video's id and the analytic, so several analytics on one video do not
// overwrite each other.
std::string motion_index_path_in(const std::string &dir, const std::string &video_id,
                                 const std::string &analytic)
{
    return (fs::path(dir) / (video_id + "." + analytic + MOTION_INDEX_EXTENSION)).string();
}

std::string case_motion_index_path(const std::string &case_file, const std::string &video_id,
                                   const std::string &analytic)
{
    return motion_index_path_in(case_motion_index_dir(case_file), video_id, analytic);
}

// Appended to the complete result path, extension included: "run.json" and analytic "x" give
// "run.json-motion-x" plus the index extension, next to the result.
std::string result_motion_index_path(const std::string &result_path, const std::string &analytic)
{
    return result_path + "-motion-" + analytic + MOTION_INDEX_EXTENSION;
}

// Drops the settings that only decide when the analytic fires; two runs that differ in nothing
// else see the same change. Anything but an object gives an empty object.
Json change_parameters(const Json &parameters)
{
    Json out = Json::object();
    if (!parameters.is_object())
        return out;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        if (std::none_of(std::begin(DECISION_KEYS), std::end(DECISION_KEYS),
                         [&](const char *k) { return it.key() == k; }))
            out[it.key()] = it.value();
    return out;
}

// Returns a message about the first setting that differs, or an empty text when the index fits the
// wanted settings. Decision settings are ignored on both sides.
std::string parameter_mismatch(const Json &made_with, const Json &wanted)
{
    const Json a = change_parameters(made_with);
    const Json b = change_parameters(wanted);
    const auto differs = [](const Json &x, const Json &y) {
        // 320 and 320.0 are the same setting.
        if (x.is_number() && y.is_number())
            return x.get<double>() != y.get<double>();
        return x != y;
    };
    for (auto it = a.begin(); it != a.end(); ++it) {
        // A const object may only be indexed by a key it has, hence the test first. An absent
        // setting counts as null.
        const Json other = b.contains(it.key()) ? b[it.key()] : Json();
        if (differs(it.value(), other))
            return it.key() + " was " + parameter_text(it.value()) + " when the index was made, " +
                   "now " + parameter_text(other);
    }
    // The first loop walks only the settings the index was made with, so those found only in the
    // wanted ones need a pass of their own.
    for (auto it = b.begin(); it != b.end(); ++it)
        if (!a.contains(it.key()))
            return it.key() + " was not set when the index was made, now " +
                   parameter_text(it.value());
    return {};
}

} // namespace casemire
