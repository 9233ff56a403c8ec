/*
 * Draws cameras as rows on a shared wall-clock axis and turns clicks on it into requests for a
 * synchronised review. case_timeline_rows builds the rows from the project and a SyncTimeline, and
 * set_rows takes them and fits the range start_ to end_, in milliseconds, which the wheel then
 * narrows or widens. Painting and mouse handling share that range through x_of and instant_at, so
 * a change to one has to be matched in the other. A click on the track travels from the view's
 * instant_clicked to the window, which remembers the instant and emits review_requested with the
 * chosen keys.
 */
#include "ui/case_timeline.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace casemire::ui {

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Steps of the time axis, in ms: the first that leaves about 90 pixels between labels is used.
constexpr double AXIS_STEPS[] = {100,      200,      500,      1000,      2000,     5000,
                                 10000,    15000,    30000,    60000,     120000,   300000,
                                 600000,   900000,   1800000,  3600000,   7200000,  10800000,
                                 21600000, 43200000, 86400000, 172800000, 604800000};

} // namespace

CaseTimelineView::CaseTimelineView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("caseTimelineView"));
    setMouseTracking(false);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Replaces the rows and fits the range to them anew, so a zoom made with the wheel is lost. The
// cursor and the choice of cameras that are still present stay.
void CaseTimelineView::set_rows(std::vector<Row> rows, const std::string &zone)
{
    rows_ = std::move(rows);
    zone_ = zone;
    // Keys of vanished rows have to go: if one were the only key left, chosen_ would not be empty
    // yet match no row, and chosen_keys would return nothing instead of all cameras.
    std::erase_if(chosen_, [this](const std::string &key) {
        return std::none_of(rows_.begin(), rows_.end(), [&](const Row &r) { return r.key == key; });
    });
    double lo = 0;
    double hi = 0;
    // Marks whether a bar was seen. Without it the starting 0 would take part in std::min and
    // stretch the range back to instant 0. Ticks do not count towards the range.
    bool any = false;
    for (const Row &row : rows_)
        for (const Row::Bar &bar : row.bars) {
            lo = any ? std::min(lo, bar.start) : bar.start;
            hi = any ? std::max(hi, bar.end) : bar.end;
            any = true;
        }
    // With no bars the range still gets a length of 1, because x_of and instant_at divide by end_
    // - start_.
    if (!any) {
        start_ = 0.0;
        end_ = 1.0;
    } else {
        // A margin of 2 % on either side so the first and last bars do not touch the edges.
        const double margin = std::max(500.0, (hi - lo) * 0.02);
        // Bars spanning 10 s would get 200 ms from the 2 % and are raised to 500 ms; an hour gets
        // 72 s. The minimum also gives a single bar of no length a range of 1000 ms.
        start_ = lo - margin;
        end_ = hi + margin;
    }
    updateGeometry();
    update();
}

// Keys come in the order of the rows, not in the sorted order of the set. With nothing chosen this
// returns all rows, although is_chosen is false for each of them.
std::vector<std::string> CaseTimelineView::chosen_keys() const
{
    std::vector<std::string> out;
    for (const Row &row : rows_)
        if (chosen_.empty() || chosen_.count(row.key))
            out.push_back(row.key);
    return out;
}

// Emits chosen_changed even when the key was already in the state asked for.
void CaseTimelineView::set_chosen(const std::string &key, bool chosen)
{
    if (chosen)
        chosen_.insert(key);
    else
        chosen_.erase(key);
    update();
    emit chosen_changed();
}

void CaseTimelineView::set_cursor(std::optional<double> instant)
{
    cursor_ = instant;
    update();
}

// The inverse of x_of. With a width of 1178 the track is 1178 - 170 - 8 = 1000 pixels; in a range
// of 0 to 10000 ms, x = 420 lies 250 pixels in and gives 2500 ms. Both ends of the track count as
// inside, and a widget too narrow for a track returns nullopt before the division.
std::optional<double> CaseTimelineView::instant_at(int x) const
{
    const int track = width() - HEADER_WIDTH - 8;
    if (x < HEADER_WIDTH || x > HEADER_WIDTH + track || track <= 0)
        return std::nullopt;
    return start_ + (end_ - start_) * (x - HEADER_WIDTH) / track;
}

int CaseTimelineView::x_of(double instant) const
{
    // At least one pixel, so a very narrow widget still gets a position. The result is not limited
    // to the track: an instant outside the range lands left or right of it, and callers that mind
    // have to check.
    const int track = std::max(1, width() - HEADER_WIDTH - 8);
    return HEADER_WIDTH +
           static_cast<int>(std::lround((instant - start_) / (end_ - start_) * track));
}

int CaseTimelineView::row_at(int y) const
{
    // Tested before dividing, because integer division rounds towards zero: y = 25 would give -1 /
    // 34 = 0 and pass for the first row. From there y = 26 to 59 is row 0 and y = 60 starts row 1.
    if (y < AXIS_HEIGHT)
        return -1;
    const int row = (y - AXIS_HEIGHT) / ROW_HEIGHT;
    return row < static_cast<int>(rows_.size()) ? row : -1;
}

QSize CaseTimelineView::sizeHint() const
{
    // An empty view is sized as if it had one row, 26 + 34 + 8 = 68 pixels high; five rows ask for
    // 204.
    return {900, AXIS_HEIGHT + ROW_HEIGHT * std::max<int>(1, static_cast<int>(rows_.size())) + 8};
}

void CaseTimelineView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette pal = palette();
    const QColor base = pal.color(QPalette::Base);
    const QColor text = pal.color(QPalette::Text);
    const bool dark = base.lightness() < 128;
    p.fillRect(rect(), base);
    // The same 8 pixels that x_of and instant_at leave free on the right; the three have to agree,
    // or clicks would miss what is drawn.
    const int track_right = width() - 8;

    // Axis: labels at round steps, in the case's zone.
    QFont small = font();
    small.setPointSize(8);
    p.setFont(small);
    const double span = end_ - start_;
    const int track = std::max(1, track_right - HEADER_WIDTH);
    // The longest step is the fallback when none reaches 90 pixels. For one hour on 1000 pixels, 5
    // minutes give 83 pixels and are passed over, and 10 minutes give 167 and are taken.
    double step = AXIS_STEPS[std::size(AXIS_STEPS) - 1];
    for (double s : AXIS_STEPS)
        if (s / span * track >= 90) {
            step = s;
            break;
        }
    const QColor grid = dark ? QColor(70, 70, 70) : QColor(215, 215, 215);
    // Starts at the first multiple of the step at or after start_, so lines stay on round values
    // while zooming: a start of 1234000 with a step of 600000 begins at 1800000.
    for (double t = std::ceil(start_ / step) * step; t <= end_; t += step) {
        const int x = x_of(t);
        p.setPen(grid);
        p.drawLine(x, AXIS_HEIGHT - 4, x, height());
        p.setPen(text);
        // Steps of a day or more keep the first 10 characters of the full text, steps of a second
        // or more the first 8 of the time of day, and shorter steps all of it, as their labels
        // would otherwise repeat.
        const std::string label = step >= 86400000 ? format_wall_ms(t, zone_).substr(0, 10)
                                  : step >= 1000   ? format_wall_time_of_day(t, zone_).substr(0, 8)
                                                   : format_wall_time_of_day(t, zone_);
        // A label is 120 pixels wide and centred on its line unless that would push it past the
        // edge. With a width of 1178 and x = 1170, left is held at 1058 instead of 1110, and the
        // text is aligned right to stay close to its line.
        const int left = std::clamp(x - 60, HEADER_WIDTH - 20, width() - 120);
        p.drawText(QRect(left, 2, 120, AXIS_HEIGHT - 6),
                   (left == x - 60  ? Qt::AlignHCenter
                    : left > x - 60 ? Qt::AlignLeft
                                    : Qt::AlignRight) |
                       Qt::AlignVCenter,
                   q(label));
    }
    p.drawText(QRect(4, 2, HEADER_WIDTH - 8, AXIS_HEIGHT - 6), Qt::AlignVCenter | Qt::AlignLeft,
               q(zone_));

    const QColor bar_colour = dark ? QColor(70, 120, 190) : QColor(120, 165, 225);
    const QColor analysed_colour = dark ? QColor(60, 160, 110) : QColor(110, 200, 150);
    const QColor event_colour = dark ? QColor(255, 200, 60) : QColor(200, 120, 0);
    const QColor flagged_colour(230, 60, 60);
    const QColor chosen_back = pal.color(QPalette::Highlight);
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        const Row &row = rows_[static_cast<std::size_t>(i)];
        const int top = AXIS_HEIGHT + i * ROW_HEIGHT;
        const QRect header(0, top, HEADER_WIDTH - 6, ROW_HEIGHT - 2);
        // Half-transparent, so the name stays readable on the highlight. With no camera chosen no
        // row is marked, though a click then asks for all of them.
        if (chosen_.count(row.key)) {
            QColor c = chosen_back;
            c.setAlpha(90);
            p.fillRect(header, c);
        }
        // Set again for each row, because the ticks of the row before leave the pen in their own
        // colour.
        p.setPen(text);
        QFont name_font = font();
        name_font.setBold(chosen_.count(row.key) != 0);
        p.setFont(name_font);
        QString name = q(row.name);
        if (row.unclocked > 0)
            name += tr(" (%1 without clock)").arg(row.unclocked);
        // Measured with name_font, not the widget's font, since a chosen row's bold name takes
        // more room and has to be cut earlier.
        p.drawText(header.adjusted(6, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(name_font).elidedText(name, Qt::ElideRight, header.width() - 8));
        // The track: empty where the camera has no footage.
        const QRect lane(HEADER_WIDTH, top + 6, track, ROW_HEIGHT - 14);
        p.fillRect(lane, dark ? QColor(38, 38, 38) : QColor(242, 242, 242));
        for (const Row::Bar &bar : row.bars) {
            const int x0 = std::max(HEADER_WIDTH, x_of(bar.start));
            // At least 2 pixels wide, so a short recording stays visible: one second in a day's
            // range on 1000 pixels would come to about 0.01 pixel. A bar that crosses an edge of
            // the view is cut there, since x_of does not do it.
            const int x1 = std::min(track_right, std::max(x0 + 2, x_of(bar.end)));
            p.fillRect(QRect(x0, lane.top(), x1 - x0, lane.height()),
                       bar.analyzed ? analysed_colour : bar_colour);
        }
        // Drawn after the bars and 3 pixels beyond the lane on both sides, so ticks show on top of
        // footage. Those outside the range are skipped, or they would run into the camera names.
        for (const Row::Tick &tick : row.events) {
            const int x = x_of(tick.instant);
            if (x < HEADER_WIDTH || x > track_right)
                continue;
            p.setPen(QPen(tick.flagged ? flagged_colour : event_colour, 2));
            p.drawLine(x, lane.top() - 3, x, lane.bottom() + 3);
        }
    }
    if (cursor_) {
        const int x = x_of(*cursor_);
        p.setPen(QPen(QColor(0, 170, 255), 2));
        p.drawLine(x, AXIS_HEIGHT - 4, x, height());
    }
    p.setPen(text);
    p.setFont(small);
    if (rows_.empty())
        p.drawText(rect().adjusted(HEADER_WIDTH, AXIS_HEIGHT, 0, 0), Qt::AlignCenter,
                   tr("No video of this case has a wall clock yet (Tools > Set Video Wall "
                      "Clock...)"));
}

void CaseTimelineView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    const QPoint pos = event->position().toPoint();
    const int row = row_at(pos.y());
    // Left of the track a click toggles the row's camera, and below the last row it does nothing.
    if (pos.x() < HEADER_WIDTH) {
        if (row >= 0) {
            const std::string &key = rows_[static_cast<std::size_t>(row)].key;
            set_chosen(key, !is_chosen(key));
        }
        return;
    }
    // The height of the click does not matter here: the axis and the space below the rows work as
    // well. In the margin at the right edge instant_at is absent and nothing is sent.
    if (const auto instant = instant_at(pos.x())) {
        set_cursor(instant);
        emit instant_clicked(*instant);
    }
}

void CaseTimelineView::wheelEvent(QWheelEvent *event)
{
    // Over the names there is no instant to zoom around, so the event goes to QWidget, which
    // ignores it and lets the scroll area have it.
    const auto anchor = instant_at(static_cast<int>(event->position().x()));
    if (!anchor)
        return QWidget::wheelEvent(event);
    const double factor = event->angleDelta().y() > 0 ? 0.8 : 1.25;
    // Zooming stops at one second and at 3.0e10 ms, about 347 days.
    const double span = std::clamp((end_ - start_) * factor, 1000.0, 3.0e10);
    // Taken from the old range before start_ changes, which keeps the instant under the pointer in
    // place. In 0 to 10000 with the pointer at 2500, one step in gives a span of 8000 and a ratio
    // of 0.25, so the range becomes 500 to 8500 and 2500 is still a quarter in.
    const double ratio = (*anchor - start_) / (end_ - start_);
    start_ = *anchor - span * ratio;
    end_ = start_ + span;
    update();
    event->accept();
}

// ---------------------------------------------------------------------------------------------

CaseTimelineWindow::CaseTimelineWindow(QWidget *parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("caseTimelineWindow"));
    setWindowTitle(tr("Case Timeline"));
    auto *layout = new QVBoxLayout(this);
    auto *hint = new QLabel(tr("Every camera on the wall clock. Click a camera's name to choose "
                               "it; click the track to see that instant in the chosen cameras "
                               "(all when none is chosen). The wheel zooms. Blue: footage; green: "
                               "analysed footage; ticks: events (red when flagged)."),
                            this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    view_ = new CaseTimelineView(this);
    auto *scroll = new QScrollArea(this);
    scroll->setWidget(view_);
    // The view follows the scroll area's width, so a wider window gives a longer track.
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll, 1);
    auto *bottom = new QHBoxLayout;
    note_ = new QLabel(this);
    note_->setWordWrap(true);
    bottom->addWidget(note_, 1);
    bottom->addWidget(new QLabel(tr("Times in:"), this));
    zone_ = new QLineEdit(this);
    zone_->setToolTip(tr("The time zone the case's times are shown in (Europe/Berlin, UTC, ...)"));
    zone_->setMaximumWidth(180);
    bottom->addWidget(zone_);
    review_ = new QPushButton(tr("Open Synchronised Review"), this);
    review_->setToolTip(tr("The chosen cameras in one player, at the instant clicked last"));
    bottom->addWidget(review_);
    layout->addLayout(bottom);

    // Stored before the signal goes out, so the review button can later ask for the same instant,
    // perhaps with other cameras chosen. Until the first click it sends an absent instant.
    connect(view_, &CaseTimelineView::instant_clicked, this, [this](double instant) {
        last_clicked_ = instant;
        emit review_requested(view_->chosen_keys(), instant);
    });
    connect(review_, &QPushButton::clicked, this,
            [this] { emit review_requested(view_->chosen_keys(), last_clicked_); });
    // The window changes neither the view nor its own state beyond the field's colour; a known
    // zone is only announced, with surrounding spaces removed.
    connect(zone_, &QLineEdit::editingFinished, this, [this] {
        const QString zone = zone_->text().trimmed();
        if (is_known_zone(zone.toStdString())) {
            zone_->setStyleSheet({});
            emit zone_chosen(zone);
        } else {
            // An unknown name is shown as such and changes nothing.
            zone_->setStyleSheet(QStringLiteral("color: #e05050;"));
        }
    });
    resize(1100, 420);
}

void CaseTimelineWindow::set_note(const QString &text)
{
    note_->setText(text);
}

// setText does not emit editingFinished, so setting the zone from outside does not come back as
// zone_chosen. The red of a rejected entry is cleared with it.
void CaseTimelineWindow::set_zone(const QString &zone)
{
    zone_->setText(zone);
    zone_->setStyleSheet({});
}

std::vector<CaseTimelineView::Row> case_timeline_rows(const Project &project,
                                                      const std::vector<CaseCamera> &cameras,
                                                      const SyncTimeline &timeline)
{
    // Segments are looked up by video id, not by camera position: the timeline leaves out cameras
    // without a clocked video, so its indices need not match those of `cameras`.
    std::map<std::string, const SyncSegment *> placed;
    for (int c = 0; c < timeline.camera_count(); ++c)
        for (const SyncSegment &s : timeline.camera(c).segments)
            placed[s.video_id] = &s;
    std::vector<CaseTimelineView::Row> rows;
    for (const CaseCamera &camera : cameras) {
        CaseTimelineView::Row row;
        row.key = camera.key;
        row.name = camera.name;
        for (const VideoPtr &video : camera.videos) {
            const auto found = placed.find(video->id);
            // A video without a segment adds to the count beside the name and gives no bar; its
            // events are left out too, having no clock to place them. A camera with only such
            // videos still gets its row.
            if (found == placed.end()) {
                ++row.unclocked;
                continue;
            }
            const SyncSegment &s = *found->second;
            row.bars.push_back({video->id, s.wall_start(), s.wall_end(), video->analyzed});
            // An event's timestamp belongs to its video, and the segment's clock turns it into the
            // wall-clock milliseconds that the bars use.
            for (const EventPtr &event : project.get_events_for_video(video->id))
                row.events.push_back({s.clock.wall_ms(event->timestamp), event->flagged});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace casemire::ui
