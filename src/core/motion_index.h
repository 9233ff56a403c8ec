#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "core/json_format.h"

namespace casemire {

// A motion index: for every picture a motion analytic examined, how many pixels of each cell of
// its processing picture its change image marked, over the whole picture (not only inside the
// run's areas). It answers a new area and a new threshold without decoding the footage again.
//
// File: MOTION_INDEX_MAGIC, the header's length (4 bytes, little-endian), the header (compact
// JSON: what made the index, the video's SHA-256, the grid, and the payload's length and
// SHA-256), then the payload, a zlib stream of one record per picture: frame number and time (as
// differences from the previous picture), whether the analytic decided on the picture (a picture
// that seeded the model or whose decision was held back after a change of size fires nothing),
// and the cells that changed (their count, then each as the gap from the previous one and its
// count of changed pixels).
inline constexpr std::string_view MOTION_INDEX_MAGIC = "VTCMIDX\n";
inline constexpr int MOTION_INDEX_VERSION = 1;
inline constexpr const char *MOTION_INDEX_EXTENSION = ".vtmotion";
inline constexpr const char *MOTION_INDEX_FORMAT = "casemire motion index";
// Limits of what a reader takes: a whole index file, its header, and its payload once inflated.
inline constexpr std::size_t MAX_MOTION_INDEX_BYTES = std::size_t(512) << 20;
inline constexpr std::size_t MAX_MOTION_INDEX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_MOTION_INDEX_RAW_BYTES = std::size_t(2) << 30;
inline constexpr int MAX_MOTION_INDEX_HEADER_DEPTH = 16;
// Side of a cell in pixels of the processing picture, at most: a cell then holds at most 16
// pixels (its count fits one byte exactly), and an area's edge, which the count can only bound
// where it cuts a cell, cuts cells small enough that a new question of a full run's footage gets
// almost no events the run would not find.
inline constexpr int MOTION_CELL_SIDE = 4;
// Fewest columns and rows of a grid (the cells shrink below MOTION_CELL_SIDE for a small
// processing picture).
inline constexpr int MOTION_GRID_MIN_COLUMNS = 32;
inline constexpr int MOTION_GRID_MIN_ROWS = 18;

// A damaged, foreign or unusable index; the message says which and names the file.
class MotionIndexError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The cells of a processing picture: columns of cell_width pixels from the left, rows of
// cell_height from the top; the last column and row hold what is left.
struct MotionGrid
{
    int width = 0; // processing picture
    int height = 0;
    int cell_width = 0;
    int cell_height = 0;

    // The grid for a processing picture of this size.
    static MotionGrid for_picture(cv::Size size);

    int columns() const { return cell_width > 0 ? (width + cell_width - 1) / cell_width : 0; }
    int rows() const { return cell_height > 0 ? (height + cell_height - 1) / cell_height : 0; }
    int cells() const { return columns() * rows(); }
    cv::Rect cell_rect(int cell) const;
    // Changed pixels per cell of an 8-bit change image of the grid's size (non-zero = changed).
    void count(const cv::Mat &change, std::vector<std::uint8_t> &counts) const;
    // Pixels per cell of a mask of the grid's size that are non-zero.
    std::vector<int> overlap(const cv::Mat &mask) const;

    bool operator==(const MotionGrid &) const = default;
};

// What an index was made from, as its header says.
struct MotionIndexSource
{
    std::string analytic;             // "motion", "adaptive", "adaptivemog"
    Json parameters = Json::object(); // the analytic's parameters in the run
    int step = 1;                     // every step-th picture was examined
    std::string video_id;
    std::string video_path;
    std::string video_sha256; // 64 hex digits; empty when not known
    int picture_width = 0;    // the decoded, upright picture
    int picture_height = 0;
    std::string created; // UTC, when the index was written
    std::string app_version;
};

// One examined picture of an index; its changed cells are cells/values[first, first + count).
struct MotionIndexPicture
{
    std::int64_t frame = 0;
    double seconds = 0.0;
    bool decided = false;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

// An index as read: every examined picture with its changed cells.
struct MotionIndex
{
    MotionIndexSource source;
    MotionGrid grid;
    std::vector<MotionIndexPicture> pictures;
    std::vector<std::uint32_t> cells;
    std::vector<std::uint8_t> values;
    // Pictures the header states (read_header decodes none of them).
    std::int64_t picture_count = 0;
    // SHA-256 of the whole file as read (what a record of its use names).
    std::string sha256;
    std::size_t file_bytes = 0;

    // Reads an index through the reader of outside files (a regular file, at most
    // MAX_MOTION_INDEX_BYTES), checks it whole and decodes it. Throws MotionIndexError naming the
    // file: not a motion index, a newer format, damaged (its payload does not match its header's
    // length and SHA-256, or does not decode), or a header that does not describe a usable grid.
    static MotionIndex read(const std::string &path);
    // The same on bytes already in memory; `name` names them in messages.
    static MotionIndex parse(std::string_view bytes, const std::string &name);
    // Only the header (what the index was made from, its grid), checked as read() checks it
    // but without decoding the pictures.
    static MotionIndex read_header(std::string_view bytes, const std::string &name);
};

// Builds an index while a run goes on: each examined picture is counted per cell and compressed
// at once, so the memory held is the compressed index. Not thread-safe: one run's worker feeds it.
class MotionIndexWriter
{
public:
    MotionIndexWriter(MotionIndexSource source, cv::Size processing_size);
    ~MotionIndexWriter();
    MotionIndexWriter(const MotionIndexWriter &) = delete;
    MotionIndexWriter &operator=(const MotionIndexWriter &) = delete;

    // Records one examined picture: its change image over the whole processing picture (8-bit,
    // non-zero = changed) and whether the analytic decided on it. A change image of another size
    // (the processing size cannot change during a run) is refused with std::invalid_argument.
    void add(std::int64_t frame, double seconds, const cv::Mat &change, bool decided);

    const MotionIndexSource &source() const { return source_; }
    MotionIndexSource &source() { return source_; }
    const MotionGrid &grid() const { return grid_; }
    std::int64_t pictures() const { return pictures_; }

    // The whole file's bytes; the writer takes no more pictures afterwards (a second call gives
    // the same bytes).
    std::string finish();

private:
    void _deflate(const std::string &raw, bool final);

    MotionIndexSource source_;
    MotionGrid grid_;
    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::string compressed_;
    std::string pending_;
    std::string cells_;
    std::vector<std::uint8_t> counts_;
    std::int64_t pictures_ = 0;
    std::int64_t raw_bytes_ = 0;
    std::int64_t first_frame_ = -1;
    std::int64_t last_frame_ = -1;
    std::int64_t previous_frame_ = 0;
    std::int64_t previous_us_ = 0;
    std::optional<std::string> finished_;
};

// Writes an index's bytes to `path` through a temporary file and a rename (only over a regular
// file), creating the folder. Empty on success, else the reason.
std::string write_motion_index(const std::string &path, std::string_view bytes);

// Where a case keeps the index of one analytic's run over one video: "<case folder>/motion_index/
// <video id>.<analytic>.vtmotion".
std::string case_motion_index_path(const std::string &case_file, const std::string &video_id,
                                   const std::string &analytic);
// That folder of a case, and the name of one index in it.
std::string case_motion_index_dir(const std::string &case_file);
std::string motion_index_path_in(const std::string &dir, const std::string &video_id,
                                 const std::string &analytic);
// Where the headless analyzer puts it beside its result: "<result>-motion-<analytic>.vtmotion".
std::string result_motion_index_path(const std::string &result_path, const std::string &analytic);

// The parameters of an analytic that shape its change image: all but the threshold, which the
// index leaves to the question asked of it.
Json change_parameters(const Json &parameters);
// Why an index made with `made_with` cannot answer for an analytic now set to `wanted` (empty
// when it can): the first parameter that shapes the change and differs, with both values.
std::string parameter_mismatch(const Json &made_with, const Json &wanted);

} // namespace casemire
