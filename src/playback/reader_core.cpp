/*
 * Common ground of the frame readers: converts between frame numbers and times, opens and closes
 * files, answers reads from memory or the decoder, and builds the frame index in a background
 * task. ReaderBase holds the public calls and does the locking, while file and decoder work goes
 * to the ReaderCore methods ending in _locked, called with the core's lock held. Metadata is
 * replaced as a whole pointer, so a call without the lock loads it once and works on that
 * snapshot. A file starts numbered by time and may be renumbered when its index arrives. The
 * generation, raised by each open and close, tells a late background result that its file is gone.
 */
#include "playback/reader_core.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "playback/recent_pictures.h"
#include "utils/logging.h"

namespace casemire {

// The index knows when each picture is shown, so it takes precedence over the rate, which is right
// only for evenly spaced frames. Without an index, frame 45 at 30 fps gives 1.5 s. A file with no
// positive rate gives 0.0 for every frame.
double VideoMetadata::frame_to_time(int frame_num) const
{
    if (frame_index && frame_index->count() > 0)
        return frame_index->seconds(frame_num);
    return fps > 0 ? frame_num / fps : 0.0;
}

// The counterpart of frame_to_time, with the same precedence: index first, then rate, then 0.
// Without an index, 1.5 s at 30 fps gives frame 45.
int VideoMetadata::time_to_frame(double time_seconds) const
{
    if (frame_index && frame_index->count() > 0)
        return frame_index->picture_at(time_seconds);
    return fps > 0 ? detail::time_to_frame_index(time_seconds, fps) : 0;
}

namespace detail {

namespace {
// Converting a double outside the range of int is undefined behaviour, so the value is bounded
// before the cast. Stopping at half the range leaves callers room to add or subtract an offset
// without overflowing.
int clamp_to_int(double x)
{
    // Half the range of int, in whole numbers.
    // NOLINTNEXTLINE(bugprone-integer-division)
    constexpr double lo = std::numeric_limits<int>::min() / 2;
    // NOLINTNEXTLINE(bugprone-integer-division)
    constexpr double hi = std::numeric_limits<int>::max() / 2;
    // Both callers reject non-finite seconds, but the product with the rate can still overflow to
    // infinity. NaN fails the comparison and so ends at the low bound; std::clamp would let it
    // through to the cast.
    if (!std::isfinite(x))
        return x > 0 ? static_cast<int>(hi) : static_cast<int>(lo);
    return static_cast<int>(std::clamp(x, lo, hi));
}
} // namespace

// Rounds down, giving the frame on screen at that moment: 0.06 s at 30 fps is 1.8 frames, so frame
// 1. Negative times give negative numbers; number_at_time raises them to zero beforehand.
int time_to_frame_index(double seconds, double rate)
{
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    if (!(rate > 0.0) || !std::isfinite(seconds))
        return 0;
    // 7 / 30 * 30 may come out as 6.999999999: a millionth of a frame of slack keeps such a time
    // on the frame it names.
    return clamp_to_int(std::floor(seconds * rate + 1e-6));
}

// Rounds to the nearest frame instead of down, which suits a timestamp that stands for the start
// of a frame but was stored with few digits: 0.033 s at 30 fps is 0.99 frames and still names
// frame 1, where time_to_frame_index gives 0.
int timestamp_to_frame_index(double seconds, double rate)
{
    if (!(rate > 0.0) || !std::isfinite(seconds))
        return 0;
    return clamp_to_int(std::floor(seconds * rate + 0.5));
}

// ---------------------------------------------------------------------------------------------
// ReaderCore

ReaderCore::ReaderCore(const std::string &logger_name, int count_report_every)
    : log(logging::get_logger(logger_name))
    , count_report_every(count_report_every)
{
}

// Switches the open file to the numbering of `idx`. The caller holds the lock, so no locked read
// can decode under one numbering and finish under the other. Without metadata there is nothing to
// renumber and the index is not taken.
void ReaderCore::adopt_index_locked(const FrameIndexPtr &idx, bool counted)
{
    const auto md = meta.load();
    if (!md)
        return;
    auto indexed = indexed_metadata(*md, idx, counted);
    index = idx;
    // Numbers may now name other pictures than before: nothing decoded under the old numbering
    // may answer for the new.
    forget_position_locked();
    cache_clear();
    // Published after the cache is emptied: read_frame looks in the cache without the lock, and a
    // call that already sees the new metadata must not be given a picture stored under an old
    // number.
    meta.store(indexed);
}

// The fallback keeps times distinct in a file without a usable rate; a rate of zero would send
// every time to frame 0 in number_at_time.
double ReaderCore::time_rate(const VideoMetadata &md) const
{
    return md.fps > 0 ? md.fps : 30.0;
}

// Bounded below but not above when it goes by rate: -0.5 s gives 0, while a time past the end
// gives a number past the last frame. Callers deal with that, by clamping in
// read_frame_at_timestamp and by the range check of read_frame in read_frame_at_time.
int ReaderCore::number_at_time(const VideoMetadata &md, double seconds) const
{
    if (md.frame_index && md.frame_index->count() > 0)
        return md.frame_index->picture_at(seconds);
    return time_to_frame_index(std::max(0.0, seconds), time_rate(md));
}

// ---------------------------------------------------------------------------------------------
// ReaderBase

ReaderBase::ReaderBase(std::shared_ptr<ReaderCore> core,
                       std::chrono::milliseconds open_stop_timeout,
                       std::chrono::milliseconds close_stop_timeout)
    : core_(std::move(core))
    , open_stop_timeout_(open_stop_timeout)
    , close_stop_timeout_(close_stop_timeout)
{
}

ReaderBase::~ReaderBase()
{
    try {
        close();
    } catch (...) {
        // Nothing may leave a destructor; close logs its own failures.
    }
}

// Replaces the open file, which is gone even when the new one fails to open. On success the
// metadata is usable at once; if no index is remembered for the path, a background task builds one
// and may correct the numbering and the total later.
bool ReaderBase::open(const std::string &video_path, bool count_frames_if_invalid,
                      std::optional<double> cached_fps, std::optional<int> cached_total_frames,
                      std::optional<double> cached_duration)
{
    // Stop a running count before taking the lock it needs to publish its result.
    background_.stop(open_stop_timeout_);

    bool start = false;
    bool counting = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(core_->lock);
        // Runs on the first open too, and on a close that follows a close, so close_file_locked
        // has to accept that no file is open.
        core_->close_file_locked();
        core_->cache_clear();
        core_->forget_position_locked();
        core_->index = nullptr;
        // Raised before the outcome is known, so even after a failed open a task of the previous
        // file that outlived the stop timeout cannot publish its result.
        generation = ++core_->generation;

        OpenedFile opened;
        try {
            opened = core_->open_file_locked(video_path,
                                             {cached_fps, cached_total_frames, cached_duration});
        } catch (const std::exception &e) {
            opened.metadata.reset();
            opened.error = e.what();
        }
        if (!opened.metadata) {
            if (opened.error.empty())
                core_->log->error("Failed to open video: {}", video_path);
            else
                core_->log->error("Failed to open video: {} - {}", video_path, opened.error);
            core_->meta.store(nullptr);
            core_->open = false;
            return false;
        }
        std::shared_ptr<VideoMetadata> md = opened.metadata;
        const bool count_wanted = opened.count_invalid && count_frames_if_invalid;
        // The flag governs the index as well as the count: when it is false, neither a remembered
        // index nor a background task is used. When it is true the file is indexed in any case,
        // and `counting` is set only if its own frame count was also found invalid.
        if (count_frames_if_invalid) {
            // With a remembered index the final numbering holds from the first frame on, so no
            // task is started and no completion callback follows.
            if (auto known = FrameIndexCache::shared().find(video_path)) {
                md = core_->indexed_metadata(*md, known, opened.count_invalid);
                core_->index = known;
                core_->log->info("Frame index of {} from memory: {} pictures", video_path,
                                 known->count());
            } else {
                start = true;
                counting = count_wanted;
            }
        }
        // Stored before the flag is raised, so that a lock-free call which finds a newly opened
        // reader open also finds its metadata.
        core_->meta.store(md);
        core_->open = true;
        core_->log_opened(*md);
    }
    // The lock is already released here. Should another open or close slip in before the task
    // starts, the generation taken under the lock no longer matches and the result is dropped.
    if (start)
        start_background(video_path, generation, counting);
    return true;
}

// Builds the index in the background and publishes it under the lock; if none can be built and a
// count is wanted, counts the frames instead. Each return of the task lowers task->counting first,
// directly or through `finish`; a new exit has to do the same, or the count stays marked as
// running.
void ReaderBase::start_background(const std::string &path, std::uint64_t generation, bool counting)
{
    // The task shares ownership of the core and does not capture `this`, so it still has valid
    // state if it outlives the stop timeout and the ReaderBase is destroyed.
    auto d = core_;
    const FrameCountProgressSlot progress = on_frame_count_progress;
    const FrameCountCompleteSlot complete = on_frame_count_complete;
    const ReaderTestSeams seams = core_->seams;
    background_.start(
        [d, path, generation, counting, progress, complete,
         seams](const std::shared_ptr<FrameCountTask> &task) {
            if (counting)
                d->log->info("Starting frame count for: {}", path);
            else
                d->log->debug("Indexing frames of {}", path);
            // Silent when only an index is being built, since the file already has a count to
            // show. An error from a progress callback is dropped without a log entry, so it does
            // not disturb the count.
            auto report = [&](int count) {
                if (!counting)
                    return;
                if (auto fn = progress.current()) {
                    const std::string text = "Counting frames: " + std::to_string(count) + "...";
                    invoke_count_callback(
                        *task, [&] { fn(count, text); }, [](const char *) {});
                }
            };
            const FrameIndexBuild build =
                build_frame_index(path, &task->cancelled, report, d->count_report_every);
            // The task's own flag is checked as well, because the request may come after the build
            // has finished with a complete index.
            if (build.cancelled || task->cancelled) {
                if (counting)
                    d->log->info("Frame counting cancelled at {} frames", build.pictures);
                task->counting = false;
                return;
            }
            // Lowers the counting flag before the callback runs, so the count is no longer marked
            // as running when the receiver hears the total.
            auto finish = [&](int total) {
                task->counting = false;
                if (auto fn = complete.current()) {
                    invoke_count_callback(
                        *task, [&] { fn(total); },
                        [&](const char *e) {
                            d->log->error("Error in frame count callback: {}", e);
                        });
                } else if (counting && d->warn_without_complete_callback) {
                    d->log->warn("No on_frame_count_complete callback registered!");
                }
            };
            if (build.index) {
                // Stored before checking whether this reader still has the file open: the work is
                // then not lost, and the next open of the path can use it.
                FrameIndexCache::shared().store(build.index);
                int total = build.index->count();
                bool changed = false;
                using Publication = ReaderTestSeams::Publication;
                if (seams.index_publication)
                    seams.index_publication(Publication::Built);
                {
                    // Tried first only so that a test can see the index held back by a read.
                    std::unique_lock lock(d->lock, std::try_to_lock);
                    if (!lock.owns_lock()) {
                        if (seams.index_publication)
                            seams.index_publication(Publication::WaitingForReader);
                        lock.lock();
                    }
                    const auto md = d->meta.load();
                    // Checked under the lock, so the file cannot change between the check and the
                    // adoption. The path alone is not enough: the same file closed and opened
                    // again has the same path but a new generation.
                    if (task->cancelled || d->generation != generation || !md || md->path != path) {
                        task->counting = false;
                        return;
                    }
                    const int before = md->total_frames;
                    d->adopt_index_locked(build.index, counting);
                    const auto now = d->meta.load();
                    total = now->total_frames;
                    changed = before != total;
                    if (counting)
                        d->log_counted(*now);
                    else
                        d->log->debug("Frame index of {}: {} pictures", path, total);
                    if (build.left_out > 0)
                        d->log->info("{} is cut short: frames are numbered up to the {} pictures "
                                     "before the loss ({} shown after it left out)",
                                     path, total, build.left_out);
                }
                if (seams.index_publication)
                    seams.index_publication(Publication::Published);
                // A plain indexing run reports only a total that differs: 300 frames corrected to
                // 298 is announced, an unchanged 300 is not. The lock has been released by now, so
                // a callback may wait for a thread that is reading frames.
                if (counting || changed)
                    finish(total);
                else
                    task->counting = false;
                return;
            }
            // No index (damage, or a file the demuxer cannot reach keyframes in): frames keep
            // being numbered by time, and a missing count is made the old way.
            d->log->info("No frame index for {} ({}): frames are numbered by time", path,
                         build.problem.empty() ? "unknown reason" : build.problem);
            if (!counting) {
                task->counting = false;
                return;
            }
            // Called without holding the lock, which is why cancellation, generation and path are
            // checked again before the result is stored. With no result the metadata stays as it
            // was and the completion callback is not called.
            const auto counted = d->count_without_index(path, *task, report);
            if (task->cancelled) {
                task->counting = false;
                return;
            }
            if (!counted) {
                task->counting = false;
                return;
            }
            {
                std::lock_guard lock(d->lock);
                const auto md = d->meta.load();
                if (task->cancelled || d->generation != generation || !md || md->path != path) {
                    task->counting = false;
                    return;
                }
                // Only the metadata is replaced. Frames are still numbered by time as before, so
                // cached pictures keep their numbers and the cache is not emptied as it is in
                // adopt_index_locked.
                auto updated = d->counted_metadata(*md, *counted);
                d->meta.store(updated);
                d->log_counted(*updated);
            }
            finish(counted->total);
        },
        counting);
}

// The task is stopped before the lock is taken, as it may itself be waiting for that lock to
// publish. Raising the generation at the end shuts out a task that did not stop within the
// timeout.
void ReaderBase::close()
{
    background_.stop(close_stop_timeout_);
    std::lock_guard lock(core_->lock);
    core_->close_file_locked();
    core_->meta.store(nullptr);
    core_->cache_clear();
    core_->open = false;
    core_->forget_position_locked();
    core_->index = nullptr;
    ++core_->generation;
}

// Hands the current metadata to refresh_locked and leaves the generation alone, so a background
// index of the same file can still be adopted. Returns false without an open file or when
// reopening throws.
bool ReaderBase::refresh()
{
    std::lock_guard lock(core_->lock);
    const auto md = core_->meta.load();
    if (!md)
        return false;
    try {
        return core_->refresh_locked(*md);
    } catch (const std::exception &e) {
        core_->log->error("Failed to reopen video: {} - {}", md->path, e.what());
        return false;
    }
}

// Tries the cheap sources first: the cache, then recently passed pictures, and only then the lock
// and the decoder. An empty result covers a closed reader, a number out of range and a failed
// decode alike.
std::optional<cv::Mat> ReaderBase::read_frame(int frame_num)
{
    if (!core_->open || frame_num < 0)
        return std::nullopt;
    const auto md = core_->meta.load();
    if (!md)
        return std::nullopt;
    // A total of zero or less means the count is unknown, so any non-negative number is tried.
    // With a total of 300, frame 299 is the last one accepted.
    if (md->total_frames > 0 && frame_num >= md->total_frames) {
        core_->log->warn("read_frame({}) blocked: frame_num >= total_frames ({}), path={}",
                         frame_num, md->total_frames, md->path);
        return std::nullopt;
    }
    // Asked before taking the lock, so a cached frame is returned at once even while a long
    // prefetch holds it.
    if (auto hit = core_->cache_get(frame_num))
        return hit;
    // A picture a seek passed on its way to its target (stepping back after it) needs no decode.
    if (RecentPictures *recent = core_->recent_pictures())
        if (auto kept = recent->image(frame_num))
            return kept;
    std::lock_guard lock(core_->lock);
    // Whoever held the lock meanwhile (a reverse prefetch, say) may have cached this very frame.
    if (auto hit = core_->cache_get(frame_num))
        return hit;
    // The file may have changed while we waited for the lock.
    const auto current = core_->meta.load();
    // The range is tested again because an index adopted during the wait can lower the total: with
    // 300 corrected to 298, frame 299 passes the first test and stops here.
    if (!current || (current->total_frames > 0 && frame_num >= current->total_frames))
        return std::nullopt;
    try {
        return core_->read_locked(frame_num, *current);
    } catch (const std::exception &e) {
        core_->log->warn("Error reading frame {}: {}", frame_num, e.what());
        // After an exception the decoder may stand anywhere, so the next read must not carry on
        // from the remembered position.
        core_->forget_position_locked();
        return std::nullopt;
    }
}

// Unlike read_frame, takes the lock before looking anywhere, because core_->index is a plain field
// changed under it. The number returned is that of the picture found, which the caller cannot work
// out from the time alone.
std::optional<NumberedFrame> ReaderBase::read_frame_at_timestamp(double timestamp_seconds)
{
    if (!core_->open || !std::isfinite(timestamp_seconds))
        return std::nullopt;
    std::lock_guard lock(core_->lock);
    const auto md = core_->meta.load();
    if (!md)
        return std::nullopt;
    try {
        if (!core_->index)
            return core_->read_at_time_without_index_locked(timestamp_seconds, *md);
        // The picture presented at that time, exactly: the last one that starts at or before it.
        int number = core_->number_at_time(*md, timestamp_seconds);
        // A time past the end shows the last picture instead of failing: with 300 pictures, number
        // 305 becomes 299.
        if (md->total_frames > 0)
            number = std::clamp(number, 0, md->total_frames - 1);
        if (auto hit = core_->cache_get(number))
            return NumberedFrame{number, *hit};
        if (auto image = core_->read_locked(number, *md))
            return NumberedFrame{number, *image};
    } catch (const std::exception &e) {
        core_->log->warn("read_frame_at_timestamp: error reading frames: {}", e.what());
        core_->forget_position_locked();
        return std::nullopt;
    }
    core_->log->warn("read_frame_at_timestamp({:.3f}s) failed", timestamp_seconds);
    return std::nullopt;
}

// Converts the time to a number and leaves the rest to read_frame, so a time past a known end
// gives nothing: 12 s at 30 fps is frame 360, refused in a file of 300.
std::optional<NumberedFrame> ReaderBase::read_frame_at_time(double time_seconds)
{
    const auto md = core_->meta.load();
    if (!core_->open || !md || !std::isfinite(time_seconds))
        return std::nullopt;
    // Without an index or a rate a time names no frame; it is refused here so that the fallback in
    // time_rate does not invent one.
    if (!md->frame_index && !(md->fps > 0))
        return std::nullopt;
    const int frame_num = core_->number_at_time(*md, time_seconds);
    if (auto image = read_frame(frame_num))
        return NumberedFrame{frame_num, *image};
    return std::nullopt;
}

// Takes the ends in either order and includes both: 120 and 100 ask for 21 frames. In a file of
// 110 frames the range shrinks to 109..100, which is 10. Returns 0 when the frame count is
// unknown, as the range could not be bounded.
int ReaderBase::prefetch_frames(int start_frame, int end_frame)
{
    int upper = start_frame;
    int lower = end_frame;
    if (upper < lower)
        std::swap(upper, lower);
    const auto md = core_->meta.load();
    if (!md || md->total_frames <= 0)
        return 0;
    upper = std::min(upper, md->total_frames - 1);
    lower = std::max(lower, 0);
    if (upper < lower)
        return 0;
    const int to_read = upper - lower + 1;

    // Raised for the duration so the whole range fits, and restored however the call ends.
    const int previous_capacity = core_->cache_capacity();
    // Declared before the lock guard and therefore destroyed after it: the old capacity comes back
    // once the lock is released, on early returns and exceptions too.
    struct RestoreCapacity
    {
        ReaderCore &core;
        int capacity;
        ~RestoreCapacity() { core.set_cache_capacity(capacity); }
    } restore{*core_, previous_capacity};
    if (previous_capacity < to_read)
        core_->set_cache_capacity(to_read);

    std::lock_guard lock(core_->lock);
    const auto current = core_->meta.load();
    if (!current)
        return 0;
    try {
        return core_->prefetch_locked(lower, upper, *current);
    } catch (const std::exception &e) {
        core_->log->warn("Prefetch of frames {}..{} failed: {}", lower, upper, e.what());
        core_->forget_position_locked();
        return 0;
    }
}

// Decodes nothing and does not take the core's lock, for callers that must not wait behind a read
// or prefetch. An empty result may just mean that the picture is not at hand; read_frame can still
// fetch it.
std::optional<cv::Mat> ReaderBase::read_decoded_frame(int frame_num)
{
    if (!core_->open || frame_num < 0)
        return std::nullopt;
    const auto md = core_->meta.load();
    if (!md || (md->total_frames > 0 && frame_num >= md->total_frames))
        return std::nullopt;
    if (auto hit = core_->cache_get(frame_num))
        return hit;
    if (RecentPictures *recent = core_->recent_pictures())
        return recent->image(frame_num);
    return std::nullopt;
}

// The fallback stands for an empty run: for frame 50 it returns 51, a start that lies past the
// frame itself.
int ReaderBase::recent_run_start(int frame_num) const
{
    RecentPictures *recent = core_->recent_pictures();
    return core_->open && recent ? recent->run_start(frame_num) : frame_num + 1;
}

// A background task already running keeps the seams it copied at its start; new ones apply from
// the next task on.
void ReaderBase::set_test_seams(ReaderTestSeams seams)
{
    std::lock_guard lock(core_->lock);
    core_->seams = std::move(seams);
}

// Counting and indexing are one task, so this gives up the index too. The file stays open with the
// numbering it has.
void ReaderBase::cancel_frame_counting()
{
    background_.cancel();
}

void ReaderBase::clear_cache()
{
    core_->cache_clear();
}

bool ReaderBase::is_open() const
{
    return core_->open;
}

bool ReaderBase::is_counting_frames() const
{
    return background_.is_counting();
}

// Also true while a file with a valid count is being indexed, when is_counting_frames is not: its
// numbering may still change.
bool ReaderBase::is_indexing() const
{
    return background_.is_running();
}

// A snapshot: later opens, closes and index adoptions put another pointer in place, so a caller
// that needs the present total has to ask again.
VideoMetadataPtr ReaderBase::metadata() const
{
    return core_->meta.load();
}

int ReaderBase::cache_size() const
{
    return core_->cache_size();
}

int ReaderBase::cache_max_size() const
{
    return core_->cache_capacity();
}

void ReaderBase::set_cache_max_size(int max_size)
{
    core_->set_cache_capacity(max_size);
}

} // namespace detail
} // namespace casemire
