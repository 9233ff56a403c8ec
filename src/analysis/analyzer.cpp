#include "analysis/analyzer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <sys/resource.h>

#include "analysis/colour_names.h"
#include "analysis/event_collector.h"
#include "analysis/trigger_adapter.h"
#include "core/identity.h"
#include "core/mask.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.analyzer");
    return l;
}

// A failure that ends the run with its own text.
class RunFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string percent_text(double part, double whole)
{
    return fmt::format("{:.1f}", whole > 0 ? part * 100.0 / whole : 0.0);
}

std::string joined(const std::vector<std::string> &ids, const char *separator)
{
    std::string out;
    for (const auto &id : ids)
        out += (out.empty() ? "" : separator) + id;
    return out;
}

// ['motion', 'rfdetr'], as the analysis log has always written lists.
std::string list_text(const std::vector<std::string> &ids)
{
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i)
        out += (i ? ", '" : "'") + ids[i] + "'";
    return out + "]";
}

// Nearest whole number, exact halves to the even neighbour, at least 1.
int sampling_step(double fps, int trigger_fps)
{
    if (trigger_fps <= 0 || fps <= 0)
        return 1;
    return std::max(1, static_cast<int>(std::nearbyint(fps / trigger_fps)));
}

// One decoded picture on its way from the decoding thread to the run: a reference to the decoded
// picture (no copy). The run converts it, at the sizes the triggers ask for, only when a trigger
// examines it: the decoding thread does nothing but decode, because the decoder's own threads
// wait for it between pictures and any work there leaves them idle.
struct DecodedItem
{
    media::DecodedPicture picture;
    cv::Size size;
    media::FramePtr frame;
};

// A short queue between the decoding thread and the run, so that decoding the next pictures goes
// on while the detectors look at this one. Bounded: memory does not grow with the video.
class PictureQueue
{
public:
    static constexpr std::size_t CAPACITY = 6;

    // False when the queue was stopped (the item is dropped).
    bool push(DecodedItem item)
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || items_.size() < CAPACITY; });
        if (stopped_)
            return false;
        items_.push_back(std::move(item));
        cv_.notify_all();
        return true;
    }
    // The next item; absent at the end of the stream or once stopped.
    std::optional<DecodedItem> pop()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopped_ || finished_ || !items_.empty(); });
        if (stopped_ || items_.empty())
            return std::nullopt;
        DecodedItem item = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return item;
    }
    void finish()
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }
    void stop()
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        items_.clear();
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DecodedItem> items_;
    bool finished_ = false;
    bool stopped_ = false;
};

// Stops the decoding thread and waits for it, whichever way the run ends.
struct DecodingThread
{
    PictureQueue &queue;
    std::thread thread;
    ~DecodingThread()
    {
        queue.stop();
        if (thread.joinable())
            thread.join();
    }
};

// The current picture for the trigger adapter: each size is converted once, straight from the
// decoded picture, when a trigger (or the run) first asks for it. With `grey`, the scaled
// pictures are grey: the motion triggers that look only at grey levels then get exactly what
// they would make of a colour picture, without the colour picture being made.
class DecoderFrameSource : public FrameSource
{
public:
    DecoderFrameSource(int rotation, bool grey)
        : rotation_(rotation)
        , grey_(grey)
    {
    }

    void next_picture(DecodedItem &item)
    {
        item_ = &item;
        scaled_.clear();
        full_.release();
        have_full_ = false;
    }

    cv::Size picture_size() const override { return item_->size; }

    const cv::Mat &scaled(cv::Size size) override
    {
        if (size == item_->size || size.width <= 0 || size.height <= 0)
            return full();
        for (auto &[s, image] : scaled_)
            if (s == size)
                return image;
        cv::Mat image;
        media::PictureConverter &converter = _converter(size);
        if (!(grey_ ? converter.convert_grey(item_->frame.get(), image, rotation_, size)
                    : converter.convert(item_->frame.get(), image, rotation_, size)))
            throw TriggerAdapterError("cannot convert the picture to " +
                                      std::to_string(size.width) + "x" +
                                      std::to_string(size.height));
        scaled_.emplace_back(size, std::move(image));
        return scaled_.back().second;
    }

    const cv::Mat &full() override
    {
        if (!have_full_) {
            if (!_converter({}).convert(item_->frame.get(), full_, rotation_))
                throw TriggerAdapterError("cannot convert the picture");
            have_full_ = true;
        }
        return full_;
    }

    // The run takes the frame from the source when an event is recorded, so a hit blocked by the
    // cooldown costs no full-size conversion.
    std::optional<cv::Mat> answer_frame() override { return std::nullopt; }

private:
    media::PictureConverter &_converter(cv::Size size)
    {
        for (auto &[s, c] : converters_)
            if (s == size)
                return *c;
        converters_.emplace_back(size, std::make_unique<media::PictureConverter>());
        return *converters_.back().second;
    }

    int rotation_;
    bool grey_;
    DecodedItem *item_ = nullptr;
    std::vector<std::pair<cv::Size, cv::Mat>> scaled_;
    cv::Mat full_;
    bool have_full_ = false;
    std::vector<std::pair<cv::Size, std::unique_ptr<media::PictureConverter>>> converters_;
};

// "1 picture", "3 pictures".
std::string counted(std::int64_t n, const char *one, const char *many)
{
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Whether a file read to its end is whole: its pictures reach the end its container promises
// (within a picture and a half, for rounding), decoding met no damage, and every picture its
// packets hold decoded.
void _judge_damage(const media::StreamInfo &info, const media::DecodingDamage &decoding,
                   const FrameIndexPtr &index, double fps, std::int64_t frames_read,
                   double last_seconds, AnalysisRunSummary &summary)
{
    if (info.header_frames > 0)
        summary.frames_promised = info.header_frames;
    summary.seconds_promised = media::promised_seconds(info);
    const double frame_seconds = fps > 0 ? 1.0 / fps : 0.0;
    summary.seconds_read = frames_read > 0 ? last_seconds + frame_seconds : 0.0;

    std::vector<std::string> found;
    if (summary.seconds_promised &&
        summary.seconds_read < *summary.seconds_promised - 1.5 * frame_seconds - 1e-6)
        found.push_back(fmt::format("its pictures stop at {:.3f} s of the {:.3f} s its container "
                                    "promises",
                                    summary.seconds_read, *summary.seconds_promised));
    if (decoding.lost_pictures > 0)
        found.push_back(fmt::format("{} could not be decoded",
                                    counted(decoding.lost_pictures, "picture", "pictures")));
    if (decoding.damaged_packets > 0)
        found.push_back(fmt::format(
            "{} damaged", counted(decoding.damaged_packets, "packet was", "packets were")));
    if (index && frames_read < index->count())
        found.push_back(fmt::format("{} of the {} pictures indexed in the file were not read",
                                    index->count() - frames_read, index->count()));
    if (found.empty())
        return;
    summary.damage = joined(found, "; ") + fmt::format(" ({} pictures read", frames_read);
    if (summary.frames_promised)
        summary.damage += fmt::format(" of the {} its container lists", *summary.frames_promised);
    summary.damage += ")";
}

} // namespace

struct Analyzer::Run
{
    std::uint64_t number = 0;
    VideoFile video;
    std::optional<std::vector<Polygon>> polygons;
    AnalysisConfig config;
    std::function<void(const ExaminedPicture &)> on_examined;
};

namespace {

// The examined picture as the incidents and tracks need it: what fired, and what the object
// detector found, measured on the picture itself (the detector's own full-size picture, already
// converted for it).
ExaminedPicture examined_picture(const TriggerResult &result, const std::string &credited,
                                 const TriggerAdapter &adapter, FrameSource &source,
                                 std::int64_t frame_num, double seconds)
{
    ExaminedPicture p;
    p.frame = frame_num;
    p.seconds = seconds;
    const cv::Size size = source.picture_size();
    p.aspect = size.height > 0 ? static_cast<double>(size.width) / size.height : p.aspect;
    p.fired = result.triggered;
    p.credited = result.triggered ? credited : std::string();
    if (std::optional<DetectorLook> look = adapter.detector_look(frame_num)) {
        p.decided = look->on_grid;
        p.detector_ran = look->ran;
        p.sightings = std::move(look->objects);
        if (!p.sightings.empty()) {
            const cv::Mat &picture = source.full();
            for (auto &s : p.sightings)
                describe_sighting(picture, s);
        }
    }
    return p;
}

} // namespace

Analyzer::Analyzer() = default;

Analyzer::~Analyzer()
{
    cancel_event_ = true;
    pause_event_ = false;
    wake_.notify_all();
    _join_worker();
}

std::vector<std::string> Analyzer::get_available_analytics()
{
    return TriggerAdapter::get_available_analytics();
}

void Analyzer::_join_worker()
{
    if (analysis_thread_.joinable() && analysis_thread_.get_id() != std::this_thread::get_id())
        analysis_thread_.join();
}

std::uint64_t Analyzer::start_analysis(const VideoFile &video,
                                       const AnalyticsConfigMap &analytics_config,
                                       const std::optional<std::vector<Polygon>> &polygons,
                                       const std::optional<std::string> &thumbnail_dir,
                                       std::optional<int> trigger_fps)
{
    if (is_running_.load()) {
        logger()->warn("Analysis already running");
        return 0;
    }
    // The worker of a stopped run finishes the picture it is on; it must be gone before the
    // next run touches the detector library.
    _join_worker();
    cancel_event_ = false;
    pause_event_ = false;
    is_running_ = true;
    auto run = std::make_shared<Run>();
    run->number = ++runs_started_;
    run->video = video;
    run->polygons = polygons;
    run->on_examined = on_examined;
    {
        std::lock_guard lock(builder_mutex_);
        run->config = config_builder_.build_config(video, analytics_config, polygons, thumbnail_dir,
                                                   trigger_fps);
    }
    {
        std::lock_guard lock(mutex_);
        worker_done_ = false;
    }
    analysis_thread_ = std::thread([this, run] {
        // Set before anything else starts a thread of the run: threads inherit it.
        if (worker_nice > 0)
            ::setpriority(PRIO_PROCESS, 0, worker_nice);
        _run(run);
    });
    return run->number;
}

void Analyzer::stop_analysis()
{
    if (!is_running_.load())
        return;
    logger()->info("Stopping analysis...");
    cancel_event_ = true;
    wake_.notify_all();
    bool done;
    {
        std::unique_lock lock(mutex_);
        done = wake_.wait_for(lock, std::chrono::duration<double>(STOP_WAIT_S),
                              [this] { return worker_done_; });
    }
    if (done)
        _join_worker();
    is_running_ = false;
    {
        std::lock_guard lock(mutex_);
        if (trigger_adapter_) {
            try {
                trigger_adapter_->stop();
            } catch (...) {
                // The run is over either way; its adapter has nothing left to give.
            }
        }
    }
    std::lock_guard lock(builder_mutex_);
    config_builder_.cleanup_temp_files();
}

void Analyzer::pause_analysis()
{
    if (is_running_.load() && !pause_event_.exchange(true))
        logger()->info("Analysis paused");
}

void Analyzer::resume_analysis()
{
    if (pause_event_.exchange(false)) {
        wake_.notify_all();
        logger()->info("Analysis resumed");
    }
}

void Analyzer::_run(const std::shared_ptr<Run> &run)
{
    const VideoFile &video = run->video;
    AnalysisConfig &config = run->config;
    AnalysisProgress progress;
    progress.status_message = "Initializing...";
    std::optional<EventCollector> collector;
    std::unique_ptr<TriggerAdapter> adapter;
    media::SequentialDecoder decoder;
    AnalysisRunSummary summary;
    summary.run = run->number;
    summary.video_id = video.id;
    summary.video_path = video.path;
    summary.analytics = config.enabled_analytics;
    for (const auto &[id, params] : config.analytic_configs)
        summary.parameters[id] = params;
    summary.threshold = config.threshold;
    summary.trigger_fps = config.trigger_fps;
    summary.polygons = run->polygons ? static_cast<int>(run->polygons->size()) : 0;

    const auto report = [&] {
        if (on_progress)
            on_progress(progress);
    };

    try {
        media::SequentialDecoder::Options options;
        options.decoder.thread_count = 0;
        options.decoder.frame_threads = true;
        // The file's index numbers the pictures as every reader of the application does (a file
        // that cannot be opened gives none, and fails to open below).
        const FrameIndexBuild build = frame_index_for(video.path, &cancel_event_);
        options.index = build.index;
        if (!decoder.open(video.path, options).empty())
            throw RunFailure("Cannot open video: " + video.path);
        if (!build.index && !build.cancelled) {
            logger()->warn("No frame index for '{}' ({}): frames are numbered as decoded",
                           video.name, build.problem);
        }
        // A copy: it is judged against what was read after the decoder closes.
        const media::StreamInfo info = decoder.info();
        const double raw_fps = info.average_fps > 0 ? info.average_fps : info.guessed_fps;
        const std::int64_t raw_count = build.index ? build.index->count() : info.header_frames;

        // The file's own facts, whatever the record caches: a record filled in before the file
        // was ever shown holds the case's defaults (30 fps), and a run on it must not differ
        // from a run on the same file anywhere else.
        const std::int64_t total_frames = raw_count;
        const double fps = raw_fps > 0 ? raw_fps : 30.0;
        const double duration = build.index ? build.index->duration() : info.container_duration;
        logger()->info("Using video file metadata: {} frames @ {:.2f} fps", total_frames, fps);
        progress.total_frames = total_frames;
        summary.fps = fps;
        summary.total_frames = total_frames;
        summary.duration = duration > 0 ? duration : 0.0;
        summary.width = info.width;
        summary.height = info.height;
        const double effective_fps =
            duration > 0 ? static_cast<double>(total_frames) / duration : 0.0;
        logger()->info("DIAG fps: raw_fps={:.2f}, effective_fps={:.2f}, raw_frame_count={}, "
                       "cached_total_frames={}, duration={:.2f}s, using fps={:.2f}",
                       raw_fps, effective_fps, raw_count, video.total_frames, duration, fps);

        cv::Size picture_size;
        std::optional<media::DecodedPicture> picture = decoder.next_unconverted(&picture_size);
        cv::Mat first_frame;
        if (!picture || !decoder.convert_current(first_frame))
            throw RunFailure("Cannot read first frame");
        ConfigBuilder::set_video_metadata(config, first_frame.cols, first_frame.rows, fps,
                                          total_frames);

        const std::size_t polygon_count = run->polygons ? run->polygons->size() : 0;
        logger()->info("Generating mask for video '{}' with {} polygons", video.name,
                       polygon_count);
        for (std::size_t i = 0; i < polygon_count; ++i) {
            const Polygon &p = (*run->polygons)[i];
            logger()->info("  Polygon {}: '{}' with {} points", i, p.name, p.points.size());
        }
        {
            std::lock_guard lock(builder_mutex_);
            config_builder_.generate_mask(config, run->polygons);
        }
        const double mask_total = static_cast<double>(first_frame.cols) * first_frame.rows;
        if (!config.mask) {
            logger()->warn("No mask for video '{}': the whole picture is analysed", video.name);
            config.mask = create_full_mask(first_frame.cols, first_frame.rows);
        } else {
            const int white = cv::countNonZero(*config.mask);
            logger()->info("Mask for '{}': {}/{} pixels active ({}%)", video.name, white,
                           static_cast<std::int64_t>(mask_total), percent_text(white, mask_total));
            // Areas drawn off the picture, or of fewer than three points, cover nothing: a run
            // over them would find nothing and say it looked.
            if (white == 0)
                throw RunFailure(fmt::format("The areas of interest cover no pixel of the {}x{} "
                                             "picture",
                                             first_frame.cols, first_frame.rows));
        }

        if (config.enabled_analytics.empty())
            throw RunFailure("No analytics enabled");
        for (const auto &[id, parameters] : config.analytic_configs)
            if (const auto problem = ConfigBuilder::parameter_problem(id, parameters))
                throw RunFailure("Bad settings for '" + id + "': " + *problem);

        progress.status_message = "Loading analytics: " + joined(config.enabled_analytics, ", ");
        progress.current_analytic = config.enabled_analytics.front();
        report();
        logger()->info("Starting analysis with analytics: {}", list_text(config.enabled_analytics));

        adapter = create_trigger_adapter();
        {
            std::lock_guard lock(mutex_);
            trigger_adapter_ = adapter.get();
        }
        TriggerConfigs configs(config.analytic_configs.begin(), config.analytic_configs.end());
        if (!adapter->create_pipeline(config.enabled_analytics, configs))
            throw RunFailure("Failed to create trigger pipeline");
        summary.detector_library = adapter->library_description();
        summary.detector_model_sha256 = adapter->detector_model_sha256();
        if (!summary.detector_model_sha256.empty())
            summary.detector_model = TriggerAdapter::DETECTOR_MODEL_DESCRIPTION;
        const int mask_white = cv::countNonZero(*config.mask);
        logger()->info("Passing mask to trigger: ({}, {}), {}/{} active ({}%)", config.mask->rows,
                       config.mask->cols, mask_white, static_cast<std::int64_t>(mask_total),
                       percent_text(mask_white, mask_total));

        adapter->initialize(first_frame, config.threshold, *config.mask, fps, false);
        adapter->start();
        first_frame.release();
        summary.warnings = adapter->warnings();
        progress.warnings = summary.warnings;

        progress.status_message = "Analyzing frames...";
        // The picture used to initialise the detectors is frame 0 of the loop: the file is read
        // once, from the start, without going back.
        logger()->info("DIAG reset: after set(POS_FRAMES, 0) -> CAP_POS_FRAMES={}, "
                       "CAP_POS_MSEC={:.1f}ms",
                       picture->number, picture->seconds * 1000.0);

        const int step = config.trigger_fps ? sampling_step(fps, *config.trigger_fps) : 1;

        // Every motion analytic leaves what it saw change over the whole picture, so that a new
        // area or threshold can be asked later without decoding the footage again.
        std::vector<std::pair<std::string, std::shared_ptr<MotionIndexWriter>>> indexes;
        for (const auto &[id, parameters] : config.analytic_configs) {
            const std::optional<cv::Size> size = adapter->processing_size(id);
            if (!size || !build_motion_index)
                continue;
            MotionIndexSource source;
            source.analytic = id;
            source.parameters = parameters;
            source.step = step;
            source.video_id = video.id;
            source.video_path = video.path;
            source.picture_width = config.video_width;
            source.picture_height = config.video_height;
            indexes.emplace_back(id, std::make_shared<MotionIndexWriter>(source, *size));
        }

        EventCollectorConfig collector_config;
        collector_config.min_frames_between_events = min_frames_between_events;
        collector_config.generate_thumbnails = generate_thumbnails;
        collector_config.thumbnail_size = thumbnail_size;
        collector_config.thumbnail_dir = config.thumbnail_dir;
        collector.emplace(video, fps, collector_config);
        collector->on_event = on_event;
        const bool thumbnails = generate_thumbnails && config.thumbnail_dir;

        // Grey pictures, where the triggers look at nothing else, cost a third of the reading and
        // no colour conversion, which on 1080p is most of what the run adds to decoding.
        const bool grey = adapter->motion_sees_grey_only();
        const auto examined = [step](std::int64_t n) { return n > 0 && n % step == 0; };

        DecodedItem first_item;
        first_item.picture = *picture;
        first_item.size = picture_size;
        first_item.frame = decoder.current_frame_ref();
        if (!first_item.frame)
            throw RunFailure("Cannot read first frame");
        picture.reset();

        PictureQueue queue;
        DecodingThread decoding{queue, {}};
        decoding.thread = std::thread([&decoder, &queue] {
            cv::Size size;
            while (auto next = decoder.next_unconverted(&size)) {
                DecodedItem item;
                item.picture = *next;
                item.size = size;
                item.frame = decoder.current_frame_ref();
                if (!item.frame || !queue.push(std::move(item)))
                    break;
            }
            queue.finish();
        });

        DecoderFrameSource source(decoder.info().rotation, grey);
        std::int64_t frames_read = 0;
        double last_seconds = 0.0;
        std::optional<DecodedItem> item = std::move(first_item);
        while (true) {
            if (pause_event_.load() && !cancel_event_.load()) {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !pause_event_.load() || cancel_event_.load(); });
            }
            if (cancel_event_.load())
                break;
            if (frames_read > 0) {
                item = queue.pop();
                if (!item)
                    break;
            }
            ++frames_read;
            const media::DecodedPicture &current = item->picture;
            const std::int64_t frame_num = current.number;
            // The span of the pictures examined: on damaged footage the numbers the frame
            // index gives need not rise one by one (a picture lost, one concealed with a later
            // one), and every event must lie inside the range the run reports.
            last_seconds = std::max(last_seconds, current.seconds);
            if (summary.first_frame < 0 || frame_num < summary.first_frame)
                summary.first_frame = frame_num;
            summary.last_frame = std::max(summary.last_frame, frame_num);
            source.next_picture(*item);

            // An event's own picture is also previewed, so that its boxes can be drawn over
            // the picture they were found on (and over no other).
            bool event_picture = false;
            if (examined(frame_num)) {
                TriggerResult result = adapter->process_frame_sync(source, frame_num);
                const std::string type = result.trigger_type.empty()
                                             ? config.enabled_analytics.front()
                                             : result.trigger_type;
                if (run->on_examined)
                    run->on_examined(examined_picture(result, type, *adapter, source, frame_num,
                                                      current.seconds));
                for (const auto &[id, index] : indexes)
                    if (const auto change = adapter->motion_change(id, frame_num))
                        index->add(frame_num, current.seconds, *change->whole, change->decided);
                if (result.triggered) {
                    logger()->info("DIAG trigger: frame_num={}, CAP_POS_FRAMES={}, "
                                   "CAP_POS_MSEC={:.1f}ms, type={}, pixels={}",
                                   frame_num, frame_num + 1, current.seconds * 1000.0, type,
                                   static_cast<std::int64_t>(result.confidence * 1000.0));
                    std::optional<cv::Mat> frame;
                    if (thumbnails && !collector->is_blocked(frame_num, type))
                        frame = source.full();
                    const auto recorded = collector->event_count();
                    collector->collect_event(frame_num, type, result.confidence, frame, {},
                                             result.metadata, current.seconds);
                    event_picture = collector->event_count() > recorded;
                }
            }

            const bool reported = frame_num % progress_interval == 0;
            if (reported) {
                progress.current_frame = frame_num;
                progress.events_found = collector->event_count();
                progress.percent_complete =
                    total_frames > 0 ? static_cast<double>(frame_num) * 100.0 / total_frames : 0.0;
                report();
            }
            if ((reported || event_picture) && on_frame)
                on_frame(source.full(), frame_num);
        }
        queue.stop();
        if (decoding.thread.joinable())
            decoding.thread.join();

        adapter->stop();
        const media::DecodingDamage decoding_damage = decoder.damage();
        decoder.close();
        summary.frames_read = frames_read;
        if (cancel_event_.load()) {
            progress.is_cancelled = true;
            progress.status_message = "Analysis cancelled";
            summary.outcome = "cancelled";
            logger()->info("Analysis cancelled");
        } else {
            _judge_damage(info, decoding_damage, build.index, fps, frames_read, last_seconds,
                          summary);
            progress.damage = summary.damage;
            if (!summary.damage.empty())
                logger()->warn("'{}' reads as damaged: {}", video.name, summary.damage);
            progress.is_complete = true;
            progress.current_frame = frames_read;
            progress.percent_complete = 100.0;
            progress.events_found = collector->event_count();
            progress.status_message =
                "Complete: " + std::to_string(collector->event_count()) + " events found";
            summary.outcome = "completed";
            for (const auto &[id, index] : indexes)
                if (index->pictures() > 0)
                    summary.motion_indexes.push_back(index);
            logger()->info("Analysis complete: {} events found", collector->event_count());
        }
    } catch (const std::exception &e) {
        logger()->error("Analysis error: {}", e.what());
        progress.error = e.what();
        progress.status_message = std::string("Error: ") + e.what();
        summary.outcome = "failed";
        summary.error = e.what();
    }
    decoder.close();
    {
        std::lock_guard lock(mutex_);
        trigger_adapter_ = nullptr;
    }
    adapter.reset();

    const std::vector<Event> events = collector ? collector->events() : std::vector<Event>{};
    summary.events = static_cast<int>(events.size());
    if (collector)
        progress.events_found = collector->event_count();
    is_running_ = false;
    report();
    if (on_summary)
        on_summary(summary);
    if (on_complete)
        on_complete(events);
    {
        std::lock_guard lock(builder_mutex_);
        config_builder_.cleanup_temp_files();
    }
    {
        std::lock_guard lock(mutex_);
        worker_done_ = true;
    }
    wake_.notify_all();
}

// ---- Pool ---------------------------------------------------------------------------------------

AnalyzerPool::AnalyzerPool(int max_concurrent)
    : max_concurrent_(std::max(1, max_concurrent))
{
}

AnalyzerPool::~AnalyzerPool()
{
    cancel_all();
}

std::string AnalyzerPool::queue_analysis(const VideoFile &video,
                                         const AnalyticsConfigMap &analytics_config,
                                         const std::optional<std::vector<Polygon>> &polygons,
                                         JobCallback on_complete)
{
    std::unique_lock lock(mutex_);
    Job job{new_uuid(), video, analytics_config, polygons, std::move(on_complete)};
    std::string id = job.id;
    waiting_.push_back(std::move(job));
    _start_waiting(lock);
    return id;
}

void AnalyzerPool::_start_waiting(std::unique_lock<std::mutex> &)
{
    while (!waiting_.empty() && static_cast<int>(jobs_.size()) < max_concurrent_) {
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        auto analyzer = std::make_unique<Analyzer>();
        Analyzer &a = *analyzer;
        const std::string id = job.id;
        JobCallback callback = job.on_complete;
        a.on_complete = [this, id, callback](const std::vector<Event> &events) {
            _finished(id, events, callback);
        };
        jobs_[id] = std::move(analyzer);
        a.start_analysis(job.video, job.config, job.polygons, std::nullopt);
    }
}

void AnalyzerPool::_finished(const std::string &job_id, const std::vector<Event> &events,
                             const JobCallback &callback)
{
    if (callback)
        callback(job_id, events);
    std::unique_lock lock(mutex_);
    // Analyzers of earlier jobs are past their callbacks and never take this lock again, so
    // waiting for their workers here is safe; this job's own is kept for later.
    finished_.clear();
    const auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
        // This runs on the job's own worker: its analyzer is joined later, from elsewhere.
        finished_.push_back(std::move(it->second));
        jobs_.erase(it);
    }
    _start_waiting(lock);
}

void AnalyzerPool::cancel_job(const std::string &job_id)
{
    Analyzer *analyzer = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto it = jobs_.find(job_id);
        if (it != jobs_.end())
            analyzer = it->second.get();
        else
            std::erase_if(waiting_, [&](const Job &j) { return j.id == job_id; });
    }
    if (analyzer)
        analyzer->stop_analysis();
}

void AnalyzerPool::cancel_all()
{
    std::map<std::string, std::unique_ptr<Analyzer>> running;
    std::vector<std::unique_ptr<Analyzer>> finished;
    {
        std::lock_guard lock(mutex_);
        waiting_.clear();
        running.swap(jobs_);
        finished.swap(finished_);
    }
    for (auto &[id, analyzer] : running)
        analyzer->stop_analysis();
    // Destroying an analyzer waits for its worker, which may still call _finished (it finds
    // nothing to do: the job is no longer listed and nothing waits).
    running.clear();
    finished.clear();
}

int AnalyzerPool::running_jobs() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(jobs_.size());
}

int AnalyzerPool::waiting_jobs() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(waiting_.size());
}

} // namespace casemire
