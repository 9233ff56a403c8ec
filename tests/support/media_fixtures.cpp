#include "support/media_fixtures.h"

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "support/test_support.h"

namespace casemire::test {
namespace fs = std::filesystem;

namespace {

// Bumped whenever the pictures or the encoding options change, so stale cached clips are not
// reused.
constexpr int GENERATOR_VERSION = 5;

// The code is a row of CODE_CELLS cells over the top quarter of the picture: the upper half of a
// cell is white for a one bit and black for a zero, the lower half is the opposite. Comparing the
// two halves of each cell makes reading independent of brightness and of the codec's colour range.
// The first cell is always one and the last always zero, so a picture that merely has stripes is
// not mistaken for a code.
constexpr int CODE_CELLS = 16;
// The two fixed end cells carry no data, which leaves 14 bits, so numbers repeat after 16383.
constexpr int CODE_BITS = CODE_CELLS - 2;
constexpr double CODE_HEIGHT_SHARE = 0.25;
// Minimum grey difference between the halves of a cell; black against white gives about 200 even
// after heavy compression, while flat picture content gives nearly 0.
constexpr double MIN_CELL_CONTRAST = 60.0;

// Folds one byte at a time into a 64-bit value, with unsigned overflow wrapping. Cache names
// depend on the result, so changing either constant orphans every clip already cached.
std::uint64_t fnv1a(const std::string &s)
{
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// Containers are given as file extensions, but ffmpeg's -f option wants the muxer name, and the
// two differ for these cases. Others, such as mp4, mov and avi, pass through unchanged.
std::string muxer_for(const std::string &container)
{
    if (container == "mkv")
        return "matroska";
    if (container == "ts")
        return "mpegts";
    return container;
}

std::string sanitize(std::string s)
{
    // The cast matters because isalnum is undefined for negative char values, which non-ASCII
    // bytes can give.
    for (char &c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    return s;
}

// One encoding thread: a multi-threaded encoder's output depends on how many threads it starts,
// that is on the machine's cores, and the tests cut and damage these files at fixed fractions;
// the same clip must be the same bytes on every machine. Bit-exact muxing leaves out the
// random identifiers and dates some containers carry.
std::vector<std::string> encoder_args(const ClipSpec &spec)
{
    std::vector<std::string> a = {"-c:v", spec.codec, "-fflags", "+bitexact"};
    if (spec.single_thread)
        a.insert(a.end(), {"-threads", "1"});
    if (spec.codec == "libx264") {
        a.insert(a.end(), {"-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"});
        if (spec.gop > 0)
            a.insert(a.end(), {"-g", std::to_string(spec.gop), "-keyint_min",
                               std::to_string(spec.gop), "-sc_threshold", "0"});
        if (spec.b_frames >= 0)
            a.insert(a.end(), {"-bf", std::to_string(spec.b_frames)});
    } else if (spec.codec == "libx265") {
        std::string params = "log-level=error:scenecut=0";
        if (spec.single_thread)
            params += ":frame-threads=1:pools=1";
        if (spec.gop > 0)
            params +=
                ":keyint=" + std::to_string(spec.gop) + ":min-keyint=" + std::to_string(spec.gop);
        if (spec.b_frames >= 0)
            params += ":bframes=" + std::to_string(spec.b_frames);
        a.insert(a.end(), {"-preset", "ultrafast", "-crf", "22", "-pix_fmt", "yuv420p",
                           "-x265-params", params});
    } else if (spec.codec == "mjpeg") {
        a.insert(a.end(), {"-q:v", "3", "-pix_fmt", "yuvj420p"});
    } else {
        a.insert(a.end(), {"-q:v", "3", "-pix_fmt", "yuv420p"});
        if (spec.gop > 0)
            a.insert(a.end(), {"-g", std::to_string(spec.gop)});
        if (spec.b_frames >= 0)
            a.insert(a.end(), {"-bf", std::to_string(spec.b_frames)});
    }
    return a;
}

// Start of frame `n` in units of one nominal frame.
long long frame_units_before(const std::vector<int> &units, int n)
{
    // With no pattern each frame lasts one unit, so frame n starts at n.
    if (units.empty())
        return n;
    long long cycle = 0;
    for (int u : units)
        cycle += u;
    const int period = static_cast<int>(units.size());
    // Whole cycles are added by multiplication and only the rest is summed. For units {1,1,2} and
    // n = 5 this is one cycle of 4 plus 1 + 1, giving 6.
    long long t = static_cast<long long>(n / period) * cycle;
    for (int i = 0; i < n % period; ++i)
        t += units[i];
    return t;
}

// Needs a non-empty frame_units, since the period is a divisor; make_clip calls it only for
// variable_rate() specs. The expression must agree with frame_units_before, or clip_frame_time
// would no longer match the file.
std::string vfr_pts_expression(const ClipSpec &spec)
{
    // Timestamps in units of one nominal frame (see clip_frame_time): whole cycles, plus the part
    // of the cycle before the frame as a sum over runs of equal durations. Commas are escaped for
    // the filter graph.
    const auto &units = spec.frame_units;
    const int period = static_cast<int>(units.size());
    std::ostringstream e;
    e << "setpts=(floor(N/" << period << ")*" << frame_units_before(units, period);
    for (int start = 0; start < period;) {
        int end = start;
        // Grouping equal neighbours keeps the expression short: ten ones followed by ten twos give
        // two terms instead of twenty.
        while (end < period && units[end] == units[start])
            ++end;
        // Each term counts how many frames of its run lie before frame N, clamped between 0 and
        // the run length, times their duration. For {1,1,2} and N = 5, mod is 2: the first run
        // gives 1*2, the second 2*0, and with the full cycle of 4 the sum is 6.
        e << "+" << units[start] << "*min(max(mod(N\\," << period << ")-" << start << "\\,0)\\,"
          << end - start << ")";
        start = end;
    }
    // Units divided by the frame rate are seconds, and dividing by TB turns those into the ticks
    // that setpts expects.
    e << ")*" << spec.fps_den << "/(" << spec.fps_num << "*TB)";
    return e.str();
}

// Writes a display rotation into the track header of an MP4/MOV file: a player turns the stored
// pictures clockwise by `degrees`.
bool write_display_rotation(const fs::path &file, int degrees)
{
    std::string data = read_file(file);
    const auto at = data.find("tkhd");
    // 84 bytes is the length of a version 0 header body after its type tag. Version 1 has wider
    // times and is longer, so the matrix end is checked again once the version is known.
    if (at == std::string::npos || at + 4 + 84 > data.size())
        return false;
    const unsigned char version = static_cast<unsigned char>(data[at + 4]);
    // version/flags, times and ids, duration, reserved, layer, group, volume, reserved.
    const std::size_t matrix =
        at + 4 + 4 + (version == 1 ? 8 + 8 + 4 + 4 + 8 : 4 + 4 + 4 + 4 + 4) + 8 + 2 + 2 + 2 + 2;
    if (matrix + 36 > data.size())
        return false;
    // The matrix entries are 16.16 fixed point, so 1.0 is 65536, except the last of each row,
    // which is 2.30 and has 1.0 at 1 << 30.
    const std::int32_t one = 1 << 16;
    std::int32_t a = one, b = 0, c = 0, d = one;
    // Brings negative and larger angles into 0..359, so -90 is handled as 270.
    switch (((degrees % 360) + 360) % 360) {
    case 90:
        a = 0, b = one, c = -one, d = 0;
        break;
    case 180:
        a = -one, d = -one;
        break;
    case 270:
        a = 0, b = -one, c = one, d = 0;
        break;
    default:
        break;
    }
    const std::int32_t values[9] = {a, b, 0, c, d, 0, 0, 0, 1 << 30};
    for (int i = 0; i < 9; ++i) {
        const auto v = static_cast<std::uint32_t>(values[i]);
        // MP4 stores integers with the highest byte first; -1.0 is written as ff ff 00 00. The
        // bytes are overwritten in place, so the file size and all offsets in it stay valid.
        for (int k = 0; k < 4; ++k)
            data[matrix + 4 * i + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xff);
    }
    write_file(file, data);
    return true;
}

// Shared by burn_frame_number and burned_frame_number, so both agree on where a half-cell lies. At
// 160x120 a cell is 10 wide and each half 15 high; the upper half of cell 3 is drawn over x
// 30..39, y 0..14 and sampled over x 32..36, y 3..10.
cv::Rect cell_rect(int cols, int rows, int cell, bool lower, bool sample_only)
{
    const double cw = static_cast<double>(cols) / CODE_CELLS;
    const double band = rows * CODE_HEIGHT_SHARE;
    const double hh = band / 2.0;
    double x0 = cell * cw, x1 = (cell + 1) * cw;
    double y0 = lower ? hh : 0.0, y1 = lower ? band : hh;
    if (sample_only) {
        // Only the middle of each half-cell is read: its edges are where codecs smear.
        const double mx = (x1 - x0) / 4.0, my = (y1 - y0) / 4.0;
        x0 += mx;
        x1 -= mx;
        y0 += my;
        y1 -= my;
    }
    const int ix0 = static_cast<int>(x0), iy0 = static_cast<int>(y0);
    // Small pictures can round a half-cell to nothing, so each side is kept at least one pixel
    // long; the mean of an empty area would read as black.
    const int ix1 = std::max(ix0 + 1, static_cast<int>(x1));
    const int iy1 = std::max(iy0 + 1, static_cast<int>(y1));
    return cv::Rect(ix0, iy0, ix1 - ix0, iy1 - iy0) & cv::Rect(0, 0, cols, rows);
}

} // namespace

namespace {

// Clips encoded on every core are named apart from the single-threaded ones.
const char *spec_threads_tag(bool single_thread)
{
    return single_thread ? "" : "mt";
}

} // namespace

std::string ClipSpec::file_name() const
{
    std::ostringstream desc;
    desc << GENERATOR_VERSION << '|' << codec << '|' << container << '|' << width << 'x' << height
         << '|' << fps_num << '/' << fps_den << '|' << frame_count << '|' << gop << '|' << b_frames
         << '|' << streamed << '|' << noise << '|' << rotation << '|'
         << (spec_threads_tag(single_thread)) << '|';
    for (int u : frame_units)
        desc << u << ',';
    for (const auto &arg : extra_args)
        desc << '|' << arg;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(desc.str())));
    std::ostringstream name;
    name << sanitize(codec) << '_' << width << 'x' << height << '_' << frame_count << "f_"
         << (variable_rate() ? "vfr_" : "") << (streamed ? "streamed_" : "")
         << (rotation != 0 ? "rot" + std::to_string(rotation) + "_" : "") << std::string(hash, 10)
         << '.' << container;
    return name.str();
}

fs::path clip_cache_dir()
{
    // A variable that is set but empty counts as not set.
    if (const char *d = std::getenv("VT_TEST_DATA"); d && *d)
        return fs::path(d) / "clips";
    return fs::temp_directory_path() / "vtcasemire-clips";
}

std::vector<int> alternating_rates()
{
    std::vector<int> units(10, 1);
    units.insert(units.end(), 10, 2);
    return units;
}

std::vector<int> two_rate_stretches()
{
    std::vector<int> units(30, 1);
    units.insert(units.end(), 30, 2);
    return units;
}

std::vector<int> random_durations()
{
    // The output of mt19937 is fixed by the C++ standard, whereas that of the library
    // distributions is not; the plain modulo therefore gives the same durations on every platform.
    std::mt19937 gen(97);
    std::vector<int> units(23);
    for (int &u : units)
        u = 1 + static_cast<int>(gen() % 3);
    return units;
}

double clip_frame_time(const ClipSpec &spec, int n)
{
    // With alternating_rates at 30 fps, frame 12 starts after 10*1 + 2*2 = 14 units, at 14/30 s.
    return static_cast<double>(frame_units_before(spec.frame_units, n)) / spec.fps();
}

void burn_frame_number(cv::Mat &bgr, int n)
{
    // Higher bits are dropped, so 16384 is burned as 0.
    const int value = n & ((1 << CODE_BITS) - 1);
    for (int cell = 0; cell < CODE_CELLS; ++cell) {
        bool bit;
        if (cell == 0)
            bit = true;
        else if (cell == CODE_CELLS - 1)
            bit = false;
        else
            bit = (value >> (CODE_BITS - cell)) & 1;
        // Both halves are filled completely, leaving nothing of the picture below within the band.
        const cv::Scalar white(255, 255, 255), black(0, 0, 0);
        cv::rectangle(bgr, cell_rect(bgr.cols, bgr.rows, cell, false, false), bit ? white : black,
                      cv::FILLED);
        cv::rectangle(bgr, cell_rect(bgr.cols, bgr.rows, cell, true, false), bit ? black : white,
                      cv::FILLED);
    }
}

int burned_frame_number(const cv::Mat &image)
{
    // The minimum size gives every cell at least one column and, at 8 rows, each half one row of
    // its own.
    if (image.empty() || image.cols < CODE_CELLS || image.rows < 8 || image.depth() != CV_8U)
        return -1;
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else if (image.channels() == 1)
        grey = image;
    else
        return -1;
    int value = 0;
    for (int cell = 0; cell < CODE_CELLS; ++cell) {
        const double upper = cv::mean(grey(cell_rect(grey.cols, grey.rows, cell, false, true)))[0];
        const double lower = cv::mean(grey(cell_rect(grey.cols, grey.rows, cell, true, true)))[0];
        const double diff = upper - lower;
        // One unclear cell rejects the whole picture, since a guessed bit would yield a plausible
        // but wrong number.
        if (std::abs(diff) < MIN_CELL_CONTRAST)
            return -1;
        const bool bit = diff > 0;
        if (cell == 0 && !bit)
            return -1;
        if (cell == CODE_CELLS - 1 && bit)
            return -1;
        // The highest bit comes first, matching the order in burn_frame_number: for 5, only cells
        // 12 and 14 are ones.
        if (cell > 0 && cell < CODE_CELLS - 1)
            value = (value << 1) | (bit ? 1 : 0);
    }
    return value;
}

cv::Mat make_test_frame(int width, int height, int n, int noise)
{
    cv::Mat frame(height, width, CV_8UC3);
    // A slowly drifting diagonal gradient and a moving disc give the encoder real motion to code.
    std::vector<uchar> xs(width);
    for (int x = 0; x < width; ++x)
        xs[x] = static_cast<uchar>(x * 255 / std::max(1, width));
    for (int y = 0; y < height; ++y) {
        const auto shift = static_cast<uchar>(y * 128 / std::max(1, height) + n * 3);
        auto *row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            // The sum wraps at 256. Halving it below keeps blue within 40..167 and red within
            // 73..200, clear of both extremes.
            const uchar g = static_cast<uchar>(xs[x] + shift);
            row[x] =
                cv::Vec3b(static_cast<uchar>(g / 2 + 40), 100, static_cast<uchar>(200 - g / 2));
        }
    }
    const int r = std::max(2, height / 10);
    const int span = std::max(1, width - 2 * r);
    // The disc wraps before it would leave the picture on the right. At 160x120 it has radius 12,
    // moves 2 pixels a frame and is back at its start after 68 frames.
    const int cx = r + (n * std::max(1, width / 60)) % span;
    const int cy = height / 2 + static_cast<int>((height / 6) * std::sin(n / 7.0));
    cv::circle(frame, {cx, cy}, r, cv::Scalar(30, 220, 240), cv::FILLED, cv::LINE_AA);
    const double scale = std::max(0.3, height / 240.0);
    cv::putText(frame, std::to_string(n), {width / 20, height - height / 10},
                cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(255, 255, 255),
                std::max(1, static_cast<int>(scale * 2)));
    if (noise > 0) {
        // Grain goes below zero, so the sum is made in signed 16 bits and clamped to 0..255 on the
        // way back.
        cv::Mat grain(height, width, CV_16SC3);
        // Seeding from the frame number makes the same frame come out identical on every call,
        // while neighbouring frames differ.
        cv::RNG rng(static_cast<std::uint64_t>(n) * 7919 + 17);
        rng.fill(grain, cv::RNG::NORMAL, 0, noise);
        cv::Mat sum;
        frame.convertTo(sum, CV_16SC3);
        sum += grain;
        sum.convertTo(frame, CV_8UC3);
    }
    // Comes last so that neither the disc, the digits nor the grain can alter the code.
    burn_frame_number(frame, n);
    return frame;
}

fs::path make_clip(const fs::path &dir, const ClipSpec &spec, std::string *error)
{
    auto fail = [&](const std::string &message) {
        if (error)
            *error = message;
        return fs::path();
    };
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path target = dir / spec.file_name();
    // An empty file does not count as cached and is encoded again.
    if (fs::exists(target) && fs::file_size(target, ec) > 0)
        return target;

    // The process id keeps encoders in different processes apart. Calls for the same spec within
    // one process share this name and must not overlap.
    const std::string stem = ".tmp-" + std::to_string(::getpid()) + "-" + spec.file_name();
    const fs::path tmp = dir / stem;
    const fs::path log = dir / (stem + ".log");

    // Raw video has no header, so ffmpeg cuts the stream by the size given here; it must equal the
    // size of the frames after turning, with width and height swapped for 90 and 270.
    const bool quarter_turn = spec.rotation % 180 != 0;
    const cv::Size stored =
        quarter_turn ? cv::Size(spec.height, spec.width) : cv::Size(spec.width, spec.height);
    std::vector<std::string> args = {
        "ffmpeg",     "-hide_banner",
        "-nostdin",   "-loglevel",
        "error",      "-y",
        "-f",         "rawvideo",
        "-pix_fmt",   "bgr24",
        "-s",         std::to_string(stored.width) + "x" + std::to_string(stored.height),
        "-framerate", std::to_string(spec.fps_num) + "/" + std::to_string(spec.fps_den),
        "-i",         "pipe:0"};
    // Passthrough keeps the timestamps set by the filter; otherwise ffmpeg may repeat or drop
    // frames to even out the rate.
    if (spec.variable_rate())
        args.insert(args.end(), {"-vf", vfr_pts_expression(spec), "-fps_mode", "passthrough"});
    const auto enc = encoder_args(spec);
    args.insert(args.end(), enc.begin(), enc.end());
    args.insert(args.end(), spec.extra_args.begin(), spec.extra_args.end());
    if (spec.streamed) {
        // The ordinary MP4 and MOV layout needs seeking back to finish the file, which a pipe does
        // not allow, so the output is fragmented.
        if (spec.container == "mp4" || spec.container == "mov")
            args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov"});
        args.insert(args.end(), {"-f", muxer_for(spec.container), "pipe:1"});
    } else {
        args.insert(args.end(), {"-f", muxer_for(spec.container), tmp.string()});
    }

    std::string command;
    for (const auto &a : args)
        command += shell_quote(a) + " ";
    // ffmpeg treats pipe:1 as unseekable even though the shell sends it to a file.
    if (spec.streamed)
        command += "> " + shell_quote(tmp.string()) + " ";
    command += "2> " + shell_quote(log.string());

    // A failing encoder closes the pipe; the write must then fail instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    FILE *pipe = ::popen(command.c_str(), "w");
    if (!pipe)
        return fail("cannot start ffmpeg");
    bool write_ok = true;
    for (int n = 0; n < spec.frame_count && write_ok; ++n) {
        cv::Mat frame = make_test_frame(spec.width, spec.height, n, spec.noise);
        // Stored turned back, so that a player turning it by the rotation shows it upright.
        switch (((spec.rotation % 360) + 360) % 360) {
        case 90:
            cv::rotate(frame, frame, cv::ROTATE_90_COUNTERCLOCKWISE);
            break;
        case 180:
            cv::rotate(frame, frame, cv::ROTATE_180);
            break;
        case 270:
            cv::rotate(frame, frame, cv::ROTATE_90_CLOCKWISE);
            break;
        default:
            break;
        }
        // Writing in one block relies on the rows being contiguous, which holds for a freshly
        // allocated Mat.
        const size_t bytes = frame.total() * frame.elemSize();
        write_ok = std::fwrite(frame.data, 1, bytes, pipe) == bytes;
    }
    // Waits for ffmpeg to exit; only then are the log and the clip complete. The exit status is
    // needed as well as write_ok, because encoding can still fail after the last frame is
    // accepted.
    const int status = ::pclose(pipe);
    const std::string log_text = read_file(log);
    fs::remove(log, ec);
    if (!write_ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(tmp) ||
        fs::file_size(tmp, ec) == 0) {
        fs::remove(tmp, ec);
        return fail("ffmpeg failed for " + spec.file_name() + ": " + log_text);
    }
    // Done before the rename, so that other processes never pick up a clip without its rotation.
    if (spec.rotation % 360 != 0 && !write_display_rotation(tmp, spec.rotation)) {
        fs::remove(tmp, ec);
        return fail("cannot write the rotation of " + spec.file_name());
    }
    fs::rename(tmp, target, ec);
    // If the rename failed but the target exists, another process has placed the same clip, and
    // that one is used.
    if (ec) {
        fs::remove(tmp, ec);
        if (!fs::exists(target))
            return fail("cannot place " + target.string());
    }
    return target;
}

ClipSpec index_first_mp4(int frame_count)
{
    ClipSpec s;
    s.frame_count = frame_count;
    s.gop = 30;
    s.extra_args = {"-movflags", "+faststart"};
    return s;
}

fs::path truncated_copy(const fs::path &src, const fs::path &dir, double fraction)
{
    const std::string data = read_file(src);
    // Rounds down; a fraction of 0.5 keeps 500 of 1001 bytes. The count goes into the name, so
    // cuts of different length from one source do not overwrite each other.
    const auto keep = static_cast<std::size_t>(data.size() * fraction);
    const fs::path out =
        dir / ("truncated-" + std::to_string(keep) + "-" + src.filename().string());
    write_file(out, data.substr(0, keep));
    return out;
}

fs::path random_bytes_file(const fs::path &dir, const std::string &name, std::size_t size,
                           std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    // Takes the low byte of each generator output, so a given seed and size always give the same
    // contents.
    for (auto &c : data)
        c = static_cast<char>(gen() & 0xff);
    const fs::path out = dir / name;
    write_file(out, data);
    return out;
}

fs::path padded_clip_file(const fs::path &dir, const std::string &name, std::size_t size,
                          std::uint32_t seed)
{
    ClipSpec spec;
    spec.codec = "mjpeg";
    spec.container = "avi";
    spec.frame_count = 5;
    std::string error;
    const fs::path clip = make_clip(clip_cache_dir(), spec, &error);
    if (clip.empty())
        throw std::runtime_error("could not make the clip of a padded file: " + error);
    std::string data = read_file(clip);
    std::mt19937 gen(seed);
    // The seed also marks the clip's own bytes, so two padded files never share a fingerprint.
    data.append(4, static_cast<char>(seed & 0xff));
    while (data.size() < size)
        data.push_back(static_cast<char>(gen() & 0xff));
    const fs::path out = dir / name;
    write_file(out, data);
    return out;
}

int probed_frame_count(const fs::path &file)
{
    std::string out;
    const int rc = run_command(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
        "-of csv=p=0 " +
            shell_quote(file.string()),
        &out);
    if (rc != 0)
        return -1;
    try {
        return std::stoi(out);
    } catch (const std::exception &) {
        return -1;
    }
}

} // namespace casemire::test
