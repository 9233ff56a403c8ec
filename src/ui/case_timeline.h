#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "playback/sync_timeline.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace casemire::ui {

// Every camera of the case on the wall clock, one row each: its recordings as bars (gaps show as
// empty track), the analysed ones shaded, and a tick for every event. Clicking the track asks for
// that instant in every chosen camera; clicking a row's name chooses or unchooses the camera.
class CaseTimelineView : public QWidget
{
    Q_OBJECT

public:
    struct Row
    {
        std::string key;
        std::string name;
        struct Bar
        {
            std::string video_id;
            double start = 0.0;
            double end = 0.0;
            bool analyzed = false;
        };
        std::vector<Bar> bars;
        struct Tick
        {
            double instant = 0.0;
            bool flagged = false;
        };
        std::vector<Tick> events;
        // Videos of the camera that have no wall clock yet.
        int unclocked = 0;
    };

    static constexpr int ROW_HEIGHT = 34;
    static constexpr int HEADER_WIDTH = 170;
    static constexpr int AXIS_HEIGHT = 26;

    explicit CaseTimelineView(QWidget *parent = nullptr);

    // The rows and the zone of the axis; the view shows the whole range of the bars.
    void set_rows(std::vector<Row> rows, const std::string &zone);
    const std::vector<Row> &rows() const { return rows_; }
    // Keys of the chosen rows (all rows when none is chosen).
    std::vector<std::string> chosen_keys() const;
    bool is_chosen(const std::string &key) const { return chosen_.count(key) != 0; }
    void set_chosen(const std::string &key, bool chosen);
    // Where the last instant asked for is marked.
    void set_cursor(std::optional<double> instant);

    // The range shown.
    double view_start() const { return start_; }
    double view_end() const { return end_; }
    // The instant under x (widget coordinates) and back; absent outside the track.
    std::optional<double> instant_at(int x) const;
    int x_of(double instant) const;
    // The row under y; -1 outside the rows.
    int row_at(int y) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {520, 120}; }

signals:
    void instant_clicked(double instant);
    void chosen_changed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    std::vector<Row> rows_;
    std::set<std::string> chosen_;
    std::string zone_ = "UTC";
    double start_ = 0.0;
    double end_ = 1.0;
    std::optional<double> cursor_;
};

// The case timeline's window: the view, what it shows, and the way into the synchronised review.
class CaseTimelineWindow : public QWidget
{
    Q_OBJECT

public:
    explicit CaseTimelineWindow(QWidget *parent = nullptr);

    CaseTimelineView *view() const { return view_; }
    QLabel *note() const { return note_; }
    QPushButton *review_button() const { return review_; }
    QLineEdit *zone_field() const { return zone_; }
    void set_note(const QString &text);
    void set_zone(const QString &zone);

signals:
    // The zone the case's times are shown in, as typed (a zone this computer knows).
    void zone_chosen(const QString &zone);
    // The chosen cameras at `instant` (absent: from their first picture).
    void review_requested(const std::vector<std::string> &camera_keys,
                          std::optional<double> instant);

private:
    CaseTimelineView *view_ = nullptr;
    QLabel *note_ = nullptr;
    QPushButton *review_ = nullptr;
    QLineEdit *zone_ = nullptr;
    std::optional<double> last_clicked_;
};

// The rows of the case timeline: each camera's videos placed by `timeline` (built from
// `cameras` in order, with the cameras without any clocked video left out of it), the events of
// every video on its clock.
std::vector<CaseTimelineView::Row> case_timeline_rows(const Project &project,
                                                      const std::vector<CaseCamera> &cameras,
                                                      const SyncTimeline &timeline);

} // namespace casemire::ui
