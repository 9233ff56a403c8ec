#include "playback/video_reader.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>
#include <spdlog/logger.h>

#include "utils/logging.h"

namespace casemire {

namespace detail {

namespace {
int clamp_to_int(double x)
{
    constexpr double lo = std::numeric_limits<int>::min() / 2;
    constexpr double hi = std::numeric_limits<int>::max() / 2;
    if (!std::isfinite(x))
        return x > 0 ? static_cast<int>(hi) : static_cast<int>(lo);
    return static_cast<int>(std::clamp(x, lo, hi));
}
} // namespace

int time_to_frame_index(double seconds, double rate)
{
    if (!(rate > 0.0) || !std::isfinite(seconds))
        return 0;
    // 7 / 30 * 30 may come out as 6.999999999: a millionth of a frame of slack keeps such a time
    // on the frame it names.
    return clamp_to_int(std::floor(seconds * rate + 1e-6));
}

int timestamp_to_frame_index(double seconds, double rate)
{
    if (!(rate > 0.0) || !std::isfinite(seconds))
        return 0;
    return clamp_to_int(std::floor(seconds * rate + 0.5));
}

FrameCountThread::~FrameCountThread()
{
    stop(std::chrono::milliseconds(0));
}

void FrameCountThread::start(std::function<void(const std::shared_ptr<FrameCountTask> &)> body)
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        thread_.detach();
    auto task = std::make_shared<FrameCountTask>();
    task_ = task;
    thread_ = std::thread([task, body = std::move(body)] {
        try {
            body(task);
        } catch (...) {
            // Nothing may leave the counting thread; the body logs its own failures.
        }
        task->counting = false;
        {
            std::lock_guard done(task->mutex);
            task->finished = true;
        }
        task->finished_cv.notify_all();
    });
    task->thread_id = thread_.get_id();
}

void FrameCountThread::cancel()
{
    std::lock_guard lock(mutex_);
    if (task_)
        task_->cancelled = true;
}

void FrameCountThread::stop(std::chrono::milliseconds timeout)
{
    std::shared_ptr<FrameCountTask> task;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        task = std::move(task_);
        thread = std::move(thread_);
    }
    if (!task)
        return;
    task->cancelled = true;
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Closed from inside one of its own callbacks: the thread ends by itself right after.
        thread.detach();
        return;
    }
    bool finished;
    {
        std::unique_lock lock(task->mutex);
        finished = task->finished_cv.wait_for(lock, timeout, [&] { return task->finished; });
    }
    if (finished) {
        thread.join();
    } else {
        // Wait for a callback that is running right now, so none runs after we return; the
        // thread keeps its own references and stops at its next cancellation check.
        std::lock_guard gate(task->callback_gate);
        thread.detach();
    }
}

bool FrameCountThread::is_counting() const
{
    std::lock_guard lock(mutex_);
    return task_ && task_->counting && !task_->cancelled;
}

} // namespace detail

std::set<int> FrameCache::prefetch_range(int start, int end) const
{
    std::set<int> missing;
    for (int n = start; n < end; ++n)
        if (!store_.contains(n))
            missing.insert(n);
    return missing;
}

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

// A path as FFmpeg should see it: a relative name with a colon ("concat:a|b", "http:x") would
// otherwise be taken as a protocol rather than a local file.
std::string local_media_path(const std::string &path)
{
    const std::filesystem::path p(path);
    if (p.is_relative() && path.find(':') != std::string::npos)
        return "./" + path;
    return path;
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
        if (!capture->open(local_media_path(path), api) || !capture->isOpened())
            return nullptr;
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

// Converts the frame grabbed last into a fresh 8-bit BGR image.
bool retrieve_bgr(cv::VideoCapture &cap, cv::Mat &out)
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
        out = frame;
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

struct VideoReader::Impl
{
    explicit Impl(int cache_size)
        : cache(cache_size), log(logging::get_logger("playback.video_reader"))
    {}

    // Guards capture, positions, generation and the publication of metadata.
    std::mutex lock;
    std::unique_ptr<cv::VideoCapture> capture;
    std::atomic<VideoMetadataPtr> meta;
    FrameCache cache;
    std::atomic<bool> open{false};
    // Number of the frame the capture decoded last, its current frame (see POSITION_UNKNOWN).
    int position = POSITION_UNKNOWN;
    // Number of the frame decoded before it. The numbers after this one up to `position` have no
    // picture of their own (frames lost, or a slow stretch of a variable-rate file): the current
    // frame is the first picture at or after them and answers them without decoding.
    int before_position = POSITION_UNKNOWN;
    // A decode failed (end of file, damage). OpenCV's capture can hand out stale pictures with
    // wrong times after that, so it is reopened before its next use.
    bool exhausted = false;
    // Frames every way of reading has failed on (damage, or the end of a cut file whose header
    // promises more): not searched for again until the file is reopened, as playback retries a
    // failed frame on every tick and each search decodes up to the whole file.
    std::set<int> unreadable;
    // Bumped by every open and close, so a count that finishes late never lands on another file.
    std::uint64_t generation = 0;
    detail::FrameCountThread counting;
    std::shared_ptr<spdlog::logger> log;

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
    std::optional<cv::Mat> read_locked(int frame_num, const VideoMetadata &md);
    std::optional<cv::Mat> step_forward_locked(int frame_num, double rate);
    std::optional<cv::Mat> seek_and_read_locked(int frame_num, const VideoMetadata &md,
                                                const Rate &r);
    std::optional<cv::Mat> decode_forward_locked(int frame_num, const Rate &r, double at_ms,
                                                 bool target_in_file);
    std::optional<cv::Mat> read_at_time_checked_locked(int frame_num, const Rate &r,
                                                       double target_ms, bool *landed_elsewhere);
    std::optional<cv::Mat> read_from_start_locked(int frame_num, double rate);
    std::optional<cv::Mat> keep(int frame_num, int label, int before, const cv::Mat &image);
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
            if (!retrieve_bgr(*capture, image))
                break;
            return keep(frame_num, label, before, image);
        }
        if (caching && label >= 0) {
            // Frames passed on the way are worth keeping: stepping back right after a seek is
            // then served from the cache.
            cv::Mat image;
            if (retrieve_bgr(*capture, image))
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
            if (accepted && retrieve_bgr(*capture, image))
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
    if (!retrieve_bgr(*capture, image)) {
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

std::optional<cv::Mat> VideoReader::Impl::read_locked(int frame_num, const VideoMetadata &md)
{
    if (unreadable.count(frame_num) || !ensure_usable_locked())
        return std::nullopt;
    const Rate r = working_rate(&md);
    // The current frame answers the numbers between the frame before it and its own.
    if (position >= 0 && frame_num <= position && frame_num > before_position) {
        cv::Mat image;
        if (retrieve_bgr(*capture, image)) {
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

VideoReader::VideoReader(int cache_size) : d_(std::make_shared<Impl>(cache_size)) {}

VideoReader::~VideoReader()
{
    close();
}

bool VideoReader::open(const std::string &video_path, bool count_frames_if_invalid,
                       std::optional<double> cached_fps, std::optional<int> cached_total_frames,
                       std::optional<double> cached_duration)
{
    // Stop a running count before taking the lock it needs to publish its result.
    d_->counting.stop(COUNT_STOP_TIMEOUT);

    bool count_invalid = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(d_->lock);
        if (d_->capture) {
            d_->capture->release();
            d_->capture.reset();
            d_->cache.clear();
        }
        d_->forget_position();
        d_->exhausted = false;
        d_->unreadable.clear();
        generation = ++d_->generation;

        auto capture = open_capture(video_path);
        if (!capture) {
            d_->log->error("Failed to open video: {}", video_path);
            d_->meta.store(nullptr);
            d_->open = false;
            return false;
        }

        auto md = std::make_shared<VideoMetadata>();
        md->path = video_path;
        md->width = static_cast<int>(capture->get(cv::CAP_PROP_FRAME_WIDTH));
        md->height = static_cast<int>(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
        double fps = capture->get(cv::CAP_PROP_FPS);
        const double raw_count = capture->get(cv::CAP_PROP_FRAME_COUNT);
        // Some containers report garbage here (-2.7e17 for a Matroska file without duration).
        long long total = std::isfinite(raw_count) && std::abs(raw_count) < 9e18
                              ? static_cast<long long>(raw_count)
                              : -1;
        md->codec = fourcc_text(capture->get(cv::CAP_PROP_FOURCC));

        const bool use_cached =
            cached_fps && *cached_fps > 0 && cached_total_frames && *cached_total_frames > 0;
        if (use_cached) {
            fps = *cached_fps;
            total = *cached_total_frames;
            d_->log->info("Using cached metadata: {} frames @ {:.2f} fps", total, fps);
        } else {
            count_invalid = total <= 0 || total > MAX_VALID_FRAME_COUNT;
            if (!std::isfinite(fps) || fps <= 0 || fps >= 1000) {
                d_->log->warn("Invalid FPS {}, defaulting to 30", fps);
                fps = 30.0;
                count_invalid = true;
            }
        }
        double duration = 0.0;
        if (count_invalid) {
            d_->log->warn("Invalid frame count {} for {}", total, video_path);
            total = 0;
        } else {
            duration = fps > 0 ? total / fps : 0.0;
            if (cached_duration && *cached_duration > 0)
                duration = *cached_duration;
        }
        md->fps = fps;
        md->total_frames = static_cast<int>(total);
        md->duration = duration;
        md->frame_count_estimated = count_invalid;

        d_->capture = std::move(capture);
        d_->position = -1;
        d_->before_position = POSITION_UNKNOWN;
        d_->meta.store(md);
        d_->open = true;
        d_->log->info("Opened video: {} ({}x{}, {} frames @ {:.2f} fps)", video_path, md->width,
                      md->height, md->total_frames, md->fps);
    }

    if (count_invalid && count_frames_if_invalid) {
        auto d = d_;
        const FrameCountProgressSlot progress = on_frame_count_progress;
        const FrameCountCompleteSlot complete = on_frame_count_complete;
        d_->counting.start([d, path = video_path, generation, progress,
                            complete](const std::shared_ptr<detail::FrameCountTask> &task) {
            d->log->info("Starting frame count for: {}", path);
            auto capture = open_capture(path);
            if (!capture) {
                d->log->error("Failed to open video for frame counting: {}", path);
                task->counting = false;
                return;
            }
            int count = 0;
            int last_report = 0;
            while (!task->cancelled) {
                if (!grab(*capture))
                    break;
                ++count;
                if (count - last_report >= COUNT_REPORT_EVERY) {
                    last_report = count;
                    if (auto fn = progress.current()) {
                        const std::string text =
                            "Counting frames: " + std::to_string(count) + "...";
                        detail::invoke_count_callback(
                            *task, [&] { fn(count, text); }, [](const char *) {});
                    }
                }
            }
            capture->release();
            if (task->cancelled) {
                d->log->info("Frame counting cancelled at {} frames", count);
                task->counting = false;
                return;
            }
            {
                std::lock_guard lock(d->lock);
                const auto md = d->meta.load();
                if (!task->cancelled && d->generation == generation && md && md->path == path) {
                    auto counted = std::make_shared<VideoMetadata>(*md);
                    counted->total_frames = count;
                    counted->duration = md->fps > 0 ? count / md->fps : 0.0;
                    counted->frame_count_estimated = true;
                    d->meta.store(counted);
                    d->log->info("Frame count complete: {} frames, duration: {:.2f}s", count,
                                 counted->duration);
                }
            }
            task->counting = false;
            if (auto fn = complete.current()) {
                detail::invoke_count_callback(
                    *task, [&] { fn(count); },
                    [&](const char *e) { d->log->error("Error in frame count callback: {}", e); });
            } else {
                d->log->warn("No on_frame_count_complete callback registered!");
            }
        });
    }
    return true;
}

void VideoReader::close()
{
    d_->counting.stop(COUNT_STOP_TIMEOUT);
    std::lock_guard lock(d_->lock);
    if (d_->capture)
        d_->capture->release();
    d_->capture.reset();
    d_->meta.store(nullptr);
    d_->cache.clear();
    d_->open = false;
    d_->forget_position();
    d_->exhausted = false;
    ++d_->generation;
}

bool VideoReader::refresh()
{
    std::lock_guard lock(d_->lock);
    const auto md = d_->meta.load();
    if (!md)
        return false;
    d_->log->info("Refreshing VideoCapture for: {}", md->path);
    d_->unreadable.clear();
    if (!d_->reopen_locked()) {
        d_->log->error("Failed to reopen video: {}", md->path);
        return false;
    }
    return true;
}

std::optional<cv::Mat> VideoReader::read_frame(int frame_num)
{
    if (!d_->open || frame_num < 0)
        return std::nullopt;
    const auto md = d_->meta.load();
    if (!md)
        return std::nullopt;
    if (md->total_frames > 0 && frame_num >= md->total_frames) {
        d_->log->warn("read_frame({}) blocked: frame_num >= total_frames ({}), path={}", frame_num,
                      md->total_frames, md->path);
        return std::nullopt;
    }
    if (auto hit = d_->cache.get(frame_num))
        return hit;
    std::lock_guard lock(d_->lock);
    // Whoever held the lock meanwhile (a reverse prefetch, say) may have cached this very frame.
    if (auto hit = d_->cache.get(frame_num))
        return hit;
    // The file may have changed while we waited for the lock.
    const auto current = d_->meta.load();
    if (!current)
        return std::nullopt;
    return d_->read_locked(frame_num, *current);
}

std::optional<NumberedFrame> VideoReader::read_frame_at_timestamp(double timestamp_seconds)
{
    if (!d_->open || !std::isfinite(timestamp_seconds))
        return std::nullopt;
    std::lock_guard lock(d_->lock);
    if (!d_->ensure_usable_locked())
        return std::nullopt;
    const auto md = d_->meta.load();
    const Rate r = working_rate(md.get());
    const double asked_ms = timestamp_seconds * 1000.0;
    seek_ms(*d_->capture, asked_ms);
    cv::Mat image;
    const bool decoded = d_->grab_next() && retrieve_bgr(*d_->capture, image);
    const double landed_ms = decoded ? position_ms(*d_->capture) : -1.0;
    // OpenCV lands beside the time on some files (Matroska without a seek index, MPEG-TS near the
    // start) or cannot decode after the seek at all: read by frame number instead, which checks
    // where it lands. Within half a frame, the landing is the frame shown at that time.
    const double tolerance_ms = 500.0 / r.rate + 1.0;
    if (!decoded || landed_ms < 0 || std::abs(landed_ms - asked_ms) > tolerance_ms) {
        d_->forget_position();
        const int frame_num = detail::time_to_frame_index(timestamp_seconds, r.rate);
        if (md && frame_num >= 0 && (md->total_frames <= 0 || frame_num < md->total_frames))
            if (auto read = d_->read_locked(frame_num, *md))
                return NumberedFrame{frame_num, *read};
        d_->log->warn("read_frame_at_timestamp({:.3f}s) failed", timestamp_seconds);
        return std::nullopt;
    }
    const int estimate = detail::timestamp_to_frame_index(landed_ms / 1000.0, r.rate);
    d_->position = estimate;
    d_->before_position = estimate - 1;
    return NumberedFrame{estimate, image};
}

std::vector<NumberedFrame> VideoReader::read_frame_range(int start, int end)
{
    std::vector<NumberedFrame> out;
    if (!d_->open)
        return out;
    const auto md = d_->meta.load();
    if (!md)
        return out;
    start = std::max(0, start);
    end = std::min(end, md->total_frames);
    if (end <= start)
        return out;
    const std::set<int> missing = d_->cache.prefetch_range(start, end);
    for (int n = start; n < end; ++n)
        if (!missing.count(n))
            if (auto hit = d_->cache.get(n))
                out.push_back({n, *hit});
    {
        std::lock_guard lock(d_->lock);
        // In ascending order through the normal read path: a run of missing frames costs one
        // seek and then sequential decoding.
        for (int n : missing)
            if (auto image = d_->read_locked(n, *md))
                out.push_back({n, *image});
    }
    std::sort(out.begin(), out.end(), [](const NumberedFrame &a, const NumberedFrame &b) {
        return a.frame_num < b.frame_num;
    });
    return out;
}

std::optional<NumberedFrame> VideoReader::get_frame_at_time(double time_seconds)
{
    if (!d_->open)
        return std::nullopt;
    const auto md = d_->meta.load();
    if (!md || md->fps <= 0 || !std::isfinite(time_seconds))
        return std::nullopt;
    const int frame_num = detail::time_to_frame_index(time_seconds, md->fps);
    if (auto image = read_frame(frame_num))
        return NumberedFrame{frame_num, *image};
    return std::nullopt;
}

int VideoReader::prefetch_frames(int start_frame, int end_frame)
{
    int upper = start_frame;
    int lower = end_frame;
    if (upper < lower)
        std::swap(upper, lower);
    const auto md = d_->meta.load();
    if (!md || md->total_frames <= 0)
        return 0;
    upper = std::min(upper, md->total_frames - 1);
    lower = std::max(lower, 0);
    if (upper < lower)
        return 0;
    const int to_read = upper - lower + 1;

    const int previous_capacity = d_->cache.max_size();
    struct RestoreCapacity
    {
        FrameCache &cache;
        int capacity;
        ~RestoreCapacity() { cache.set_max_size(capacity); }
    } restore{d_->cache, previous_capacity};
    if (previous_capacity < to_read)
        d_->cache.set_max_size(to_read);

    // The same rate as read_frame, so both number the frames of one file alike.
    const Rate r = working_rate(md.get());
    const double at_ms = std::max(0.0, lower / r.rate * 1000.0 - SEEK_MARGIN_MS);

    std::lock_guard lock(d_->lock);
    if (!d_->capture)
        return 0;
    const auto first = d_->land_locked(at_ms, lower, r.rate, false, true);
    if (!first) {
        d_->forget_position();
        return 0;
    }
    int label = *first;
    int before = lower - 1;
    int cached = 0;
    const int budget = (upper - label + 1) + 10;
    for (int decoded = 1;; ++decoded) {
        if (label >= lower && label <= upper) {
            cv::Mat image;
            if (retrieve_bgr(*d_->capture, image)) {
                d_->cache.put(label, image);
                ++cached;
            }
        }
        if (label >= upper || decoded >= budget)
            break;
        if (!d_->grab_next()) {
            d_->forget_position();
            return cached;
        }
        before = label;
        label = label_frame(position_ms(*d_->capture), r.rate, label);
    }
    // The capture moved: record where, so the next sequential read continues from the truth.
    d_->position = label;
    d_->before_position = std::min(before, label - 1);
    return cached;
}

void VideoReader::cancel_frame_counting()
{
    d_->counting.cancel();
}

void VideoReader::clear_cache()
{
    d_->cache.clear();
}

bool VideoReader::is_open() const
{
    return d_->open;
}

bool VideoReader::is_counting_frames() const
{
    return d_->counting.is_counting();
}

VideoMetadataPtr VideoReader::metadata() const
{
    return d_->meta.load();
}

int VideoReader::cache_size() const
{
    return d_->cache.size();
}

int VideoReader::cache_max_size() const
{
    return d_->cache.max_size();
}

void VideoReader::set_cache_max_size(int max_size)
{
    d_->cache.set_max_size(max_size);
}

FrameCache &VideoReader::cache()
{
    return d_->cache;
}

} // namespace casemire
