#include "playback/video_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <spdlog/logger.h>

#include <QScopeGuard>

#include "playback/media_decoder.h"
#include "playback/recent_pictures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace casemire {

namespace {

// The capture's position is unknown (a decode failed midway); -1 means a fresh capture whose
// next frame is frame 0.
constexpr int POSITION_UNKNOWN = -2;
constexpr int SHORT_JUMP_MAX = 16;
constexpr double SEEK_MARGIN_MS = 500.0;
constexpr long long MAX_VALID_FRAME_COUNT = 100000000;
constexpr auto COUNT_STOP_TIMEOUT = std::chrono::milliseconds(1000);
constexpr int COUNT_REPORT_EVERY = 100;

struct Rate
{
    double rate;    // used for frame/time conversions
    double fps;     // the metadata's (or 30.0)
    bool effective; // rate is frame count / duration rather than fps
};

Rate working_rate(const VideoMetadata *md)
{
    const double fps = md && md->fps > 0 ? md->fps : 30.0;
    if (md && md->duration > 0 && md->total_frames > 0) {
        // Variable-rate files whose counted frames and duration disagree with the nominal rate
        // map frame numbers onto time through the rate they actually have.
        const double effective = md->total_frames / md->duration;
        if (std::abs(effective - fps) > 0.5)
            return {effective, fps, true};
    }
    return {fps, fps, false};
}

std::unique_ptr<cv::VideoCapture> open_capture(const std::string &path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return nullptr;
    try {
        auto capture = std::make_unique<cv::VideoCapture>();
        // The FFmpeg backend when OpenCV has it, so every machine demuxes the same way (and no
        // other backend gets to guess at a damaged file).
        const int api =
            cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
        if (!capture->open(media::local_media_path(path), api) || !capture->isOpened())
            return nullptr;
        // Pictures are turned upright by the reader itself, from the stream's display matrix the
        // way players read it (this OpenCV turns quarter-turned video the wrong way round).
        capture->set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
        return capture;
    } catch (const cv::Exception &) {
        return nullptr;
    }
}

bool grab(cv::VideoCapture &cap)
{
    try {
        return cap.grab();
    } catch (const cv::Exception &) {
        return false;
    }
}

// Converts the frame grabbed last into a fresh 8-bit BGR image, turned upright by `rotation`
// (clockwise degrees).
bool retrieve_bgr(cv::VideoCapture &cap, cv::Mat &out, int rotation)
{
    try {
        cv::Mat frame;
        if (!cap.retrieve(frame) || frame.empty())
            return false;
        if (frame.depth() != CV_8U)
            return false;
        if (frame.channels() == 1)
            cv::cvtColor(frame, frame, cv::COLOR_GRAY2BGR);
        else if (frame.channels() == 4)
            cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
        else if (frame.channels() != 3)
            return false;
        media::turn_upright(frame, out, rotation);
        return true;
    } catch (const cv::Exception &) {
        return false;
    }
}

double position_ms(cv::VideoCapture &cap)
{
    try {
        return cap.get(cv::CAP_PROP_POS_MSEC);
    } catch (const cv::Exception &) {
        return -1.0;
    }
}

bool seek_ms(cv::VideoCapture &cap, double ms)
{
    try {
        return cap.set(cv::CAP_PROP_POS_MSEC, ms);
    } catch (const cv::Exception &) {
        return false;
    }
}

// Numbers of decoded frames come from the times the capture reports for them, so a frame is never
// numbered by where the reader believes the capture is: a seek that lands elsewhere, frames lost
// to damage or a variable frame rate cannot shift the numbers of the frames that follow.

// After a seek: the number the frame's time gives, never below the frame before it. A frame
// without a usable time (none reported, or 0 after frames that had one) counts on by one.
int label_frame(double ms, double rate, int previous)
{
    if (ms < 0 || (ms == 0 && previous >= 0))
        return previous + 1;
    return std::max(previous, detail::timestamp_to_frame_index(ms / 1000.0, rate));
}

// Stepping on from a known frame: at least one more than the frame before, more when the time
// says frames are missing in between. Every picture gets a number of its own.
int step_label(double ms, double rate, int previous)
{
    if (ms < 0 || (ms == 0 && previous >= 0))
        return previous + 1;
    return std::max(previous + 1, detail::timestamp_to_frame_index(ms / 1000.0, rate));
}

std::string fourcc_text(double value)
{
    const auto code = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xff);
        // Keep the record printable for logs and the project file.
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return text;
}

} // namespace

struct VideoReader::Impl final : detail::ReaderCore
{
    explicit Impl(int cache_size)
        : ReaderCore("playback.video_reader", COUNT_REPORT_EVERY)
        , cache(cache_size)
        , recent(detail::RecentPictures::Colours::AsCapture)
    {
        warn_without_complete_callback = true;
    }

    std::unique_ptr<cv::VideoCapture> capture;
    FrameCache cache;
    // The pictures the decoder below passed while reading an indexed file (not while prefetching,
    // which would push out the pictures just below a seek that backward playback starts from).
    // The capture's own pictures are not among them: it hands out converted images only.
    detail::RecentPictures recent;
    bool remembering = false;
    // Number of the frame the capture decoded last, its current frame (see POSITION_UNKNOWN).
    int position = POSITION_UNKNOWN;
    // Number of the frame decoded before it. The numbers after this one up to `position` have no
    // picture of their own (frames lost, or a slow stretch of a variable-rate file): the current
    // frame is the first picture at or after them and answers them without decoding. (Numbering
    // by time only.)
    int before_position = POSITION_UNKNOWN;
    // A decode failed (end of file, damage). OpenCV's capture can hand out stale pictures with
    // wrong times after that, so it is reopened before its next use.
    bool exhausted = false;
    // Frames every way of reading has failed on (damage, or the end of a cut file whose header
    // promises more): not searched for again until the file is reopened, as playback retries a
    // failed frame on every tick and each search decodes up to the whole file.
    std::set<int> unreadable;
    // The file's rate was not believed at open: its timestamps, made from that rate, are not
    // presentation times worth showing either.
    bool rate_rejected = false;
    // Clockwise degrees that turn the stored pictures upright.
    int rotation = 0;
    // The stream header's frame count: OpenCV refuses to decode on once its own frame counter
    // passes it (0: no such limit).
    std::int64_t header_frames = 0;

    // Numbering by the index. OpenCV reports a decoded picture's time as (its timestamp - the
    // stream's start) in ms; with the index that names the picture. Its seeks go by frame slots of
    // its own rate: it seeks the demuxer to the keyframe before slot - 16, numbers the picture it
    // lands on by that picture's slot less the slot of the first picture it ever decoded, and
    // decodes on until its count reaches the slot asked for. `calibrated` is set once the capture
    // has decoded its first picture (from a fresh open) and the values below are known.
    bool calibrated = false;
    // Slot of the first picture (OpenCV's first frame number).
    std::int64_t first_slot = 0;
    // Decode-order files: packets the decoder holds before a picture comes out.
    int decode_delay = 0;
    double capture_fps = 0.0;
    double capture_total = 0.0;

    // The media layer's decoder on the same file, once it is indexed. OpenCV's own seek cannot be
    // steered to the keyframe at or before a target: it always restarts at the keyframe before
    // slot - 16, so a target up to 16 pictures after a keyframe costs it the whole group before,
    // and a reverse chunk starting at a keyframe two groups. This decoder seeks to the keyframe at
    // or before the target and decodes each group once, forwards; its pictures are converted
    // exactly as the capture converts them, so a picture is the same whichever way it was
    // reached. Opened on first use, it serves every seek, range and prefetch of an indexed file
    // and the sequential reads that follow them; the capture keeps sequential reading from the
    // start, files without an index, and whatever the decoder cannot give.
    media::VideoDecoder decoder;
    media::PictureLocator locator;
    media::PictureConverter converter;
    // The decoder's current picture, and the next one while it is identified.
    media::FramePtr picture = media::make_frame();
    media::FramePtr incoming = media::make_frame();
    // Number of the picture in `picture`; -1 when the decoder is not positioned.
    int direct_position = -1;
    // The decoder cannot read this file: the capture does everything until the next open.
    bool direct_unusable = false;

    void forget_position()
    {
        position = POSITION_UNKNOWN;
        before_position = POSITION_UNKNOWN;
    }
    bool grab_next()
    {
        if (grab(*capture))
            return true;
        exhausted = true;
        return false;
    }
    bool reopen_locked();
    bool ensure_usable_locked() { return capture && (!exhausted || reopen_locked()); }
    std::optional<int> land_locked(double at_ms, int target, double rate, bool diag,
                                   bool target_in_file);
    std::optional<cv::Mat> read_by_time_locked(int frame_num, const VideoMetadata &md);
    std::optional<cv::Mat> step_forward_locked(int frame_num, double rate);
    std::optional<cv::Mat> seek_and_read_locked(int frame_num, const VideoMetadata &md,
                                                const Rate &r);
    std::optional<cv::Mat> decode_forward_locked(int frame_num, const Rate &r, double at_ms,
                                                 bool target_in_file);
    std::optional<cv::Mat> read_at_time_checked_locked(int frame_num, const Rate &r,
                                                       double target_ms, bool *landed_elsewhere);
    std::optional<cv::Mat> read_from_start_locked(int frame_num, double rate);
    std::optional<cv::Mat> keep(int frame_num, int label, int before, const cv::Mat &image);

    // Numbering by the index.
    bool calibrate_locked();
    std::optional<int> identify_locked(double ms, int previous) const;
    std::int64_t slot_of_keyframe(int keyframe) const;
    int aim_locked(int target) const;
    bool land_indexed_locked(int target);
    bool step_indexed_locked(int target);
    bool decodes_on(int from, int target) const;
    int capture_start() const;
    bool capture_reaches(int target) const;
    std::optional<cv::Mat> read_indexed_locked(int frame_num);
    std::optional<cv::Mat> read_by_capture_locked(int frame_num);
    int prefetch_indexed_locked(int lower, int upper);
    int prefetch_by_capture_locked(int lower, int upper);

    // The decoder of the media layer (numbering by the index only).
    void forget_direct()
    {
        direct_position = -1;
        av_frame_unref(picture.get());
    }
    void close_direct()
    {
        forget_direct();
        decoder.close();
        locator.set_index(nullptr);
    }
    bool direct_ready_locked();
    bool direct_seek_locked(int target);
    bool direct_step_locked(int until, int cache_from, int cache_to, int *cached);
    bool direct_image_locked(cv::Mat &out);
    std::optional<cv::Mat> read_direct_locked(int frame_num, bool seek);

    // ReaderCore
    detail::OpenedFile open_file_locked(const std::string &path,
                                        const detail::OpenRequest &request) override;
    void log_opened(const VideoMetadata &md) override;
    void close_file_locked() override;
    bool refresh_locked(const VideoMetadata &md) override;
    void forget_position_locked() override
    {
        forget_position();
        forget_direct();
        calibrated = false;
        unreadable.clear();
    }
    std::optional<cv::Mat> read_locked(int frame_num, const VideoMetadata &md) override
    {
        if (index)
            return read_indexed_locked(frame_num);
        return read_by_time_locked(frame_num, md);
    }
    std::optional<NumberedFrame>
    read_at_time_without_index_locked(double seconds, const VideoMetadata &md) override;
    int prefetch_locked(int lower, int upper, const VideoMetadata &md) override;
    std::shared_ptr<VideoMetadata>
    indexed_metadata(const VideoMetadata &md, const FrameIndexPtr &idx, bool counted) override;
    std::optional<detail::FallbackCount>
    count_without_index(const std::string &path, detail::FrameCountTask &task,
                        const std::function<void(int)> &progress) override;
    std::shared_ptr<VideoMetadata> counted_metadata(const VideoMetadata &md,
                                                    const detail::FallbackCount &count) override;
    void log_counted(const VideoMetadata &md) override
    {
        log->info("Frame count complete: {} frames, duration: {:.2f}s", md.total_frames,
                  md.duration);
    }
    double time_rate(const VideoMetadata &md) const override { return working_rate(&md).rate; }

    std::optional<cv::Mat> cache_get(int frame_num) override { return cache.get(frame_num); }
    void cache_clear() override
    {
        cache.clear();
        recent.clear();
    }
    detail::RecentPictures *recent_pictures() override { return &recent; }
    void remember_direct()
    {
        if (remembering && direct_position >= 0)
            recent.keep(direct_position, picture.get(), rotation,
                        {decoder.codec()->coded_width, decoder.codec()->coded_height});
    }
    int cache_size() const override { return cache.size(); }
    int cache_capacity() const override { return cache.max_size(); }
    void set_cache_capacity(int capacity) override { cache.set_max_size(capacity); }
};

bool VideoReader::Impl::reopen_locked()
{
    const auto md = meta.load();
    if (capture)
        capture->release();
    capture.reset();
    forget_position();
    exhausted = false;
    if (!md)
        return false;
    capture = open_capture(md->path);
    if (!capture)
        return false;
    position = -1;
    calibrated = false;
    return true;
}

// Records the capture's current frame (`label`, decoded after `before`) as the answer for
// `frame_num`.
std::optional<cv::Mat> VideoReader::Impl::keep(int frame_num, int label, int before,
                                               const cv::Mat &image)
{
    position = label;
    before_position = std::min(before, frame_num - 1);
    cache.put(frame_num, image);
    return image;
}

// Seeks to `at_ms` and decodes the first frame there, which must not lie after `target`. A backend
// that lands late (OpenCV misses by whole keyframe intervals on MPEG-TS near the start and on
// variable-rate files), or that cannot decode anything after the seek although the file has the
// target, is restarted from the first frame of the file. Returns the number of the frame decoded.
std::optional<int> VideoReader::Impl::land_locked(double at_ms, int target, double rate, bool diag,
                                                  bool target_in_file)
{
    if (!ensure_usable_locked())
        return std::nullopt;
    seek_ms(*capture, at_ms);
    bool ok = grab_next();
    if (ok && at_ms > 0 && label_frame(position_ms(*capture), rate, -1) > target) {
        // Landed after the target: once more from the margin before it.
        const double earlier = std::max(0.0, at_ms - SEEK_MARGIN_MS);
        log->debug("Seek for frame {} landed late, seeking again at {:.1f} ms", target, earlier);
        at_ms = earlier;
        seek_ms(*capture, at_ms);
        ok = grab_next();
    }
    const double ms = ok ? position_ms(*capture) : -1.0;
    const int label = ok ? label_frame(ms, rate, -1) : -1;
    // A frame without a time after a seek past the start (the damaged last frame of a cut file)
    // cannot be placed: taking its 0 for the start of the file would misnumber it.
    if (ok && ms <= 0 && at_ms >= 500.0 / rate)
        ok = false;
    if (diag) {
        double pos_frames = -1;
        try {
            pos_frames = capture->get(cv::CAP_PROP_POS_FRAMES);
        } catch (const cv::Exception &) {
        }
        log->info("DIAG seek landed: CAP_POS_FRAMES={}, CAP_POS_MSEC={:.1f}, estimated_frame={}, "
                  "frames_to_skip={}",
                  static_cast<long long>(pos_frames), ms, label, target - label);
    }
    if (ok && label <= target)
        return label;
    if (!ok && !target_in_file)
        return std::nullopt;
    log->debug("Seek for frame {} landed {}, restarting from the first frame", target,
               ok ? "on frame " + std::to_string(label) : std::string("nowhere known"));
    if (!reopen_locked() || !grab_next())
        return std::nullopt;
    return label_frame(position_ms(*capture), rate, -1);
}

std::optional<cv::Mat> VideoReader::Impl::decode_forward_locked(int frame_num, const Rate &r,
                                                                double at_ms, bool target_in_file)
{
    const bool caching = cache.max_size() > 0;
    const auto first = land_locked(at_ms, frame_num, r.rate, true, target_in_file);
    if (!first) {
        log->warn("Failed to read while seeking to frame {}", frame_num);
        forget_position();
        return std::nullopt;
    }
    int label = *first;
    int before = frame_num - 1;
    const int budget = std::max(1, frame_num - label + 10);
    for (int decoded = 1;; ++decoded) {
        if (label >= frame_num) {
            cv::Mat image;
            if (!retrieve_bgr(*capture, image, rotation))
                break;
            return keep(frame_num, label, before, image);
        }
        if (caching && label >= 0) {
            // Frames passed on the way are worth keeping: stepping back right after a seek is
            // then served from the cache.
            cv::Mat image;
            if (retrieve_bgr(*capture, image, rotation))
                cache.put(label, image);
        }
        if (decoded >= budget)
            break;
        if (!grab_next()) {
            log->warn("Failed to read while seeking to frame {}", frame_num);
            break;
        }
        before = label;
        label = label_frame(position_ms(*capture), r.rate, label);
    }
    forget_position();
    return std::nullopt;
}

// Seeks straight to the target's time and accepts the frame only when its time says it is the
// target (one frame either way with an effective rate, whose numbers are estimates anyway).
std::optional<cv::Mat> VideoReader::Impl::read_at_time_checked_locked(int frame_num, const Rate &r,
                                                                      double target_ms,
                                                                      bool *landed_elsewhere)
{
    if (ensure_usable_locked()) {
        seek_ms(*capture, target_ms);
        if (grab_next()) {
            const int label = label_frame(position_ms(*capture), r.rate, -1);
            const bool accepted =
                label == frame_num || (r.effective && std::abs(label - frame_num) <= 1);
            cv::Mat image;
            if (accepted && retrieve_bgr(*capture, image, rotation))
                return keep(frame_num, label, frame_num - 1, image);
            if (!accepted && landed_elsewhere)
                *landed_elsewhere = true;
        }
    }
    forget_position();
    return std::nullopt;
}

// Decodes from the first frame of a freshly opened capture up to the target, numbering frames as
// sequential reading does: slow, but right even when the file cannot be seeked at all.
std::optional<cv::Mat> VideoReader::Impl::read_from_start_locked(int frame_num, double rate)
{
    if (!reopen_locked())
        return std::nullopt;
    return step_forward_locked(frame_num, rate);
}

// Decodes on from the current frame, without seeking, to the first frame numbered `frame_num` or
// more; only that one is converted.
std::optional<cv::Mat> VideoReader::Impl::step_forward_locked(int frame_num, double rate)
{
    int label = position;
    int before = before_position;
    while (label < frame_num) {
        if (!grab_next()) {
            forget_position();
            return std::nullopt;
        }
        before = label;
        label = step_label(position_ms(*capture), rate, label);
    }
    cv::Mat image;
    if (!retrieve_bgr(*capture, image, rotation)) {
        forget_position();
        return std::nullopt;
    }
    return keep(frame_num, label, before, image);
}

std::optional<cv::Mat>
VideoReader::Impl::seek_and_read_locked(int frame_num, const VideoMetadata &md, const Rate &r)
{
    if (r.effective)
        log->info("DIAG seek: using effective_fps={:.2f} instead of raw fps={:.2f}", r.rate, r.fps);
    // OpenCV's own time seek already decodes from the keyframe before the time up to the frame
    // there, so seeking straight to the target costs no more than that; a margin before it would
    // add its frames to every seek, and send OpenCV to the previous keyframe whenever one lies in
    // the margin. A seek that lands late is retried with the margin (see land_locked).
    const double target_ms = frame_num / r.rate * 1000.0;
    const double at_ms = target_ms;
    log->info("DIAG seek: frame_num={}, fps={:.2f}, target_ms={:.1f}, seek_ms={:.1f}", frame_num,
              r.rate, target_ms, at_ms);
    const bool within_file = md.total_frames > 0 && frame_num < md.total_frames;
    if (auto image = decode_forward_locked(frame_num, r, at_ms, within_file))
        return image;

    log->debug("Sequential read didn't reach frame {}, trying direct timestamp seek", frame_num);
    if (auto image = read_at_time_checked_locked(frame_num, r, target_ms, nullptr))
        return image;

    bool from_start_tried = false;
    if (frame_num < 100) {
        log->debug("All seeks failed for frame {}, trying from beginning", frame_num);
        if (auto image = read_from_start_locked(frame_num, r.rate))
            return image;
        from_start_tried = true;
    }

    log->warn("Failed to read frame {} after all attempts, reopening capture", frame_num);
    if (reopen_locked()) {
        bool landed_elsewhere = false;
        if (auto image = read_at_time_checked_locked(frame_num, r, target_ms, &landed_elsewhere))
            return image;
        // A capture that lands on the wrong frame, or cannot seek to a frame the file has, is
        // read from the start rather than given up on.
        if (!from_start_tried && (landed_elsewhere || within_file))
            if (auto image = read_from_start_locked(frame_num, r.rate))
                return image;
    }
    log->warn("Frame {} unreadable even after capture reopen", frame_num);
    forget_position();
    if (unreadable.size() < 100000)
        unreadable.insert(frame_num);
    return std::nullopt;
}

std::optional<cv::Mat> VideoReader::Impl::read_by_time_locked(int frame_num,
                                                              const VideoMetadata &md)
{
    if (unreadable.count(frame_num) || !ensure_usable_locked())
        return std::nullopt;
    const Rate r = working_rate(&md);
    // The current frame answers the numbers between the frame before it and its own.
    if (position >= 0 && frame_num <= position && frame_num > before_position) {
        cv::Mat image;
        if (retrieve_bgr(*capture, image, rotation)) {
            cache.put(frame_num, image);
            return image;
        }
    }
    // Sequential reads and forward jumps of up to 16 frames decode on without a seek.
    const int gap = frame_num - position;
    if ((position >= -1 && gap == 1) || (position >= 0 && gap > 1 && gap <= SHORT_JUMP_MAX)) {
        if (auto image = step_forward_locked(frame_num, r.rate))
            return image;
        if (!ensure_usable_locked())
            return std::nullopt;
    }
    return seek_and_read_locked(frame_num, md, r);
}

// ---------------------------------------------------------------------------------------------
// Numbering by the index

// Opens the capture afresh and decodes its first picture, which is picture 0: what OpenCV reports
// for it fixes how its slots and times line up with the index.
bool VideoReader::Impl::calibrate_locked()
{
    calibrated = false;
    if (!reopen_locked() || !grab_next()) {
        forget_position();
        return false;
    }
    capture_fps = capture->get(cv::CAP_PROP_FPS);
    capture_total = capture->get(cv::CAP_PROP_FRAME_COUNT);
    const double ms = position_ms(*capture);
    // As OpenCV numbers the first picture it decodes (and rounding as it does: its numbers are
    // the ones matched).
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    first_slot = static_cast<std::int64_t>(capture_fps * (ms / 1000.0) + 0.5);
    decode_delay = 0;
    if (index->identity == FrameIndex::Identity::DecodeOrder && ms > 0) {
        const auto dts =
            index->stream_start + std::llround(ms / 1000.0 / index->time_base_seconds());
        if (const auto completing = index->decode_index_of(dts))
            decode_delay = *completing;
    }
    position = 0;
    before_position = -1;
    calibrated = true;
    return true;
}

// The picture the capture decoded last, from the time it reports (`previous`: the picture decoded
// before it, -1 right after a seek). OpenCV reports 0 for a picture it has no time for (the last
// pictures a decoder gives up at the end of the stream), and for a picture whose timestamp is 0 it
// reports the decoding time of the packet that completed it instead: those are counted on from the
// picture before, and are unknown right after a seek.
std::optional<int> VideoReader::Impl::identify_locked(double ms, int previous) const
{
    const double tb = index->time_base_seconds();
    std::optional<int> found;
    // Shown after the last picture the index holds (a file cut short, whose index ends before its
    // lost pictures).
    bool past_end = false;
    if (ms > 0 && tb > 0) {
        const std::int64_t stamp = index->stream_start + std::llround(ms / 1000.0 / tb);
        if (index->identity == FrameIndex::Identity::PresentationTime) {
            found = index->picture_near_timestamp(stamp, 2);
            past_end = !found && !index->timestamps.empty() && stamp > index->timestamps.back();
        } else if (const auto completing = index->decode_index_of(stamp)) {
            found = *completing - decode_delay;
        }
    }
    if (previous >= 0) {
        // Past every number, never one of them.
        if (past_end)
            return std::max(previous + 1, index->count());
        if (!found || *found <= previous)
            return previous + 1;
        return found;
    }
    if (found && *found < 0)
        return std::nullopt;
    return found;
}

// OpenCV's slot of keyframe `keyframe` when a seek lands on it.
std::int64_t VideoReader::Impl::slot_of_keyframe(int keyframe) const
{
    if (keyframe == 0)
        return first_slot;
    const FrameIndex::Keyframe &k = index->keyframes[keyframe];
    std::int64_t reported = k.timestamp;
    if (index->identity == FrameIndex::Identity::DecodeOrder) {
        // It reports the decoding time of the packet that completed the keyframe.
        const auto completing = static_cast<std::size_t>(k.picture + decode_delay);
        if (completing < index->decode_timestamps.size())
            reported = index->decode_timestamps[completing];
    }
    const double seconds = (reported - index->stream_start) * index->time_base_seconds();
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): rounded as OpenCV rounds
    return static_cast<std::int64_t>(capture_fps * seconds + 0.5);
}

// The frame slot to ask OpenCV for so that its seek lands on `target`. OpenCV lands on the
// keyframe K before slot - 16 and then counts pictures: the landing is K + slot - slot(K) +
// first slot. The keyframes before the target are tried in turn for one whose own seek point
// agrees. On a constant-rate file this is the target itself; on a variable-rate file the slot
// differs from the target by the empty or crowded slots between K and the target.
int VideoReader::Impl::aim_locked(int target) const
{
    if (target <= 0 || !(capture_fps > 0) || index->keyframes.empty())
        return std::max(0, target);
    const double tb = index->time_base_seconds();
    for (int j = index->keyframe_at_or_before(target - 1); j >= 0; --j) {
        const FrameIndex::Keyframe &k = index->keyframes[j];
        if (k.picture >= target)
            continue;
        // OpenCV's counter runs `drift` ahead of the picture numbers from this keyframe on; it
        // must stay within the counts OpenCV holds to, or it stops decoding short of the target.
        const std::int64_t drift = slot_of_keyframe(j) - first_slot - k.picture;
        const std::int64_t slot = target + drift;
        if (slot < 1 || (header_frames > 0 && slot > header_frames) ||
            (capture_total > 0 && slot > capture_total))
            continue;
        const std::int64_t back = std::max<std::int64_t>(0, slot - 16);
        int lands = 0;
        if (back > 0 && tb > 0) {
            const std::int64_t stamp =
                // NOLINTNEXTLINE(bugprone-incorrect-roundings): rounded as OpenCV rounds
                index->stream_start + static_cast<std::int64_t>(back / capture_fps / tb + 0.5);
            const auto it = std::upper_bound(
                index->keyframes.begin(), index->keyframes.end(), stamp,
                [](std::int64_t s, const FrameIndex::Keyframe &kf) { return s < kf.timestamp; });
            lands = std::max(0, static_cast<int>(it - index->keyframes.begin()) - 1);
        }
        if (lands == j)
            return static_cast<int>(std::min<std::int64_t>(slot, std::numeric_limits<int>::max()));
    }
    return target;
}

// Puts the capture on a picture at or before `target` (recorded in `position`). A seek that lands
// after the target is aimed again by the difference; after that the capture restarts from the
// first picture.
bool VideoReader::Impl::land_indexed_locked(int target)
{
    if (!calibrated && !calibrate_locked())
        return false;
    if (position == target || decodes_on(position, target))
        return true;
    // Aimed at the target; a landing after it is aimed again by the difference. A picture that
    // cannot be told (the last pictures of a stream, which the decoder gives up without times)
    // makes the aim earlier, so the target is reached by stepping from a picture that can.
    int aim = target;
    int slot = aim_locked(aim);
    for (int attempt = 0; attempt < 4 && slot > 0; ++attempt) {
        if (!ensure_usable_locked() || !calibrated)
            break;
        log->info("DIAG seek: frame_num={}, fps={:.2f}, target_ms={:.1f}, seek_ms={:.1f}", target,
                  capture_fps, index->seconds(target) * 1000.0, slot / capture_fps * 1000.0);
        try {
            capture->set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(slot));
        } catch (const cv::Exception &) {
            break;
        }
        if (!grab_next())
            break;
        const double ms = position_ms(*capture);
        const std::optional<int> landed = identify_locked(ms, -1);
        log->info("DIAG seek landed: CAP_POS_MSEC={:.1f}, estimated_frame={}, frames_to_skip={}",
                  ms, landed.value_or(-1), landed ? target - *landed : 0);
        if (!landed) {
            aim = std::max(0, aim - SHORT_JUMP_MAX / 2);
            slot = aim_locked(aim);
            continue;
        }
        if (*landed <= target) {
            position = *landed;
            before_position = position - 1;
            return true;
        }
        slot -= *landed - target;
    }
    // From the first picture: slow, but right wherever the capture cannot be aimed.
    log->debug("Seek for frame {} did not land before it, restarting from the first frame", target);
    return calibrate_locked();
}

// Decodes on from the current picture to `target`, recognising each picture.
bool VideoReader::Impl::step_indexed_locked(int target)
{
    while (position < target) {
        if (!grab_next()) {
            forget_position();
            return false;
        }
        before_position = position;
        position = *identify_locked(position_ms(*capture), position);
    }
    return position == target;
}

// Through the capture: decoding on from its current picture, or seeking it.
std::optional<cv::Mat> VideoReader::Impl::read_by_capture_locked(int frame_num)
{
    if (unreadable.count(frame_num) || frame_num >= index->count())
        return std::nullopt;
    if ((capture && exhausted) || !calibrated) {
        if (!calibrate_locked())
            return std::nullopt;
    }
    const bool caching = cache.max_size() > 0;
    for (int attempt = 0; attempt < 2 && position != frame_num; ++attempt) {
        const bool ahead = decodes_on(position, frame_num);
        if (attempt > 0) {
            // The capture stopped short (it keeps to frame counts of its own): from the first
            // picture, where its count and the picture numbers agree.
            if (!calibrate_locked())
                return std::nullopt;
        } else if (!ahead && !land_indexed_locked(frame_num)) {
            return std::nullopt;
        }
        // Pictures passed on the way after a seek are worth keeping: stepping back right after a
        // seek is then served from the cache.
        while (position >= 0 && position < frame_num) {
            if (caching && !ahead) {
                cv::Mat image;
                if (retrieve_bgr(*capture, image, rotation))
                    cache.put(position, image);
            }
            if (!step_indexed_locked(position + 1))
                break;
        }
        if (position > frame_num)
            break;
    }
    if (position != frame_num) {
        // The decoder never gave this picture (damage), or the stream ended before it.
        log->warn("Frame {} could not be decoded", frame_num);
        if (unreadable.size() < 100000)
            unreadable.insert(frame_num);
        if (position < 0)
            calibrated = false;
        return std::nullopt;
    }
    cv::Mat image;
    if (!retrieve_bgr(*capture, image, rotation)) {
        forget_position();
        calibrated = false;
        return std::nullopt;
    }
    cache.put(frame_num, image);
    return image;
}

int VideoReader::Impl::prefetch_by_capture_locked(int lower, int upper)
{
    if (!calibrated && !calibrate_locked())
        return 0;
    if (exhausted && !calibrate_locked())
        return 0;
    if (!(position >= 0 && position <= lower) && !land_indexed_locked(lower))
        return 0;
    int cached = 0;
    for (;;) {
        if (position >= lower && position <= upper) {
            cv::Mat image;
            if (retrieve_bgr(*capture, image, rotation)) {
                cache.put(position, image);
                ++cached;
            }
        }
        if (position >= upper)
            break;
        const int next = position + 1;
        if (!step_indexed_locked(next) && position < next)
            break;
    }
    return cached;
}

// Decoding on from picture `from` beats a seek to `target`: a few pictures ahead, or anywhere
// ahead in the same keyframe group (a seek would restart at that keyframe or an earlier one).
bool VideoReader::Impl::decodes_on(int from, int target) const
{
    return from >= 0 && target > from &&
           (target - from <= SHORT_JUMP_MAX ||
            index->keyframe_at_or_before(target) == index->keyframe_at_or_before(from));
}

// The picture the capture stands on; -1 when it stands on none (its next read starts from the
// first picture, or it would have to seek).
int VideoReader::Impl::capture_start() const
{
    return capture && calibrated && !exhausted && position >= 0 ? position : -1;
}

// The capture gives `target` by decoding on, without a seek.
bool VideoReader::Impl::capture_reaches(int target) const
{
    if (!capture)
        return false;
    if (!calibrated || exhausted) // its next read starts it afresh on the first picture
        return target == 0 || decodes_on(0, target);
    return position >= 0 && (target == position || decodes_on(position, target));
}

bool VideoReader::Impl::direct_ready_locked()
{
    if (direct_unusable || !index)
        return false;
    if (!decoder.is_open()) {
        const auto md = meta.load();
        if (!md)
            return false;
        const std::string error = decoder.open(md->path);
        if (!error.empty()) {
            log->warn("Cannot decode {} without the capture ({}): every picture is read through "
                      "it",
                      md->path, error);
            direct_unusable = true;
            return false;
        }
    }
    if (locator.index() != index) {
        locator.set_index(index);
        forget_direct();
    }
    return true;
}

// Seeks the decoder to the keyframe at or before `target` and holds the first picture there.
bool VideoReader::Impl::direct_seek_locked(int target)
{
    if (!direct_ready_locked())
        return false;
    const auto md = meta.load();
    const double target_ms = index->seconds(target) * 1000.0;
    log->info("DIAG seek: frame_num={}, fps={:.2f}, target_ms={:.1f}, seek_ms={:.1f}", target,
              md ? md->fps : 0.0, target_ms, target_ms);
    const auto first = media::seek_to_picture(decoder, locator, target, picture.get());
    if (!first || *first < 0 || *first >= index->count()) {
        log->debug("Seek for frame {} found no keyframe before it", target);
        forget_direct();
        return false;
    }
    direct_position = *first;
    remember_direct();
    log->info("DIAG seek landed: keyframe_ms={:.1f}, estimated_frame={}, frames_to_skip={}",
              index->seconds(*first) * 1000.0, *first, target - *first);
    return true;
}

// Decodes on until the current picture is numbered `until` or more, caching (and counting in
// `cached`) the pictures numbered cache_from..cache_to on the way, the current one included.
// False when the stream ends or breaks off first, or when no picture has that number.
bool VideoReader::Impl::direct_step_locked(int until, int cache_from, int cache_to, int *cached)
{
    auto keep = [&] {
        if (direct_position < cache_from || direct_position > cache_to)
            return;
        cv::Mat image;
        if (direct_image_locked(image)) {
            cache.put(direct_position, image);
            if (cached)
                ++*cached;
        }
    };
    if (direct_position < 0)
        return false;
    keep();
    while (direct_position < until) {
        const int ret = decoder.next(incoming.get());
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                log->warn("Error reading frames: {}", media::av_error_text(ret));
            forget_direct();
            return false;
        }
        const int number = locator.identify(incoming.get());
        av_frame_unref(picture.get());
        av_frame_move_ref(picture.get(), incoming.get());
        if (number >= index->count()) {
            // Past the pictures the file is numbered by (a file cut short).
            forget_direct();
            return false;
        }
        direct_position = number;
        remember_direct();
        keep();
    }
    return direct_position == until;
}

bool VideoReader::Impl::direct_image_locked(cv::Mat &out)
{
    if (direct_position < 0 || !picture->data[0])
        return false;
    const AVCodecContext *codec = decoder.codec();
    return converter.convert_as_capture(picture.get(), {codec->coded_width, codec->coded_height},
                                        out, rotation);
}

// Through the decoder, from its current picture or after a seek; absent when it cannot give the
// picture (the capture then tries).
std::optional<cv::Mat> VideoReader::Impl::read_direct_locked(int frame_num, bool seek)
{
    if (seek && !direct_seek_locked(frame_num))
        return std::nullopt;
    // Pictures passed on the way after a seek are worth keeping, as with the capture.
    const bool caching = seek && cache.max_size() > 0;
    if (!direct_step_locked(frame_num, caching ? 0 : 1, caching ? frame_num - 1 : 0, nullptr))
        return std::nullopt;
    cv::Mat image;
    if (!direct_image_locked(image)) {
        forget_direct();
        return std::nullopt;
    }
    cache.put(frame_num, image);
    return image;
}

std::optional<cv::Mat> VideoReader::Impl::read_indexed_locked(int frame_num)
{
    if (unreadable.count(frame_num) || frame_num >= index->count())
        return std::nullopt;
    remembering = true;
    const auto done = qScopeGuard([this] { remembering = false; });
    // Whichever of the two stands where it can decode on reads on: the one further ahead when
    // both can, the capture when they are level.
    const int capture_at = capture_start();
    const bool capture_on = capture_reaches(frame_num);
    const bool direct_on = direct_position >= 0 &&
                           (frame_num == direct_position || decodes_on(direct_position, frame_num));
    if (direct_on && (!capture_on || direct_position > capture_at)) {
        if (auto image = read_direct_locked(frame_num, false))
            return image;
    } else if (capture_on) {
        return read_by_capture_locked(frame_num);
    }
    // Every other read is a seek, and seeks go through the decoder. Even where OpenCV's seek would
    // land in the target's own group it costs more (a fifth more on 1080p H.264 on two cores),
    // and elsewhere it decodes a whole group too many. The capture is the way out when the decoder
    // cannot give the picture.
    if (auto image = read_direct_locked(frame_num, true))
        return image;
    return read_by_capture_locked(frame_num);
}

// Reverse playback fetches chunks going down, each from the keyframe at or before it: decoded
// once, forwards, by the decoder, unless one of the two already stands where it can decode on.
int VideoReader::Impl::prefetch_indexed_locked(int lower, int upper)
{
    const int capture_at = capture_start();
    const bool capture_on =
        capture_at >= 0 && (lower == capture_at || decodes_on(capture_at, lower));
    const bool direct_on =
        direct_position >= 0 && (lower == direct_position || decodes_on(direct_position, lower));
    if (capture_on && !(direct_on && direct_position > capture_at))
        return prefetch_by_capture_locked(lower, upper);
    if (!direct_on && !direct_seek_locked(lower))
        return prefetch_by_capture_locked(lower, upper);
    int cached = 0;
    direct_step_locked(upper, lower, upper, &cached);
    return cached;
}

// ---------------------------------------------------------------------------------------------
// ReaderCore hooks

detail::OpenedFile VideoReader::Impl::open_file_locked(const std::string &path,
                                                       const detail::OpenRequest &request)
{
    detail::OpenedFile opened;
    exhausted = false;
    rate_rejected = false;
    direct_unusable = false;
    unreadable.clear();
    auto opened_capture = open_capture(path);
    if (!opened_capture)
        return opened;

    // What the container says that OpenCV does not tell: the display rotation and the header's
    // frame count.
    rotation = 0;
    header_frames = 0;
    {
        AVFormatContext *probe = nullptr;
        int stream_index = -1;
        if (media::open_video_input(path, &probe, &stream_index).empty()) {
            rotation = media::stream_rotation(probe->streams[stream_index]);
            header_frames = std::max<std::int64_t>(0, probe->streams[stream_index]->nb_frames);
            avformat_close_input(&probe);
        }
    }
    auto md = std::make_shared<VideoMetadata>();
    md->path = path;
    const cv::Size upright =
        media::stored_size({static_cast<int>(opened_capture->get(cv::CAP_PROP_FRAME_WIDTH)),
                            static_cast<int>(opened_capture->get(cv::CAP_PROP_FRAME_HEIGHT))},
                           rotation);
    md->width = upright.width;
    md->height = upright.height;
    double fps = opened_capture->get(cv::CAP_PROP_FPS);
    const double raw_count = opened_capture->get(cv::CAP_PROP_FRAME_COUNT);
    // Some containers report garbage here (-2.7e17 for a Matroska file without duration).
    long long total = std::isfinite(raw_count) && std::abs(raw_count) < 9e18
                          ? static_cast<long long>(raw_count)
                          : -1;
    md->codec = fourcc_text(opened_capture->get(cv::CAP_PROP_FOURCC));

    bool count_invalid = false;
    if (request.cached_pair()) {
        fps = *request.cached_fps;
        total = *request.cached_total_frames;
        log->info("Using cached metadata: {} frames @ {:.2f} fps", total, fps);
    } else {
        count_invalid = total <= 0 || total > MAX_VALID_FRAME_COUNT;
        if (!std::isfinite(fps) || fps <= 0 || fps >= 1000) {
            log->warn("Invalid FPS {}, defaulting to 30", fps);
            fps = 30.0;
            count_invalid = true;
            rate_rejected = true;
        }
    }
    double duration = 0.0;
    if (count_invalid) {
        log->warn("Invalid frame count {} for {}", total, path);
        total = 0;
    } else {
        duration = fps > 0 ? total / fps : 0.0;
        if (request.cached_duration && *request.cached_duration > 0)
            duration = *request.cached_duration;
    }
    md->fps = fps;
    md->total_frames = static_cast<int>(total);
    md->duration = duration;
    md->frame_count_estimated = count_invalid;

    capture = std::move(opened_capture);
    position = -1;
    before_position = POSITION_UNKNOWN;
    calibrated = false;
    opened.metadata = md;
    opened.count_invalid = count_invalid;
    return opened;
}

void VideoReader::Impl::log_opened(const VideoMetadata &md)
{
    log->info("Opened video: {} ({}x{}, {} frames @ {:.2f} fps)", md.path, md.width, md.height,
              md.total_frames, md.fps);
}

void VideoReader::Impl::close_file_locked()
{
    if (capture)
        capture->release();
    capture.reset();
    forget_position();
    close_direct();
    exhausted = false;
    calibrated = false;
}

bool VideoReader::Impl::refresh_locked(const VideoMetadata &md)
{
    log->info("Refreshing VideoCapture for: {}", md.path);
    unreadable.clear();
    // The decoder reopens too, on first use.
    close_direct();
    direct_unusable = false;
    if (!reopen_locked()) {
        log->error("Failed to reopen video: {}", md.path);
        return false;
    }
    return true;
}

std::optional<NumberedFrame>
VideoReader::Impl::read_at_time_without_index_locked(double timestamp_seconds,
                                                     const VideoMetadata &md)
{
    if (!ensure_usable_locked())
        return std::nullopt;
    const Rate r = working_rate(&md);
    const double asked_ms = timestamp_seconds * 1000.0;
    seek_ms(*capture, asked_ms);
    cv::Mat image;
    const bool decoded = grab_next() && retrieve_bgr(*capture, image, rotation);
    const double landed_ms = decoded ? position_ms(*capture) : -1.0;
    // OpenCV lands beside the time on some files (Matroska without a seek index, MPEG-TS near the
    // start) or cannot decode after the seek at all: read by frame number instead, which checks
    // where it lands. Within half a frame, the landing is the frame shown at that time.
    const double tolerance_ms = 500.0 / r.rate + 1.0;
    if (!decoded || landed_ms < 0 || std::abs(landed_ms - asked_ms) > tolerance_ms) {
        forget_position();
        const int frame_num = detail::time_to_frame_index(timestamp_seconds, r.rate);
        if (frame_num >= 0 && (md.total_frames <= 0 || frame_num < md.total_frames))
            if (auto read = read_by_time_locked(frame_num, md))
                return NumberedFrame{frame_num, *read};
        log->warn("read_frame_at_timestamp({:.3f}s) failed", timestamp_seconds);
        return std::nullopt;
    }
    const int estimate = detail::timestamp_to_frame_index(landed_ms / 1000.0, r.rate);
    position = estimate;
    before_position = estimate - 1;
    return NumberedFrame{estimate, image};
}

int VideoReader::Impl::prefetch_locked(int lower, int upper, const VideoMetadata &md)
{
    if (!capture)
        return 0;
    if (index)
        return prefetch_indexed_locked(lower, std::min(upper, index->count() - 1));
    // The same rate as read_frame, so both number the frames of one file alike.
    const Rate r = working_rate(&md);
    const double at_ms = std::max(0.0, lower / r.rate * 1000.0 - SEEK_MARGIN_MS);
    const auto first = land_locked(at_ms, lower, r.rate, false, true);
    if (!first) {
        forget_position();
        return 0;
    }
    int label = *first;
    int before = lower - 1;
    int cached = 0;
    const int budget = (upper - label + 1) + 10;
    for (int decoded = 1;; ++decoded) {
        if (label >= lower && label <= upper) {
            cv::Mat image;
            if (retrieve_bgr(*capture, image, rotation)) {
                cache.put(label, image);
                ++cached;
            }
        }
        if (label >= upper || decoded >= budget)
            break;
        if (!grab_next()) {
            forget_position();
            return cached;
        }
        before = label;
        label = label_frame(position_ms(*capture), r.rate, label);
    }
    // The capture moved: record where, so the next sequential read continues from the truth.
    position = label;
    before_position = std::min(before, label - 1);
    return cached;
}

std::shared_ptr<VideoMetadata> VideoReader::Impl::indexed_metadata(const VideoMetadata &md,
                                                                   const FrameIndexPtr &idx, bool)
{
    auto indexed = std::make_shared<VideoMetadata>(md);
    indexed->total_frames = idx->count();
    if (rate_rejected) {
        // Timestamps made from a rate nobody believes are no presentation times: the frames keep
        // their numbers from the index, their times come from the working rate.
        indexed->duration = indexed->fps > 0 ? indexed->total_frames / indexed->fps : 0.0;
        indexed->frame_index = nullptr;
    } else {
        indexed->duration = idx->duration();
        indexed->frame_index = idx;
    }
    return indexed;
}

std::optional<detail::FallbackCount>
VideoReader::Impl::count_without_index(const std::string &path, detail::FrameCountTask &task,
                                       const std::function<void(int)> &progress)
{
    auto counter = open_capture(path);
    if (!counter) {
        log->error("Failed to open video for frame counting: {}", path);
        return std::nullopt;
    }
    int count = 0;
    int last_report = 0;
    while (!task.cancelled) {
        if (!grab(*counter))
            break;
        ++count;
        if (count - last_report >= COUNT_REPORT_EVERY) {
            last_report = count;
            progress(count);
        }
    }
    counter->release();
    if (task.cancelled) {
        log->info("Frame counting cancelled at {} frames", count);
        return std::nullopt;
    }
    detail::FallbackCount counted;
    counted.total = count;
    return counted;
}

std::shared_ptr<VideoMetadata>
VideoReader::Impl::counted_metadata(const VideoMetadata &md, const detail::FallbackCount &count)
{
    auto counted = std::make_shared<VideoMetadata>(md);
    counted->total_frames = count.total;
    counted->duration = md.fps > 0 ? count.total / md.fps : 0.0;
    counted->frame_count_estimated = true;
    return counted;
}

// ---------------------------------------------------------------------------------------------
// VideoReader

VideoReader::VideoReader(int cache_size)
    : VideoReader(std::make_shared<Impl>(cache_size))
{
}

VideoReader::VideoReader(std::shared_ptr<Impl> d)
    : ReaderBase(d, COUNT_STOP_TIMEOUT, COUNT_STOP_TIMEOUT)
    , d_(std::move(d))
{
}

VideoReader::~VideoReader() = default;

std::vector<NumberedFrame> VideoReader::read_frame_range(int start, int end)
{
    std::vector<NumberedFrame> out;
    if (!d_->open)
        return out;
    // The whole range under the reader's lock: the background index, which empties the cache and
    // renumbers the frames when it arrives, lands before the range or after it, never between
    // the look-up of a cached frame and its taking (a frame lost from the range) nor between two
    // frames (a range numbered half by time and half by the index).
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md)
        return out;
    start = std::max(0, start);
    end = std::min(end, md->total_frames);
    if (end <= start)
        return out;
    // In ascending order, each frame from the cache when it is there at the moment it is taken
    // (a read before it may have evicted it), else through the normal read path: a run of
    // missing frames costs one seek (from the keyframe at or before it, once the file is indexed)
    // and then sequential decoding.
    for (int n = start; n < end; ++n) {
        std::optional<cv::Mat> image = d_->cache.get(n);
        if (!image) {
            try {
                image = d_->read_locked(n, *md);
            } catch (const std::exception &e) {
                d_->log->warn("Error reading frame {}: {}", n, e.what());
                d_->forget_position_locked();
            }
        }
        if (!image)
            continue;
        out.push_back({n, std::move(*image)});
        if (d_->seams.range_frame_taken)
            d_->seams.range_frame_taken(n);
    }
    return out;
}

std::optional<NumberedFrame> VideoReader::get_frame_at_time(double time_seconds)
{
    return read_frame_at_time(time_seconds);
}

FrameCache &VideoReader::cache()
{
    return d_->cache;
}

} // namespace casemire
