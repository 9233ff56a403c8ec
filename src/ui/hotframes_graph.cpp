/*
 * Paints a horizontal strip of a video's frames and turns mouse input on it into seek signals,
 * zooming and panning. The view is a zoom factor plus an offset, the fraction of the video that
 * lies left of the track, and frame_to_x and x_to_frame convert both ways for painting and mouse
 * handling alike. Events are read from a model that may be shared with other views, while frame
 * counts, rates and positions are kept here. Setters store their value and ask for a repaint, and
 * paintEvent derives the picture from that state. The frame count has to be known before clicks,
 * the wheel or panning do anything.
 */
#include "ui/hotframes_graph.h"

#include <algorithm>
#include <cmath>

#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include "core/time_text.h"
#include "ui/events_model.h"

namespace casemire::ui {

namespace {

// The strip's colours in one theme.
struct Palette
{
    QColor background;
    QColor analysed;
    QColor event_line;
    QColor position_line;
    QColor border;
    QColor no_video_text;
    // The two overview colours have an alpha below 255 in both themes, so the event lines under
    // the small bar still show through.
    QColor overview;
    QColor overview_visible;
};

// Both palettes are filled by position, so a field added to or moved in Palette needs the same
// change in each of them.
const Palette DARK{{30, 30, 30}, {50, 50, 50}, {200, 50, 50},     {180, 180, 180},
                   {60, 60, 60}, {80, 80, 80}, {40, 40, 40, 200}, {100, 100, 100, 200}};
const Palette LIGHT{{250, 250, 250}, {222, 226, 232}, {200, 40, 40},        {70, 70, 70},
                    {190, 190, 190}, {140, 140, 140}, {235, 235, 235, 220}, {160, 160, 160, 220}};

const Palette &palette_of(const QString &theme)
{
    return theme == QStringLiteral("light") ? LIGHT : DARK;
}

} // namespace

void HotFramesGraph::set_theme(const QString &theme)
{
    // Any name other than "light" is stored as "dark", so theme() returns one of these two.
    theme_ = theme == QStringLiteral("light") ? theme : QStringLiteral("dark");
    update();
}

HotFramesGraph::HotFramesGraph(QWidget *parent)
    : QWidget(parent)
    , own_model_(new EventsModel(this))
{
    setMinimumHeight(40);
    setMaximumHeight(60);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, move events come only while a button is held, and the frame tooltip would
    // not follow a plain hover.
    setMouseTracking(true);
    // Falls back to own_model_, which the initialiser list has already created; from here on
    // model_ is not null.
    set_model(nullptr);
}

void HotFramesGraph::set_model(EventsModel *model)
{
    // Dropping the old connections first keeps a repeated call with the same model from connecting
    // twice, and stops a replaced model from triggering repaints or the fallback below.
    if (model_)
        disconnect(model_, nullptr, this, nullptr);
    model_ = model ? model : own_model_;
    if (model_ != own_model_)
        connect(model_, &QObject::destroyed, this, [this] { set_model(nullptr); });
    // Many events arriving during a run cost one repaint per frame interval, not one each.
    connect(model_, &EventsModel::events_changed, this, qOverload<>(&QWidget::update));
    update();
}

const std::vector<EventPtr> &HotFramesGraph::events() const
{
    return model_->events();
}

void HotFramesGraph::set_events(const std::vector<EventPtr> &events, double duration, double fps,
                                std::int64_t total_frames)
{
    // The events pane sharing the model has usually been given this very list already.
    if (!model_->holds(events))
        model_->set_events(events);
    fps_ = fps;
    // A known frame count wins and the rate follows from it: 250 frames over 10 s give 25. Without
    // one the count is estimated from the duration, so 10 s at 30 fps give 300 frames.
    if (total_frames > 0) {
        total_frames_ = total_frames;
        effective_fps_ = duration > 0 ? static_cast<double>(total_frames) / duration : fps;
    } else {
        total_frames_ = duration > 0 ? static_cast<std::int64_t>(duration * fps) : 0;
        effective_fps_ = fps;
    }
    // How much is analysed is the caller's to say (set_processed_frame): new events are no sign
    // that the whole video was analysed.
    processed_frame_ = std::min(processed_frame_, total_frames_);
    // Clamps again because _zoom_to can change the zoom without touching the offset while there
    // are no frames.
    _set_offset(offset_);
    update();
}

void HotFramesGraph::set_total_frames(std::int64_t count, double fps)
{
    // A negative count becomes 0, the state for no video. Zoom, offset and playback position are
    // kept; only the analysed part starts again.
    total_frames_ = std::max<std::int64_t>(0, count);
    fps_ = fps;
    effective_fps_ = fps;
    processed_frame_ = 0;
    update();
}

void HotFramesGraph::set_processed_frame(std::int64_t frame)
{
    // Stored as given, even past the end; paintEvent cuts the shaded part at the widget's edge.
    processed_frame_ = frame;
    update();
}

void HotFramesGraph::set_current_frame(std::int64_t frame)
{
    if (frame == current_frame_)
        return;
    current_frame_ = frame;
    update();
}

void HotFramesGraph::add_event(const EventPtr &event)
{
    // No update() here: the repaint relies on the events_changed connection made in set_model.
    model_->add_event(event);
}

void HotFramesGraph::add_event_marker(std::int64_t frame, const std::string &type)
{
    auto event = std::make_shared<Event>();
    event->frame = frame;
    event->type = type;
    model_->add_event(event);
}

void HotFramesGraph::clear_events()
{
    // With a shared model this empties the list for its other users too. clear_timeline is the way
    // to reset the strip and keep the events.
    model_->clear();
    processed_frame_ = 0;
    update();
}

void HotFramesGraph::set_analysis_complete(bool complete)
{
    if (complete)
        processed_frame_ = total_frames_;
    update();
}

void HotFramesGraph::clear()
{
    model_->clear();
    clear_timeline();
}

void HotFramesGraph::set_idle_text(const QString &text)
{
    if (text == idle_text_)
        return;
    idle_text_ = text;
    update();
}

QString HotFramesGraph::idle_text() const
{
    return idle_text_.isEmpty() ? tr("No video loaded") : idle_text_;
}

void HotFramesGraph::clear_timeline()
{
    total_frames_ = 0;
    processed_frame_ = 0;
    current_frame_ = 0;
    zoom_ = 1.0;
    offset_ = 0.0;
    panning_ = false;
    update();
}

std::pair<std::int64_t, std::int64_t> HotFramesGraph::visible_frame_range() const
{
    if (total_frames_ <= 0)
        return {0, 0};
    const auto count = static_cast<double>(total_frames_);
    // At zoom 4 and offset 0.5, 1000 frames give 500 to 750. paintEvent treats both ends as
    // inclusive.
    const auto first = static_cast<std::int64_t>(offset_ * count);
    const auto last =
        std::min(total_frames_, static_cast<std::int64_t>((offset_ + 1.0 / zoom_) * count));
    return {first, last};
}

// ---- Zoom and pan -------------------------------------------------------------------------------

double HotFramesGraph::_max_offset() const
{
    // The visible part is 1/zoom of the video, so at zoom 4 the offset ends at 0.75, and at zoom 1
    // it can only be 0.
    return std::max(0.0, 1.0 - 1.0 / zoom_);
}

void HotFramesGraph::_set_offset(double offset)
{
    offset_ = std::clamp(offset, 0.0, _max_offset());
}

void HotFramesGraph::_zoom_to(double level, std::optional<std::int64_t> centre)
{
    level = std::clamp(level, MIN_ZOOM, MAX_ZOOM);
    if (total_frames_ <= 0) {
        zoom_ = level;
        update();
        return;
    }
    const auto count = static_cast<double>(total_frames_);
    // Taken before zoom_ changes, since without a centre the middle of the present view is kept
    // and that depends on the old zoom.
    const double centre_fraction =
        centre ? static_cast<double>(*centre) / count : offset_ + 0.5 / zoom_;
    zoom_ = level;
    // Puts the centre frame in the middle of the track: frame 500 of 1000 at level 2 gives offset
    // 0.25, showing 250 to 750. Near either end the clamp holds the view inside the video, and the
    // frame sits off the middle.
    _set_offset(centre_fraction - 0.5 / level);
    update();
}

void HotFramesGraph::reset_zoom()
{
    zoom_ = 1.0;
    offset_ = 0.0;
    update();
}

void HotFramesGraph::zoom_in(std::optional<std::int64_t> centre)
{
    _zoom_to(zoom_ * ZOOM_STEP, centre);
}

void HotFramesGraph::zoom_out(std::optional<std::int64_t> centre)
{
    _zoom_to(zoom_ / ZOOM_STEP, centre);
}

void HotFramesGraph::zoom_to_fit_events()
{
    if (events().empty() || total_frames_ <= 0) {
        reset_zoom();
        return;
    }
    std::int64_t low = 0;
    // high below low means that no event with a usable position has been found yet; negative
    // positions are skipped.
    std::int64_t high = -1;
    for (const EventPtr &event : events()) {
        const std::int64_t position = event_position(*event);
        if (position < 0)
            continue;
        if (high < low) {
            low = high = position;
        } else {
            low = std::min(low, position);
            high = std::max(high, position);
        }
    }
    if (high < low) {
        reset_zoom();
        return;
    }
    // The margin of at least 100 frames keeps a single event from giving an empty span. Events at
    // 400 and 2400 of 10000 get a margin of 200, so the span is 200 to 2600, the zoom about 4.17
    // and the offset 0.02.
    const std::int64_t margin = std::max<std::int64_t>(100, (high - low) / 10);
    const std::int64_t start = std::max<std::int64_t>(0, low - margin);
    const std::int64_t end = std::min(total_frames_, high + margin);
    // The span is empty when the events all lie well past the end of the video; zoom and offset
    // then stay as they were.
    if (end - start > 0) {
        const auto count = static_cast<double>(total_frames_);
        zoom_ = std::min(MAX_ZOOM, count / static_cast<double>(end - start));
        zoom_ = std::max(MIN_ZOOM, zoom_);
        _set_offset(static_cast<double>(start) / count);
    }
    update();
}

void HotFramesGraph::center_on_frame(std::int64_t frame)
{
    if (total_frames_ > 0)
        _set_offset(static_cast<double>(frame) / static_cast<double>(total_frames_) - 0.5 / zoom_);
    update();
}

// ---- Conversions --------------------------------------------------------------------------------

std::int64_t HotFramesGraph::event_position(const Event &event) const
{
    // The strip counts pictures, and the event names its own: its time times a rate is another
    // picture on a variable-rate file (or past the strip's end during a run), and one picture
    // early on a file with B-frames.
    return event.frame;
}

void HotFramesGraph::set_track_margins(int left, int right)
{
    left = std::max(0, left);
    right = std::max(0, right);
    if (left == track_left_ && right == track_right_)
        return;
    track_left_ = left;
    track_right_ = right;
    update();
}

int HotFramesGraph::_track_width() const
{
    // At least 1, because the conversions and the pan divide by it, even when the margins are
    // wider than the widget.
    return std::max(1, width() - track_left_ - track_right_);
}

int HotFramesGraph::frame_to_x(std::int64_t frame) const
{
    if (total_frames_ <= 0)
        return 0;
    const double fraction = static_cast<double>(frame) / static_cast<double>(total_frames_);
    // With 1000 frames on a 500 pixel track without margins, zoom 2 and offset 0.25 put frame 500
    // at x 250. Frames outside the view land beyond the track, so callers check the range.
    const double x = track_left_ + (fraction - offset_) * zoom_ * _track_width();
    // Clamped before the cast, as converting a double that does not fit an int is undefined.
    return static_cast<int>(std::clamp(x, -1.0e6, 1.0e6));
}

std::int64_t HotFramesGraph::x_to_frame(int x) const
{
    if (total_frames_ <= 0 || _track_width() <= 0)
        return 0;
    // The inverse of frame_to_x: x 250 in the same setting gives 0.25 + 0.5 / 2 = 0.5, frame 500.
    // Positions outside the video are clamped to its first or last frame.
    const double fraction = offset_ + static_cast<double>(x - track_left_) / _track_width() / zoom_;
    const auto frame = static_cast<std::int64_t>(fraction * static_cast<double>(total_frames_));
    return std::clamp<std::int64_t>(frame, 0, total_frames_ - 1);
}

// ---- Mouse --------------------------------------------------------------------------------------

void HotFramesGraph::mousePressEvent(QMouseEvent *event)
{
    if (total_frames_ <= 0)
        return;
    const int x = static_cast<int>(event->position().x());
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    // A plain left press seeks only when the whole video is visible. Zoomed in or with Shift it
    // starts a drag, as the middle button does at any zoom.
    if (event->button() == Qt::LeftButton && zoom_ <= 1.0 && !shift) {
        emit frame_clicked(static_cast<int>(x_to_frame(x)));
    } else if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        panning_ = true;
        pan_start_x_ = x;
        pan_start_offset_ = offset_;
        setCursor(Qt::ClosedHandCursor);
    }
}

void HotFramesGraph::mouseMoveEvent(QMouseEvent *event)
{
    const int x = static_cast<int>(event->position().x());
    if (panning_ && _track_width() > 0) {
        // Measured from where the drag began, not from the last move, so rounding does not add up
        // and a pointer coming back from a clamped end finds its old place. On a 500 pixel track
        // at zoom 2, moving 100 pixels right lowers the offset by 0.1.
        _set_offset(pan_start_offset_ -
                    (static_cast<double>(x - pan_start_x_) / _track_width()) / zoom_);
        update();
    }
    if (total_frames_ > 0) {
        const std::int64_t frame = x_to_frame(x);
        const double seconds = fps_ > 0 ? static_cast<double>(frame) / fps_ : 0.0;
        // Through the events' own time text, which never reads ":60".
        QString tip = QStringLiteral("Frame %1 (%2)")
                          .arg(frame)
                          .arg(QString::fromStdString(media_time_text(seconds)));
        if (zoom_ > 1.1)
            tip += QStringLiteral(" | Zoom: %1x").arg(zoom_, 0, 'f', 1);
        setToolTip(tip);
    }
}

void HotFramesGraph::mouseReleaseEvent(QMouseEvent *event)
{
    if (panning_) {
        panning_ = false;
        setCursor(Qt::ArrowCursor);
        // Returns here so that the end of a drag is not also reported as a click.
        return;
    }
    if (total_frames_ > 0 && event->button() == Qt::LeftButton && zoom_ <= 1.0)
        emit frame_clicked(static_cast<int>(x_to_frame(static_cast<int>(event->position().x()))));
}

void HotFramesGraph::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        reset_zoom();
}

void HotFramesGraph::wheelEvent(QWheelEvent *event)
{
    if (total_frames_ <= 0)
        return;
    // In eighths of a degree: 120 is one notch of a mouse wheel, and a trackpad sends the same
    // turn in many small steps, each of which zooms its share.
    const int delta = event->angleDelta().y();
    if (delta == 0)
        return;
    const std::int64_t under = x_to_frame(static_cast<int>(event->position().x()));
    // The exponent makes small steps add up to a notch: ten deltas of 12 multiply to the same 1.25
    // as one of 120.
    _zoom_to(zoom_ * std::pow(WHEEL_STEP, delta / 120.0), under);
    event->accept();
}

// ---- Painting -----------------------------------------------------------------------------------

void HotFramesGraph::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const Palette &colours = palette_of(theme_);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), colours.background);

    if (total_frames_ <= 0) {
        painter.setPen(colours.no_video_text);
        painter.drawText(rect(), Qt::AlignCenter, idle_text());
        painter.setPen(colours.border);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        return;
    }

    const auto [first, last] = visible_frame_range();
    if (processed_frame_ > 0) {
        // When zoomed in, frame 0 can lie far left of the widget, so both ends are cut to its
        // width. Once the analysed part has scrolled out of view, x1 is not above x0 and nothing
        // is filled.
        const int x0 = std::max(0, frame_to_x(0));
        const int x1 = std::min(w, frame_to_x(processed_frame_));
        if (x1 > x0)
            painter.fillRect(QRect(x0, 0, x1 - x0, h), colours.analysed);
    }

    // One line per pixel column that holds events: tens of thousands of events draw as fast as
    // a few hundred.
    std::vector<char> columns(static_cast<std::size_t>(std::max(w, 0) + 1), 0);
    bool any = false;
    for (const EventPtr &event : events()) {
        const std::int64_t position = event_position(*event);
        if (position < first || position > last)
            continue;
        const int x = frame_to_x(position);
        // x equal to w is allowed: columns has w + 1 entries, and the drawing loop runs to w as
        // well.
        if (x < 0 || x > w)
            continue;
        columns[static_cast<std::size_t>(x)] = 1;
        any = true;
    }
    if (any) {
        painter.setPen(QPen(colours.event_line, 2));
        for (int x = 0; x <= w; ++x)
            if (columns[static_cast<std::size_t>(x)])
                painter.drawLine(x, 0, x, h);
    }

    // Drawn after the events so that the playback position stays visible where the two coincide.
    if (current_frame_ >= first && current_frame_ <= last) {
        const int x = frame_to_x(current_frame_);
        painter.setPen(QPen(colours.position_line, 2));
        painter.drawLine(x, 0, x, h);
    }

    if (zoom_ > 1.1) {
        const int bar_w = std::min(100, w / 4);
        const int bar_h = 8;
        const QRect bar(w - bar_w - 5, 3, bar_w, bar_h);
        painter.fillRect(bar, colours.overview);
        // At least 2 pixels, or the marker would all but vanish: a 100 pixel bar at zoom 100 gives
        // only 1. At zoom 2 and offset 0.25 it covers pixels 25 to 75 of that bar.
        const int visible_w = std::max(2, static_cast<int>(bar_w / zoom_));
        const int visible_x = bar.x() + static_cast<int>(offset_ * bar_w);
        painter.fillRect(QRect(visible_x, bar.y(), visible_w, bar_h), colours.overview_visible);
        painter.setPen(colours.border);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(bar);
    }

    painter.setPen(colours.border);
    painter.setBrush(Qt::NoBrush);
    // One pixel smaller each way, because drawRect's outline reaches one pixel past the
    // rectangle's width and height and would be cut off. Drawn last, so that no line or fill
    // covers the border.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

} // namespace casemire::ui
