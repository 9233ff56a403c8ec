// The player's state, the engine relay, frame counting, rendering with zoom and pan, the
// overlays and the mapping between display and video coordinates. Mouse, wheel and keyboard
// handling is in video_player_input.cpp.

#include "ui/video_player.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <opencv2/imgproc.hpp>

#include <QCloseEvent>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/file_paths.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire::ui {

namespace {

auto logger()
{
    // Created on first use and kept for the rest of the program.
    static auto l = logging::get_logger("ui.video_player");
    return l;
}

// Shared by _redraw() and visible_region(): both must take the same branch for a given zoom, or
// clicks would be mapped to another layout than the one painted. A zoom of 1.0005 still counts as
// one.
constexpr double ZOOM_ONE_TOLERANCE = 0.001;

// Integer division rounding toward negative infinity, so a picture larger than the display is
// centred the same way for painting and for mapping clicks.
int floor_div(int a, int b)
{
    // C++ division drops the fraction toward zero: -5 / 2 gives -2 with remainder -1. As the signs
    // differ, one is subtracted and the result is -3. The divisor must not be zero.
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Palette of the detection overlay; class ids take the entries in order of first appearance.
const std::array<QColor, 6> DETECTION_PALETTE{
    QColor(0, 255, 0),   QColor(255, 100, 0), QColor(0, 180, 255),
    QColor(255, 50, 50), QColor(200, 0, 255), QColor(255, 255, 0),
};

// Readers for event metadata that tolerate missing keys and values of the wrong type: the
// metadata comes from the case file, which may have been edited or damaged.
double number_or(const Json &object, const char *key, double fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return fallback;
    const double value = it->get<double>();
    // Infinity and NaN count as missing too, so callers can scale the result without checking it.
    return std::isfinite(value) ? value : fallback;
}

std::string text_or(const Json &object, const char *key, const std::string &fallback)
{
    if (!object.is_object())
        return fallback;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

const Json &array_or_empty(const Json &object, const char *key)
{
    // The result is a reference, either into the caller's object or to this static array, so a
    // missing list needs no copy. The object passed in must live as long as the reference is used.
    static const Json empty = Json::array();
    if (!object.is_object())
        return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// The analysis resolution as (width, height); [1, 1] when absent or malformed.
std::pair<double, double> scale_of(const Json &metadata)
{
    const Json &scale = array_or_empty(metadata, "scale");
    // Entries after the second are ignored. Zero and negative numbers pass through here;
    // _draw_detections() raises them to 1 before it divides.
    if (scale.size() < 2 || !scale[0].is_number() || !scale[1].is_number())
        return {1.0, 1.0};
    return {scale[0].get<double>(), scale[1].get<double>()};
}

// Truncates toward zero and keeps absurd coordinates within what the painter can take.
int to_pixel(double value)
{
    // Tested first, since a NaN would pass through the clamp and converting it to int is
    // undefined.
    if (!std::isfinite(value))
        return 0;
    // The clamp comes before the cast because a double outside int's range cannot be converted:
    // 3e9 becomes 1000000, while -0.7 becomes 0.
    return static_cast<int>(std::clamp(value, -1.0e6, 1.0e6));
}

// 8-bit BGR from whatever a frame source handed over; empty when it cannot be shown.
cv::Mat as_bgr(const cv::Mat &frame)
{
    if (frame.empty() || frame.depth() != CV_8U)
        return {};
    cv::Mat bgr;
    switch (frame.channels()) {
    case 3:
        // Returned without a copy, so the result shares its pixels with the argument. The other
        // formats get a buffer of their own.
        return frame;
    case 1:
        cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    case 4:
        cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
        return bgr;
    default:
        return {};
    }
}

QFont overlay_font(int point_size)
{
    QFont font;
    font.setPointSize(point_size);
    font.setBold(true);
    return font;
}

// A box's outline: its colour between two dark edges, so that it reads on any picture and on
// any shading, an area of interest of the same colour included. Filled first when `fill` is.
void draw_outlined_box(QPainter &painter, const QRect &box, const QColor &color, int width,
                       const QBrush &fill = Qt::NoBrush)
{
    // The fill goes first and without a pen, so that it lies under the outline.
    if (fill.style() != Qt::NoBrush) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRect(box);
    }
    painter.setBrush(Qt::NoBrush);
    // The dark line is drawn wider than the coloured one by BOX_EDGE_WIDTH on each side, and the
    // coloured line then covers its middle. Both are centred on the same rectangle, which leaves
    // an even dark rim inside and outside.
    painter.setPen(
        QPen(VideoPlayerWidget::BOX_EDGE, width + 2 * VideoPlayerWidget::BOX_EDGE_WIDTH));
    painter.drawRect(box);
    painter.setPen(QPen(color, width));
    painter.drawRect(box);
}

} // namespace

// Builds the label that shows the picture and the engine that supplies the frames. The relay is
// shared with the callbacks of the counting thread, so it can outlive the widget.
VideoPlayerWidget::VideoPlayerWidget(QWidget *parent)
    : QWidget(parent)
    , count_relay_(std::make_shared<CountRelay>())
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    picture_ = new QLabel(this);
    picture_->setAlignment(Qt::AlignCenter);
    picture_->setStyleSheet(QStringLiteral("background-color: #1a1a1a;"));
    picture_->setMinimumSize(320, 240);
    picture_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    picture_->setMouseTracking(true);
    // The label only shows the picture; every mouse event belongs to the player, in the label's
    // coordinates (the label fills the widget without margins).
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(picture_);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);

    const QString logo_path = QString::fromStdString(get_resource_path("veltrane_logo.png"));
    // Without the file the logo stays null and the idle picture shows text instead.
    if (QFileInfo::exists(logo_path))
        default_logo_.load(logo_path);

    // Set before any callback is installed, so no other thread can be reading it yet.
    count_relay_->owner = this;

    engine_ = new PlaybackEngine(true, this);
    connect(engine_, &PlaybackEngine::video_loaded, this,
            &VideoPlayerWidget::_on_engine_video_loaded);
    connect(engine_, &PlaybackEngine::video_load_failed, this,
            &VideoPlayerWidget::_on_engine_load_failed);
    connect(engine_, &PlaybackEngine::frame_ready, this, &VideoPlayerWidget::_on_engine_frame);
    connect(engine_, &PlaybackEngine::state_changed, this, &VideoPlayerWidget::_on_engine_state);
    connect(engine_, &PlaybackEngine::playback_finished, this,
            &VideoPlayerWidget::_on_engine_finished);
    connect(engine_, &PlaybackEngine::position_changed, this, &VideoPlayerWidget::position_changed);
    connect(engine_, &PlaybackEngine::error_occurred, this, [](const QString &error) {
        logger()->error("Playback engine error: {}", error.toStdString());
    });
    // Queued on purpose. Both signals are emitted with the relay's mutex held, from the counting
    // thread and once from this one; a direct call would run the slot inside that lock, where
    // _counting() takes the same mutex. Queued, the slots run later on the widget's own thread.
    connect(this, &VideoPlayerWidget::_frame_count_progress, this,
            &VideoPlayerWidget::_on_count_progress, Qt::QueuedConnection);
    connect(this, &VideoPlayerWidget::_frame_count_complete, this,
            &VideoPlayerWidget::_on_count_complete, Qt::QueuedConnection);

    _show_idle_picture();
}

VideoPlayerWidget::~VideoPlayerWidget()
{
    // Callbacks come off first, then the relay loses its owner, and only then is the engine
    // cleaned up. A callback that has already started either finishes while the widget is whole or
    // sees the null owner and returns.
    _detach_count_callbacks();
    {
        // A counting callback running right now finishes before the widget goes; any later one
        // finds no owner.
        std::lock_guard lock(count_relay_->mutex);
        count_relay_->owner = nullptr;
    }
    engine_->cleanup();
}

// ---- Loading and playback -------------------------------------------------------------------

void VideoPlayerWidget::load_video(const QString &video_path, std::optional<double> cached_fps,
                                   std::optional<int> cached_total_frames,
                                   std::optional<double> cached_duration)
{
    // The picture shown belongs to the file before: nothing (and no overlay) is drawn until this
    // file's first picture arrives.
    display_frame_.reset();
    _drop_pictures();
    // Detections belong to a picture of the video shown until now, tracks to that video.
    _forget_overlay();
    // Tracks survive only when the same file is loaded again; for another path they would be drawn
    // over the wrong video.
    if (video_path != tracks_video_)
        tracks_.clear();
    showing_analysis_picture_ = false;
    last_resolution_ = QSize(0, 0);
    // The view starts unzoomed and centred, and a pan still in progress is dropped.
    zoom_level_ = 1.0;
    pan_offset_ = QPoint(0, 0);
    panning_ = false;
    pan_start_pos_.reset();
    // A new number for each load. Count signals already queued and the delayed "Loading..." text
    // carry the old one and are ignored when they arrive.
    ++load_generation_;
    {
        // The relay gets the number under its mutex, so a callback of the former reader finds a
        // mismatch and returns without emitting.
        std::lock_guard lock(count_relay_->mutex);
        count_relay_->generation = load_generation_;
        count_relay_->counting = false;
        count_relay_->progress_text.clear();
        count_relay_->total = 0;
        count_relay_->completed = false;
    }
    // Done before the engine loads the new file, while engine_->reader() still returns the reader
    // in use until now.
    _detach_count_callbacks();
    count_after_load_.reset();
    video_path_ = video_path;
    // Cleared until _on_engine_video_loaded() fills them in, so get_video_info() cannot report the
    // former file's values from these fields.
    current_frame_ = 0;
    total_frames_ = 0;
    video_width_ = 0;
    video_height_ = 0;
    video_duration_ = 0.0;

    engine_->load_video(path_bytes(video_path), cached_fps, cached_total_frames, cached_duration);
    // On the new reader before it counts anything, or while it does (the callbacks may be put in
    // place at any time; a count that finished first is reported once the file is loaded).
    _install_count_callbacks();
    _redraw();
    // The text appears only if this same load is still running after the delay and no picture has
    // come, so a file that opens quickly shows no flash of it.
    QTimer::singleShot(LOADING_TEXT_DELAY_MS, this, [this, generation = load_generation_] {
        if (generation == load_generation_ && engine_->is_loading() && !display_frame_)
            _show_idle_picture(tr("Loading..."));
    });
}

void VideoPlayerWidget::_on_engine_load_failed()
{
    // Nothing of the file before stays on screen as if it belonged to what the user asked for.
    const QString path = video_path_.value_or(QString());
    // Detached first, so that a count for the failed file reports nothing more.
    _detach_count_callbacks();
    display_frame_.reset();
    video_path_.reset();
    _redraw();
    // The path was copied before video_path_ was reset, so listeners still learn which file
    // failed.
    emit video_load_failed(path);
}

// Puts the two callbacks on the engine's present reader, tied to the present load. Call it again
// after each load, since the generation is captured by value.
void VideoPlayerWidget::_install_count_callbacks()
{
    const std::shared_ptr<FrameReader> reader = engine_->reader();
    // Captured by value in both callbacks: the shared pointer keeps the relay and its mutex alive
    // even after the widget is gone.
    const std::shared_ptr<CountRelay> relay = count_relay_;
    const quint64 generation = load_generation_;
    // Both run on the reader's counting thread: they touch only the relay and emit.
    reader->on_frame_count_progress = [relay, generation](int count, const std::string &text) {
        // Held through the emit as well. The destructor needs the same mutex to clear the owner,
        // so the widget cannot disappear between the check and the signal.
        std::lock_guard lock(relay->mutex);
        if (!relay->owner || relay->generation != generation)
            return;
        relay->progress_text = QString::fromStdString(text);
        emit relay->owner->_frame_count_progress(count, relay->progress_text, generation,
                                                 QPrivateSignal());
    };
    reader->on_frame_count_complete = [relay, generation](int total) {
        std::lock_guard lock(relay->mutex);
        // The completed flag lets a count be reported once only, whether this callback or
        // _on_engine_video_loaded() gets there first.
        if (!relay->owner || relay->generation != generation || relay->completed)
            return;
        relay->counting = false;
        relay->completed = true;
        relay->progress_text.clear();
        relay->total = total;
        emit relay->owner->_frame_count_complete(total, generation, QPrivateSignal());
    };
}

void VideoPlayerWidget::_detach_count_callbacks()
{
    // Also works before the engine exists and when it has no reader.
    const std::shared_ptr<FrameReader> reader = engine_ ? engine_->reader() : nullptr;
    if (!reader)
        return;
    reader->on_frame_count_progress = nullptr;
    reader->on_frame_count_complete = nullptr;
}

bool VideoPlayerWidget::_counting() const
{
    // Takes the relay's mutex itself, so it must be called with that mutex free.
    std::lock_guard lock(count_relay_->mutex);
    return count_relay_->counting;
}

void VideoPlayerWidget::_on_count_progress(int, const QString &text, quint64 generation)
{
    // A progress message may still be queued when the count ends or another file is loaded.
    // Dropping it keeps an old "Loading..." text from covering a picture.
    if (generation != load_generation_ || !_counting())
        return;
    _show_idle_picture(tr("Loading... %1").arg(text));
}

void VideoPlayerWidget::_on_count_complete(int total, quint64 generation)
{
    if (generation != load_generation_)
        return;
    // The count can beat the engine's own report of the file. It is then kept, and
    // _on_engine_video_loaded() hands it back here after video_loaded has been emitted, so
    // listeners hear of the file before its frame count.
    if (engine_->is_loading()) {
        count_after_load_ = total;
        return;
    }
    total_frames_ = total;
    // The duration is read again, since the metadata may have been completed by the count; without
    // metadata the old value stays.
    if (const VideoMetadataPtr md = engine_->metadata())
        video_duration_ = md->duration;
    emit frame_count_updated(total);
    // Asks for the first picture once the length is known, which also replaces the loading text.
    engine_->seek_to_frame(0);
}

void VideoPlayerWidget::unload_video()
{
    // Raised before anything is released, so that count signals and the loading timer still queued
    // find an old number and do nothing.
    ++load_generation_;
    {
        std::lock_guard lock(count_relay_->mutex);
        count_relay_->generation = load_generation_;
        count_relay_->counting = false;
        count_relay_->progress_text.clear();
    }
    _detach_count_callbacks();
    engine_->unload_video();
    display_frame_.reset();
    _drop_pictures();
    _forget_overlay();
    tracks_.clear();
    showing_analysis_picture_ = false;
    last_resolution_ = QSize(0, 0);
    video_path_.reset();
    current_frame_ = 0;
    total_frames_ = 0;
    video_width_ = 0;
    video_height_ = 0;
    video_duration_ = 0.0;
    is_playing_ = false;
    // With no picture left, this shows the idle picture.
    _redraw();
}

void VideoPlayerWidget::play()
{
    engine_->play();
}

void VideoPlayerWidget::pause()
{
    engine_->pause();
}

void VideoPlayerWidget::toggle_play()
{
    engine_->toggle_play_pause();
}

void VideoPlayerWidget::stop()
{
    engine_->stop();
    display_frame_.reset();
    _drop_pictures();
}

void VideoPlayerWidget::seek_to_frame(int frame)
{
    engine_->seek_to_frame(frame);
}

void VideoPlayerWidget::seek_to_time(double seconds)
{
    engine_->seek_to_time(seconds);
}

void VideoPlayerWidget::seek_to_timestamp(double seconds)
{
    engine_->seek_to_timestamp(seconds);
}

void VideoPlayerWidget::step_forward()
{
    engine_->step_forward();
}

void VideoPlayerWidget::step_backward()
{
    engine_->step_backward();
}

void VideoPlayerWidget::set_speed(double speed)
{
    engine_->set_speed(speed);
}

void VideoPlayerWidget::set_reverse(bool reverse)
{
    engine_->set_reverse(reverse);
}

void VideoPlayerWidget::set_loop(bool loop)
{
    engine_->set_loop(loop);
}

bool VideoPlayerWidget::refresh_reader()
{
    return engine_->refresh_reader();
}

void VideoPlayerWidget::cleanup()
{
    // Callbacks are removed before the engine shuts down. Closing the widget runs this and the
    // destructor cleans the engine again, so the engine's cleanup has to bear a second call.
    _detach_count_callbacks();
    engine_->cleanup();
}

std::optional<cv::Mat> VideoPlayerWidget::get_frame_direct(int frame_num)
{
    return engine_->get_frame(frame_num);
}

std::optional<cv::Mat> VideoPlayerWidget::get_current_frame_image() const
{
    if (!display_frame_)
        return std::nullopt;
    // A real copy, because a cv::Mat otherwise shares its pixels: the caller may draw on the
    // result without changing what the player holds.
    return display_frame_->clone();
}

void VideoPlayerWidget::display_analysis_frame(const cv::Mat &frame)
{
    // The empty object means "no detections", so an overlay from the picture before is removed as
    // well.
    display_analysis_frame(frame, Json::object());
}

void VideoPlayerWidget::display_analysis_frame(const cv::Mat &frame, const Json &detections)
{
    // A frame that cannot be shown leaves the former picture and its overlay as they were.
    const cv::Mat bgr = as_bgr(frame);
    if (bgr.empty())
        return;
    // The detections belong to this picture (none: nothing is drawn over it): set before the one
    // redraw that shows both.
    detection_metadata_ = detections.is_object() ? detections : Json::object();
    overlay_visible_ = !detection_metadata_.empty();
    // These detections are tied to no frame number and wait for none, so they are drawn at once;
    // the next picture from the engine drops them.
    overlay_frame_.reset();
    overlay_pending_ = false;
    // Marks the picture as a preview: tracks are not drawn over it, and
    // set_detection_overlay_for_frame() does not take it for the engine's picture of the current
    // frame.
    showing_analysis_picture_ = true;
    // A three-channel frame is held without a copy, so the caller must not write into those pixels
    // afterwards.
    display_frame_ = bgr;
    frame_picture_stale_ = true;
    _redraw();
}

void VideoPlayerWidget::end_analysis_pictures()
{
    if (!showing_analysis_picture_)
        return;
    showing_analysis_picture_ = false;
    clear_detection_overlay();
    // current_frame_ was not touched by the previews, so this seek asks for the video's own
    // picture at the place where the user left it.
    if (is_video_loaded())
        engine_->seek_to_frame(current_frame_);
}

VideoInfo VideoPlayerWidget::get_video_info() const
{
    VideoInfo info;
    // The engine's metadata is preferred. The widget's own fields serve only while there is none,
    // for example during a load, when the path is already known and the sizes are still zero.
    if (const VideoMetadataPtr md = engine_->metadata()) {
        info.path = path_text(md->path);
        info.width = md->width;
        info.height = md->height;
        info.fps = md->fps;
        info.total_frames = md->total_frames;
        info.duration = md->duration;
        return info;
    }
    info.path = video_path_.value_or(QString());
    info.width = video_width_;
    info.height = video_height_;
    info.fps = fps_;
    info.total_frames = total_frames_;
    info.duration = video_duration_;
    return info;
}

bool VideoPlayerWidget::is_video_loaded() const
{
    return engine_->metadata() != nullptr;
}

// ---- Engine relay ---------------------------------------------------------------------------

void VideoPlayerWidget::_on_engine_video_loaded(const VideoMetadataPtr &metadata)
{
    if (!metadata)
        return;
    // Replaces the path the caller passed to load_video() with the one the engine reports.
    video_path_ = path_text(metadata->path);
    video_width_ = metadata->width;
    video_height_ = metadata->height;
    // Zero, negative and NaN rates all become 30, so fps_ stays positive for code that divides by
    // it.
    fps_ = metadata->fps > 0 ? metadata->fps : 30.0;
    total_frames_ = metadata->total_frames;
    video_duration_ = metadata->duration;
    // No frames and an estimated count mean that the real number is still to come. The flag is set
    // before the reader is asked, so that the branch below can tell a count that has already
    // finished from a file that needed none.
    if (metadata->frame_count_estimated && metadata->total_frames == 0) {
        std::lock_guard lock(count_relay_->mutex);
        count_relay_->counting = true;
    }
    const std::shared_ptr<FrameReader> reader = engine_->reader();
    if (reader->is_counting_frames()) {
        {
            std::lock_guard lock(count_relay_->mutex);
            count_relay_->counting = true;
        }
        _show_idle_picture(tr("Loading... counting frames"));
    } else {
        // The count may have finished on the counting thread before the callbacks were in
        // place; its result is in the reader's metadata, so report it as the callback would
        // (once: a callback that did get through has already marked the count reported).
        const VideoMetadataPtr md = reader->metadata();
        // Test and update share one lock, so the callback cannot slip in between. Example: the
        // reader finished at 1200 frames before the callbacks were in place; counting is set,
        // completed is not, and the total is reported from here. Had the callback got through,
        // completed would be set and nothing more would be sent.
        std::lock_guard lock(count_relay_->mutex);
        if (count_relay_->counting && !count_relay_->completed && md && md->total_frames > 0) {
            count_relay_->counting = false;
            count_relay_->completed = true;
            count_relay_->total = md->total_frames;
            emit _frame_count_complete(md->total_frames, load_generation_, QPrivateSignal());
        }
    }
    emit video_loaded(*video_path_);
    logger()->info("Video loaded via engine: {} ({}x{}, {} frames @ {:.2f} fps)", metadata->path,
                   metadata->width, metadata->height, metadata->total_frames, metadata->fps);
    // A count that finished while the file was being opened comes after the file's own report.
    if (const auto total = std::exchange(count_after_load_, std::nullopt))
        _on_count_complete(*total, load_generation_);
}

void VideoPlayerWidget::_on_engine_frame(int frame_num, const cv::Mat &image)
{
    const cv::Mat bgr = as_bgr(image);
    if (bgr.empty()) {
        // The former picture, frame number and overlay all stay when a frame cannot be shown.
        logger()->warn("Frame {} cannot be shown (empty or unsupported pixel format)", frame_num);
        return;
    }
    // Set before the redraw, which uses the frame number to choose the track marks.
    current_frame_ = frame_num;
    showing_analysis_picture_ = false;
    // Settled before the redraw too, so that detections of another frame are not painted over this
    // picture even once.
    _overlay_follows_picture(frame_num);
    // The engine hands over a fresh image per frame, so holding it shares nothing with the
    // playback thread.
    display_frame_ = bgr;
    frame_picture_stale_ = true;
    _redraw();
    // Emitted after the picture is on screen, so listeners that read the player find the new
    // frame.
    emit frame_changed(frame_num);
    const QSize size(bgr.cols, bgr.rows);
    // Reported only when the size changes. Loading a file resets the stored size to 0x0, so its
    // first picture is reported even if it has the same size as the file before.
    if (size != last_resolution_) {
        last_resolution_ = size;
        emit resolution_changed(size.width(), size.height());
    }
}

void VideoPlayerWidget::_on_engine_state(PlaybackState state)
{
    // _redraw() reads this flag to choose between fast and smooth scaling.
    is_playing_ = state == PlaybackState::PLAYING;
    emit playback_state_changed(state);
}

void VideoPlayerWidget::_on_engine_finished()
{
    is_playing_ = false;
    emit playback_finished();
}

// ---- Overlay state --------------------------------------------------------------------------

void VideoPlayerWidget::set_detection_overlay(const Json &metadata, bool visible)
{
    // Metadata that is not a JSON object is replaced by an empty one, which draws nothing.
    detection_metadata_ = metadata.is_object() ? metadata : Json::object();
    overlay_visible_ = visible;
    // Tied to no frame: the overlay goes with the picture on screen now, and the next engine
    // picture removes it.
    overlay_frame_.reset();
    overlay_pending_ = false;
    _redraw();
}

void VideoPlayerWidget::set_detection_overlay_for_frame(const Json &metadata, int frame)
{
    detection_metadata_ = metadata.is_object() ? metadata : Json::object();
    overlay_visible_ = !detection_metadata_.empty();
    // Remembered so that the overlay can wait for its picture. If frame 100 is shown and the
    // detections belong to 250, they stay hidden until the engine delivers 250.
    overlay_frame_ = frame;
    // Drawn now only over the engine's own picture of that frame.
    overlay_pending_ = !(display_frame_ && !showing_analysis_picture_ && current_frame_ == frame);
    _redraw();
}

void VideoPlayerWidget::clear_detection_overlay()
{
    // Reset even when the early return below is taken, so that no waiting state is left over.
    overlay_frame_.reset();
    overlay_pending_ = false;
    // Nothing to redraw when nothing was drawn (a run's end, a new selection).
    if (!overlay_visible_ && detection_metadata_.empty())
        return;
    detection_metadata_ = Json::object();
    overlay_visible_ = false;
    _redraw();
}

Json VideoPlayerWidget::detection_overlay() const
{
    // Reports what is really drawn: detections that are hidden or still waiting for their picture
    // give an empty object.
    return _overlay_drawn() ? detection_metadata_ : Json::object();
}

bool VideoPlayerWidget::_overlay_drawn() const
{
    return overlay_visible_ && !detection_metadata_.empty() && !overlay_pending_;
}

void VideoPlayerWidget::_overlay_follows_picture(std::optional<int> frame)
{
    // Decides what a new picture means for the overlay. With detections for frame 250, pictures
    // 120 and 180 leave them waiting, 250 shows them and 251 makes them go.
    if (!overlay_visible_ && detection_metadata_.empty())
        return;
    if (overlay_frame_ && frame && *overlay_frame_ == *frame) {
        overlay_pending_ = false; // its own picture has come
        return;
    }
    if (overlay_frame_ && overlay_pending_)
        return; // still on the way to its picture
    // Stepped away from the picture the detections were found on.
    _forget_overlay();
}

void VideoPlayerWidget::_forget_overlay()
{
    // Clears the state without redrawing; callers redraw themselves once the rest of their state
    // is set.
    detection_metadata_ = Json::object();
    overlay_visible_ = false;
    overlay_frame_.reset();
    overlay_pending_ = false;
}

void VideoPlayerWidget::set_track_overlay(const QString &video_path, std::vector<Track> tracks)
{
    // The path is kept even when the tracks are not, since load_video() compares it with the file
    // to be loaded.
    tracks_video_ = video_path;
    // Tracks of a video other than the present one are dropped, not stored for later.
    tracks_ = video_path_ && *video_path_ == video_path ? std::move(tracks) : std::vector<Track>{};
    _redraw();
}

void VideoPlayerWidget::clear_track_overlay()
{
    if (tracks_.empty())
        return;
    tracks_.clear();
    _redraw();
}

std::vector<std::pair<std::string, TrackMarks>> VideoPlayerWidget::track_marks_shown() const
{
    std::vector<std::pair<std::string, TrackMarks>> out;
    // Over the engine's own picture of the current frame only, never over a run's preview.
    if (tracks_.empty() || !display_frame_ || showing_analysis_picture_)
        return out;
    // Tracks without marks at this frame are left out. Each entry carries its track's id, by which
    // _draw_tracks() finds the track again.
    for (const Track &t : tracks_)
        if (auto marks = track_marks(t, current_frame_, true))
            out.emplace_back(t.id, std::move(*marks));
    return out;
}

void VideoPlayerWidget::set_editable_polygons(std::vector<EditablePolygonPtr> polygons)
{
    // Null entries are removed here because the drawing code uses each pointer without a check.
    polygons.erase(std::remove(polygons.begin(), polygons.end(), nullptr), polygons.end());
    editable_polygons_ = std::move(polygons);
    _redraw();
}

void VideoPlayerWidget::clear_polygons()
{
    polygons_.clear();
    current_polygon_.clear();
    editable_polygons_.clear();
    _redraw();
}

void VideoPlayerWidget::clear_drawing_state()
{
    // Removes the drawn outlines and the one in progress but keeps the editable polygons, unlike
    // clear_polygons().
    polygons_.clear();
    current_polygon_.clear();
    _redraw();
}

// ---- Rendering ------------------------------------------------------------------------------

void VideoPlayerWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _redraw();
}

void VideoPlayerWidget::closeEvent(QCloseEvent *event)
{
    cleanup();
    QWidget::closeEvent(event);
}

void VideoPlayerWidget::_drop_pictures()
{
    frame_picture_ = QImage();
    frame_picture_stale_ = true;
    output_picture_ = QImage();
    // An invalid size makes the next _redraw() fit the picture anew and, until then, makes
    // map_to_video() return nothing.
    last_display_size_ = QSize();
    base_scaled_size_ = QSize();
    base_frame_size_ = QSize();
}

QSize VideoPlayerWidget::_display_size() const
{
    return picture_->size();
}

QSize VideoPlayerWidget::_frame_size() const
{
    // The picture on screen decides, since an analysis frame may differ in size from the video;
    // the video's own size is used only without a picture.
    if (display_frame_)
        return {display_frame_->cols, display_frame_->rows};
    return {video_width_, video_height_};
}

QPixmap VideoPlayerWidget::displayed_pixmap() const
{
    return picture_->grab();
}

void VideoPlayerWidget::_show_idle_picture(const QString &loading_text)
{
    QSize size = _display_size();
    // Before the first layout the label can be tiny, so a usual size is used to keep the canvas
    // drawable.
    if (size.width() < 10 || size.height() < 10)
        size = QSize(640, 480);
    QImage canvas(size, QImage::Format_RGB32);
    canvas.fill(BACKDROP);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Loading text goes first, then the logo. The name in plain text is the last resort, and it
    // also appears while a file is being opened without a text to show.
    if (!loading_text.isEmpty()) {
        painter.setPen(QColor(255, 200, 0));
        painter.setFont(overlay_font(18));
        painter.drawText(canvas.rect(), Qt::AlignCenter, loading_text);
    } else if (!default_logo_.isNull() && !engine_->is_loading()) {
        // At most 400x300, with 20 px left free on each side. A display of 40 px or less in either
        // direction leaves no room, and the logo is skipped.
        const QSize bounds(std::min(size.width() - 40, 400), std::min(size.height() - 40, 300));
        if (bounds.width() > 0 && bounds.height() > 0) {
            const QImage logo =
                default_logo_.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            painter.drawImage((size.width() - logo.width()) / 2,
                              (size.height() - logo.height()) / 2, logo);
        }
    } else {
        painter.setPen(QColor(100, 100, 100));
        painter.setFont(overlay_font(24));
        painter.drawText(canvas.rect(), Qt::AlignCenter, QStringLiteral("VELTRANE\nVIDEO TOOL"));
    }
    // The painter must be finished before the canvas it draws on is read.
    painter.end();
    picture_->setPixmap(QPixmap::fromImage(canvas));
}

void VideoPlayerWidget::_redraw()
{
    // The one place where a picture and its overlays reach the label. It converts the frame if
    // needed, fits it to the display and paints the overlays on top, in a short path without zoom
    // or in a longer one with it.
    if (!display_frame_) {
        _show_idle_picture();
        return;
    }
    // The converted picture is kept, so zooming, panning, resizing and overlay changes do not
    // convert the same frame again.
    if (frame_picture_stale_ || frame_picture_.isNull()) {
        const cv::Mat &bgr = *display_frame_;
        // Wrapped without a copy, then converted into the picture's own pixels.
        const QImage wrapped(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step),
                             QImage::Format_BGR888);
        frame_picture_ = wrapped.convertToFormat(QImage::Format_RGB32);
        frame_picture_stale_ = false;
    }

    const QSize frame_size = frame_picture_.size();
    const QSize display = _display_size();
    if (display.isEmpty())
        return;
    // Speed matters more than quality while pictures follow one another; a paused picture is
    // scaled smoothly.
    const Qt::TransformationMode mode =
        is_playing_ ? Qt::FastTransformation : Qt::SmoothTransformation;

    // Also refitted when a frame of another size arrives (an analysis frame, or the next file
    // before its load dropped the old fit), so the mapping always matches the picture.
    if (display != last_display_size_ || !base_scaled_size_.isValid() ||
        frame_size != base_frame_size_) {
        // The size at zoom 1, which the zoomed size and the click mapping start from: 1920x1080 in
        // an 800x600 display gives 800x450.
        base_scaled_size_ = frame_size.scaled(display, Qt::KeepAspectRatio);
        base_frame_size_ = frame_size;
        // The canvas depends on the display alone, so a new frame size does not discard it.
        if (display != last_display_size_)
            output_picture_ = QImage();
        last_display_size_ = display;
    }

    // The overlays are painted after the scaling, through the picture's own scale: they look as
    // if drawn in video pixels (line widths and markers scale with the picture), but only the
    // display's pixels are painted, not those of a 1080p frame.
    const auto paint_overlays = [&](QPainter &painter, const QPoint &origin, const QSize &shown) {
        const bool polygons = _has_polygon_overlay();
        const bool detections = _overlay_drawn();
        const bool roi = _has_roi_overlay();
        const auto tracks = track_marks_shown();
        // Leaves early when there is nothing to draw, and avoids dividing by an empty frame size
        // below.
        if (!(polygons || detections || roi || !tracks.empty()) || frame_size.isEmpty())
            return;
        painter.save();
        // Nothing spills onto the backdrop around a zoomed picture.
        painter.setClipRect(QRect(origin, shown));
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // A point is first scaled and then moved. At zoom 2, 1920x1080 is shown as 1600x900 at
        // (-400, -150) in an 800x600 display: video point (960, 540) becomes (800, 450) and lands
        // on (400, 300), the display's centre.
        painter.translate(origin);
        painter.scale(double(shown.width()) / frame_size.width(),
                      double(shown.height()) / frame_size.height());
        if (polygons)
            _draw_polygons(painter, frame_size);
        if (detections)
            _draw_detections(painter, frame_size);
        if (!tracks.empty())
            _draw_tracks(painter, frame_size, tracks);
        // Drawn last, so the shading around the region also dims the other overlays.
        if (roi)
            _draw_roi(painter, frame_size);
        painter.restore();
    };

    if (std::abs(zoom_level_ - 1.0) < ZOOM_ONE_TOLERANCE && pan_offset_.isNull()) {
        // Only the fitted picture is made here, without bars around it; the label centres it on
        // its own background. visible_region() works out the same centring for clicks.
        QImage shown = frame_picture_.scaled(display, Qt::KeepAspectRatio, mode);
        {
            // The braces end the painter before the image is turned into a pixmap; the zoomed path
            // below does the same.
            QPainter painter(&shown);
            paint_overlays(painter, QPoint(0, 0), shown.size());
        }
        picture_->setPixmap(QPixmap::fromImage(shown));
        return;
    }

    // Cut to whole pixels exactly as in visible_region(). The two must stay alike, or clicks drift
    // away from the picture.
    const QSize zoomed(static_cast<int>(base_scaled_size_.width() * zoom_level_),
                       static_cast<int>(base_scaled_size_.height() * zoom_level_));
    if (output_picture_.size() != display)
        output_picture_ = QImage(display, QImage::Format_RGB32);
    // The canvas is reused and still holds the former picture, which would show through around a
    // smaller or moved one.
    output_picture_.fill(BACKDROP);
    {
        QPainter painter(&output_picture_);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, mode == Qt::SmoothTransformation);
        // Drawn scaled straight into the display-sized canvas: only the visible part is ever
        // produced, however far the picture is zoomed.
        const QPoint position = _zoomed_position(zoomed, display);
        painter.drawImage(QRect(position, zoomed), frame_picture_);
        paint_overlays(painter, position, zoomed);
    }
    picture_->setPixmap(QPixmap::fromImage(output_picture_));
}

QPoint VideoPlayerWidget::_zoomed_position(const QSize &zoomed, const QSize &display) const
{
    // Finds one axis of the top-left corner: centred, moved by the pan and kept within limits.
    // Only the result is limited; pan_offset_ itself is not changed.
    const auto axis = [](int picture, int shown, int pan) {
        const int centred = floor_div(shown - picture, 2);
        const int margin = static_cast<int>(PAN_MARGIN * picture);
        int low = centred - margin;
        int high = centred + margin;
        // A picture larger than the display may move until either of its edges is PAN_MARGIN of
        // its size inside the display. With 1600 px shown in 800, the limits are -800 minus the
        // margin and 0 plus the margin, and centred is -400.
        if (picture > shown) {
            low = shown - picture - margin;
            high = margin;
        }
        return std::clamp(centred + pan, low, high);
    };
    return {axis(zoomed.width(), display.width(), pan_offset_.x()),
            axis(zoomed.height(), display.height(), pan_offset_.y())};
}

QRect VideoPlayerWidget::visible_region() const
{
    const QSize display = _display_size();
    // Before the first fit there is no size. The region then takes the whole display's size, so
    // callers still get a usable rectangle.
    const int w = base_scaled_size_.isValid() ? base_scaled_size_.width() : 0;
    const int h = base_scaled_size_.isValid() ? base_scaled_size_.height() : 0;
    const bool unsized = w == 0 || h == 0;
    if (std::abs(zoom_level_ - 1.0) < ZOOM_ONE_TOLERANCE && pan_offset_.isNull()) {
        // Matches the label's own centring of the unzoomed picture: 800x450 in 800x600 starts at
        // (0, 75).
        const QPoint top_left(floor_div(display.width() - w, 2),
                              h == 0 ? 0 : floor_div(display.height() - h, 2));
        return {top_left, unsized ? display : QSize(w, h)};
    }
    const QSize zoomed(static_cast<int>(w * zoom_level_), static_cast<int>(h * zoom_level_));
    return {_zoomed_position(zoomed, display), unsized ? display : zoomed};
}

std::optional<QPoint> VideoPlayerWidget::map_to_video(const QPoint &display_pos) const
{
    // Without a picture or a fit there is nothing to map to, so the click belongs to no video
    // pixel.
    if (!display_frame_ || !base_scaled_size_.isValid() || base_scaled_size_.isEmpty())
        return std::nullopt;
    const QRect region = visible_region();
    // Left and top edges belong to the picture, right and bottom ones do not.
    if (display_pos.x() < region.x() || display_pos.x() >= region.x() + region.width() ||
        display_pos.y() < region.y() || display_pos.y() >= region.y() + region.height())
        return std::nullopt;
    const double frame_w = display_frame_->cols;
    const double frame_h = display_frame_->rows;
    // Undoes the steps of the painting in reverse: the position, the zoom, then the fit. With
    // 1920x1080 fitted to 800x450 at (0, 75) and zoom 1, a click at (400, 300) gives 400 * 1920 /
    // 800 = 960 and 225 * 1080 / 450 = 540.
    const double x =
        (display_pos.x() - region.x()) / zoom_level_ * frame_w / base_scaled_size_.width();
    const double y =
        (display_pos.y() - region.y()) / zoom_level_ * frame_h / base_scaled_size_.height();
    return QPoint(static_cast<int>(x), static_cast<int>(y));
}

// ---- Overlays -------------------------------------------------------------------------------

bool VideoPlayerWidget::_has_polygon_overlay() const
{
    // Drawing mode counts by itself, even before the first point is set.
    return drawing_mode_ || !polygons_.empty() || !current_polygon_.isEmpty() ||
           !editable_polygons_.empty();
}

bool VideoPlayerWidget::_has_roi_overlay() const
{
    // Selection mode counts even before a drag begins; _draw_roi() then finds no rectangle and
    // returns.
    return roi_selection_mode_ || roi_rect_.has_value();
}

void VideoPlayerWidget::_draw_polygons(QPainter &painter, const QSize &frame_size) const
{
    const bool frame_known = frame_size.width() > 0 && frame_size.height() > 0;
    // Editable polygons take precedence: the plain outlines in polygons_ are drawn only when there
    // are none. The painter is already scaled, so coordinates, line widths and markers here are in
    // video pixels.
    if (!editable_polygons_.empty() && frame_known) {
        for (const EditablePolygonPtr &polygon : editable_polygons_) {
            // Fewer than three points enclose no area, so such a polygon is not drawn at all.
            if (polygon->points.size() < 3)
                continue;
            // Emphasis needs both editing mode and the matching id. An edited polygon gets the
            // strongest fill and line, a merely selected one only a wider line.
            const bool edited = editing_mode_ && editing_polygon_id_ &&
                                editing_polygon_id_->toStdString() == polygon->id;
            int alpha = 50;
            int width = 2;
            if (edited) {
                alpha = 80;
                width = 4;
            } else if (polygon->selected) {
                width = 3;
            }
            // Worked out for the size of the frame being shown, so that the shape fits pictures of
            // any resolution.
            const std::vector<QPoint> points =
                polygon->get_absolute_points(frame_size.width(), frame_size.height());
            const QPolygon outline(QList<QPoint>(points.begin(), points.end()));
            QColor fill = polygon->color;
            fill.setAlpha(alpha);
            painter.setPen(QPen(polygon->color, width));
            painter.setBrush(fill);
            painter.drawPolygon(outline);

            if (edited) {
                for (int i = 0; i < static_cast<int>(points.size()); ++i) {
                    // dragged_vertex_ is an index into the same order of points, so the handle
                    // being moved can be picked out by position.
                    const bool dragged = dragged_vertex_ && *dragged_vertex_ == i;
                    painter.setPen(QPen(dragged ? QColor(Qt::black) : polygon->color, 2));
                    painter.setBrush(dragged ? QColor(255, 255, 0) : QColor(Qt::white));
                    painter.drawEllipse(QPointF(points[i]), 6.0, 6.0);
                }
            } else {
                painter.setPen(Qt::NoPen);
                painter.setBrush(polygon->color);
                for (const QPoint &p : points)
                    painter.drawEllipse(QPointF(p), 4.0, 4.0);
            }
        }
    } else {
        painter.setPen(QPen(QColor(0, 255, 0), 2));
        painter.setBrush(Qt::NoBrush);
        for (const QPolygon &polygon : polygons_)
            if (polygon.size() > 1)
                painter.drawPolygon(polygon);
    }

    // The outline in progress is drawn in both cases above and on top of them. It stays open,
    // since a polyline does not join its last point to the first.
    if (!current_polygon_.isEmpty()) {
        painter.setPen(QPen(QColor(255, 255, 0), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(current_polygon_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 0, 0));
        for (const QPoint &p : current_polygon_)
            painter.drawEllipse(QPointF(p), 5.0, 5.0);
    }
}

void VideoPlayerWidget::_draw_tracks(
    QPainter &painter, const QSize &frame_size,
    const std::vector<std::pair<std::string, TrackMarks>> &marks) const
{
    const double w = frame_size.width();
    const double h = frame_size.height();
    // The line grows with the video, as it is drawn in video pixels and shrinks with the picture:
    // 1080 rows give 3.6, and small videos keep at least 2.
    const double line = std::max(2.0, h / 300.0);
    painter.setFont(overlay_font(9));
    for (const auto &[id, m] : marks) {
        // The marks were made from tracks_ in the same redraw, so the id is present and the
        // iterator can be used without a check.
        const auto track = std::find_if(tracks_.begin(), tracks_.end(),
                                        [&id = id](const Track &t) { return t.id == id; });
        const std::size_t n = static_cast<std::size_t>(track - tracks_.begin());
        // The colour follows the track's place in tracks_, not in the marks, so it does not change
        // as other tracks come and go. Counting starts two entries in: track 0 takes entry 2, and
        // track 4 wraps round to entry 0.
        QColor color = DETECTION_PALETTE[(n + 2) % DETECTION_PALETTE.size()];
        QPolygonF path;
        // Path and box positions are fractions of the picture, so they are multiplied by its width
        // and height.
        for (const auto &p : m.path)
            path << QPointF(p[0] * w, p[1] * h);
        color.setAlpha(200);
        painter.setPen(QPen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(path);
        painter.setBrush(color);
        painter.setPen(Qt::NoPen);
        for (const QPointF &p : path)
            painter.drawEllipse(p, line * 1.2, line * 1.2);
        // A track can have a path here but no box; it then gets no label either.
        if (!m.box)
            continue;
        const QRectF box(QPointF(m.box->left * w, m.box->top * h),
                         QPointF(m.box->right * w, m.box->bottom * h));
        color.setAlpha(255);
        painter.setPen(QPen(color, line));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(box);
        const QString label = QString::fromStdString(track->label());
        const QFontMetrics metrics = painter.fontMetrics();
        // The label sits above the box but not above the picture: a box at 10 with a text height
        // of 14 would give -6, which becomes 0.
        const QRectF tag(box.left(), std::max(0.0, box.top() - metrics.height() - 2),
                         metrics.horizontalAdvance(label) + 6, metrics.height() + 2);
        painter.fillRect(tag, QColor(0, 0, 0, 170));
        painter.setPen(color);
        painter.drawText(tag, Qt::AlignCenter, label);
    }
}

void VideoPlayerWidget::_draw_detections(QPainter &painter, const QSize &frame_size) const
{
    const Json &metadata = detection_metadata_;
    const std::string type = text_or(metadata, "type", "");
    const auto [scale_w, scale_h] = scale_of(metadata);
    // Factors from analysis pixels to frame pixels: a scale of [640, 360] on a 1920x1080 frame
    // gives 3 in both directions. The lower limit of 1 prevents a division by zero. With the
    // fallback [1, 1] the factors are the frame's own size, so coordinates act as fractions of it.
    const double sx = frame_size.width() / std::max(scale_w, 1.0);
    const double sy = frame_size.height() / std::max(scale_h, 1.0);

    if (type == "detections") {
        painter.setFont(overlay_font(9));
        const QFontMetrics metrics = painter.fontMetrics();
        // Filled anew on each redraw, so a class's colour depends on the order of the items in
        // this picture.
        std::map<long long, QColor> class_colors;
        struct Label
        {
            QRect box;
            QColor color;
            QString text;
        };
        std::vector<Label> labels;
        for (const Json &item : array_or_empty(metadata, "items")) {
            const Json &xyxy = array_or_empty(item, "xyxy");
            double box[4] = {0, 0, 0, 0};
            // Missing or non-numeric corners stay 0, so a damaged item still yields a box that can
            // be drawn.
            for (std::size_t i = 0; i < 4 && i < xyxy.size(); ++i)
                if (xyxy[i].is_number())
                    box[i] = xyxy[i].get<double>();
            const int x1 = to_pixel(box[0] * sx);
            const int y1 = to_pixel(box[1] * sy);
            const int x2 = to_pixel(box[2] * sx);
            const int y2 = to_pixel(box[3] * sy);

            const auto class_id = static_cast<long long>(number_or(item, "class_id", 0));
            auto found = class_colors.find(class_id);
            if (found == class_colors.end()) {
                // The number of classes seen so far is the next palette entry: the first class
                // takes 0, the second 1, and the seventh starts again at 0.
                QColor color = DETECTION_PALETTE[class_colors.size() % DETECTION_PALETTE.size()];
                found = class_colors.emplace(class_id, color).first;
            }
            QColor color = found->second;
            color.setAlpha(180);
            draw_outlined_box(painter, QRect(x1, y1, x2 - x1, y2 - y1), color, 2);
            // The two-corner form of QRect counts the second corner as inside, so bottom() is y2
            // itself and a label placed below starts at y2 + 1.
            labels.push_back({QRect(QPoint(x1, y1), QPoint(x2, y2)), found->second,
                              QStringLiteral("%1 %2%")
                                  .arg(QString::fromStdString(text_or(item, "class_name", "")))
                                  .arg(number_or(item, "confidence", 0.0) * 100.0, 0, 'f', 0)});
        }
        // Labels after every box, so no box is drawn across one. Each goes above its box, else
        // inside its top, else below it, wherever it covers no label placed before; always inside
        // the picture (the class and confidence are what the investigator reads, and people
        // close together would otherwise hide each other's).
        std::vector<QRect> placed;
        for (const Label &l : labels) {
            const int w = metrics.horizontalAdvance(l.text) + 6;
            const int h = metrics.height() + 2;
            const auto fitted = [&](int top) {
                // The inner limit keeps the right edge inside the picture and the outer one the
                // left edge. A label wider than the picture therefore starts at 0 and runs off to
                // the right.
                const int left = std::max(0, std::min(l.box.left(), frame_size.width() - w));
                return QRect(left, std::max(0, std::min(top, frame_size.height() - h)), w, h);
            };
            // With a label height of 16, a box from 100 to 200 offers the tops 84, 100 and 201. A
            // box starting at 5 would give -11, which fitted() moves to 0.
            const QRect candidates[] = {fitted(l.box.top() - h), fitted(l.box.top()),
                                        fitted(l.box.bottom() + 1)};
            // Stays in force when all three places are taken, so a label is then drawn over
            // another rather than left out.
            QRect chosen = candidates[0];
            for (const QRect &c : candidates) {
                if (std::none_of(placed.begin(), placed.end(),
                                 [&](const QRect &p) { return p.intersects(c); })) {
                    chosen = c;
                    break;
                }
            }
            // Recorded even when it overlaps, so that later labels avoid this place too.
            placed.push_back(chosen);
            QColor background = l.color;
            background.setAlpha(160);
            painter.fillRect(chosen, background);
            painter.setPen(Qt::white);
            painter.drawText(chosen.adjusted(3, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, l.text);
        }
    } else if (type == "motion_regions") {
        // Regions are stored as a corner and a size, unlike the two corners of a detection, so
        // width and height are scaled by themselves.
        for (const Json &region : array_or_empty(metadata, "regions")) {
            const int x = to_pixel(number_or(region, "x", 0) * sx);
            const int y = to_pixel(number_or(region, "y", 0) * sy);
            const int w = to_pixel(number_or(region, "w", 0) * sx);
            const int h = to_pixel(number_or(region, "h", 0) * sy);
            draw_outlined_box(painter, QRect(x, y, w, h), QColor(0, 255, 0, 200), 2,
                              QColor(0, 255, 0, 120));
        }
        const auto pixel_count = static_cast<long long>(number_or(metadata, "pixel_count", 0));
        const auto threshold = static_cast<long long>(number_or(metadata, "threshold", 0));
        // The caption is left out when both numbers are missing or zero.
        if (pixel_count != 0 || threshold != 0) {
            painter.setFont(overlay_font(9));
            const QFontMetrics metrics = painter.fontMetrics();
            const QString caption =
                QStringLiteral("Motion: %1 px (threshold %2)").arg(pixel_count).arg(threshold);
            painter.fillRect(
                QRect(5, 5, metrics.horizontalAdvance(caption) + 10, metrics.height() + 6),
                QColor(0, 0, 0, 140));
            painter.setPen(QColor(0, 255, 0, 220));
            // drawText() with a point places the baseline there, so the ascent is added to bring
            // the top of the text 2 px below the top of its strip.
            painter.drawText(QPoint(10, 5 + metrics.ascent() + 2), caption);
        }
    }
}

void VideoPlayerWidget::_draw_roi(QPainter &painter, const QSize &frame_size) const
{
    // A drag in progress is shown instead of the stored region, which appears again if the drag
    // ends without replacing it.
    const bool dragging = roi_start_ && roi_current_;
    QRect rect;
    QColor color;
    if (dragging) {
        rect = _roi_from(*roi_start_, *roi_current_);
        color = QColor(0, 255, 255);
    } else if (roi_rect_) {
        rect = *roi_rect_;
        color = QColor(0, 255, 0);
    } else {
        return;
    }
    const int x = rect.x();
    const int y = rect.y();
    const int w = rect.width();
    const int h = rect.height();

    // The surroundings are shaded only for a finished region, so the whole picture stays clear
    // while one is being drawn.
    if (!dragging && w > 0 && h > 0) {
        const QColor shade(0, 0, 0, 100);
        const int fw = frame_size.width();
        const int fh = frame_size.height();
        // Four strips that do not overlap, since translucent black laid twice would be darker. For
        // a region at (100, 50) of 200x150 in 640x480: 640x50 above, 640x280 below from y 200,
        // 100x150 on the left and 340x150 on the right from x 300.
        painter.fillRect(QRect(0, 0, fw, y), shade);
        painter.fillRect(QRect(0, y + h, fw, fh - (y + h)), shade);
        painter.fillRect(QRect(0, y, x, h), shade);
        painter.fillRect(QRect(x + w, y, fw - (x + w), h), shade);
    }
    painter.setPen(QPen(color, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(x, y, w, h);
    if (!dragging) {
        painter.setPen(QPen(color, 1));
        painter.setBrush(Qt::white);
        // Handles of 8x8, centred on the corners by starting 4 px before them. They are drawn only
        // once the drag is over.
        for (const QPoint &corner :
             {QPoint(x, y), QPoint(x + w, y), QPoint(x, y + h), QPoint(x + w, y + h)})
            painter.drawRect(corner.x() - 4, corner.y() - 4, 8, 8);
    }
    // The size is given in video pixels, whatever the zoom. A region without width or height, as
    // at the very start of a drag, gets no text.
    if (w > 0 && h > 0) {
        QFont font;
        font.setPointSize(10);
        painter.setFont(font);
        painter.setPen(color);
        painter.drawText(QPoint(x + 5, y + h - 5), QStringLiteral("%1 \u00d7 %2").arg(w).arg(h));
    }
}

} // namespace casemire::ui
