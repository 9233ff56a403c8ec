// The case-wide list of incidents, tracks and events over a case of 100 videos and 50,000 events
// (3,000 tracks with stays in two areas and colours, 2,000 incidents, every video but one in ten on
// the wall clock), in the real window offscreen: for each change of a filter made through the
// window's own widgets, how long the interface thread takes for the change itself (the filter and
// the model's reset) and up to the table drawn again, against one frame interval of a 60 Hz
// display (16.7 ms). The building of the list (once per change of the case) is printed beside it.
//
//   bench_case_events [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QTableView>

#include "core/case_event_list.h"
#include "core/project.h"
#include "core/wall_clock.h"
#include "ui/case_events_model.h"
#include "ui/case_events_window.h"
#include "utils/logging.h"

using namespace casemire;
using Clock = std::chrono::steady_clock;

namespace {

// The counts fit together: 100 videos with 30 tracks and 20 incidents each give 3,000 tracks and
// 2,000 incidents, while the events are dealt out in turn, 500 to a video. Changing VIDEOS
// therefore changes the track and incident totals but leaves the number of events alone.
constexpr int VIDEOS = 100;
constexpr int EVENTS = 50000;
constexpr int TRACKS_PER_VIDEO = 30;
constexpr int INCIDENTS_PER_VIDEO = 20;
constexpr double FRAME_INTERVAL_MS = 1000.0 / 60.0;

// Processor time of the calling thread: what the interface thread itself spent, whatever else the
// machine was running.
double thread_cpu_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Only the difference of two readings taken on the same thread means anything. Seconds and
    // nanoseconds both become milliseconds: 2 s and 500,000,000 ns give 2500.0.
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
constexpr double T0 = 1740837900000.0; // 2025-03-01 14:05:00 UTC

// Builds the case in memory from a fixed seed, so each run of the benchmark measures the same
// rows. Videos come first because the events look up their ids by index, and a video's tracks come
// before its incidents, which refer to them by id.
std::unique_ptr<Project> make_case()
{
    static const char *colours[] = {"black", "grey", "white", "red", "blue", "green"};
    static const char *directions[] = {track_direction::LEFT_TO_RIGHT,
                                       track_direction::RIGHT_TO_LEFT,
                                       track_direction::TOP_TO_BOTTOM, track_direction::STATIONARY};
    auto project = std::make_unique<Project>();
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        // A linear congruential generator that wraps modulo 2^32. Its lowest bits repeat after
        // very few calls, the last one simply alternating, so the shift drops eight of them before
        // callers take small remainders such as `% 2`. Adding or removing a call shifts every
        // value drawn after it.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int v = 0; v < VIDEOS; ++v) {
        auto video = std::make_shared<VideoFile>();
        video->name = "camera" + std::to_string(v % 12) + "_" + std::to_string(v) + ".mp4";
        video->fps = 25.0;
        project->add_video(video);
        // Videos 9, 19, ... 99 get no clock, which leaves ten of the hundred without a wall-clock
        // time.
        if (v % 10 != 9) {
            VideoClock clock;
            clock.video_id = video->id;
            // Six minutes per camera number plus one second per video: video 13 is camera 1 and
            // starts 360 s + 13 s after T0, at 14:11:13 UTC. The clocked videos start between
            // 14:05:00 and 15:12:35, so the time range typed in the steps below cuts through the
            // case.
            clock.start_utc_ms = T0 + (v % 12) * 3600e3 * 0.1 + v * 1000.0;
            set_video_clock(*project, clock);
        }
        auto tracks = std::make_shared<VideoTracks>();
        tracks->video_id = video->id;
        for (int t = 0; t < TRACKS_PER_VIDEO; ++t) {
            Track track;
            track.id = video->id + "-t" + std::to_string(t);
            track.number = t + 1;
            track.class_name = t % 4 == 0 ? "car" : "person";
            // Tracks start about 3,000 frames (two minutes) apart with up to 499 frames of jitter.
            // Each spans 975 frames, so two tracks of one video never overlap in time.
            const std::int64_t first = t * 3000 + next() % 500;
            // One point a second for 40 points. The box drifts right by 0.02 each time and its
            // right edge ends at 0.93, still inside the unit range.
            for (int k = 0; k < 40; ++k)
                track.points.push_back({first + k * 25,
                                        (first + k * 25) / 25.0,
                                        {0.1f + k * 0.02f, 0.3f, 0.15f + k * 0.02f, 0.7f},
                                        0.6f});
            AreaVisit stay;
            stay.area_id = next() % 2 ? "door" : "gate";
            stay.area_name = stay.area_id;
            stay.entered_frame = first + 100;
            stay.entered_s = stay.entered_frame / 25.0;
            // The stay lasts 0 to 799 frames and so ends by frame 899 of the track, before its
            // last point at 975. In seconds that is 0 to 31.96, which puts the 20 s dwell filter
            // (500 frames) inside the range, so it keeps some stays and drops others.
            stay.left_frame = first + 100 + next() % 800;
            stay.left_s = *stay.left_frame / 25.0;
            stay.dwell_s = *stay.left_s - stay.entered_s;
            track.visits = {stay};
            track.direction = directions[next() % 4];
            // Cars carry no colours. With every fourth track a car, a video has 8 cars and 22
            // persons, and only the persons can match a colour filter.
            if (track.class_name == "person") {
                track.upper_colour = colours[next() % 6];
                track.lower_colour = colours[next() % 6];
            }
            tracks->tracks.push_back(std::move(track));
        }
        for (int i = 0; i < INCIDENTS_PER_VIDEO; ++i) {
            Incident incident;
            incident.id = video->id + "-i" + std::to_string(i);
            incident.number = i + 1;
            incident.start_frame = i * 4500;
            incident.start_s = incident.start_frame / 25.0;
            incident.end_frame = incident.start_frame + 1500;
            incident.end_s = incident.end_frame / 25.0;
            incident.classes = {"person"};
            // Two neighbouring tracks per incident, wrapping round: incident 9 takes tracks 27 and
            // 28, incident 10 starts again at 0 and 1.
            incident.track_ids = {tracks->tracks[(i * 3) % TRACKS_PER_VIDEO].id,
                                  tracks->tracks[(i * 3 + 1) % TRACKS_PER_VIDEO].id};
            tracks->incidents.push_back(std::move(incident));
        }
        project->tracks[video->id] = tracks;
    }
    for (int i = 0; i < EVENTS; ++i) {
        auto e = std::make_shared<Event>();
        e->video_id = project->videos[static_cast<std::size_t>(i % VIDEOS)]->id;
        // Within a video the events are 180 frames apart with less than 50 of jitter, so their
        // frames keep rising. The last can fall at 499 * 180 + 49 = 89869, just under an hour at
        // 25 fps.
        e->frame = (i / VIDEOS) * 180 + next() % 50;
        e->timestamp = e->frame / 25.0;
        e->type = i % 3 ? "motion" : "rfdetr";
        // Every third event carries a detection, the others no metadata. As VIDEOS is even, `i %
        // 2` is also the parity of the video's index: odd videos detect only persons, even ones
        // only cars.
        if (i % 3 == 0)
            e->metadata = {{"type", "detections"},
                           {"scale", {512, 512}},
                           {"items", Json::array({{{"xyxy", {10, 20, 60, 180}},
                                                   {"class_name", i % 2 ? "person" : "car"},
                                                   {"confidence", 0.8}}})}};
        project->add_event(e);
    }
    return project;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the QApplication, which picks its platform plugin when constructed. A value
    // already in the environment wins, so the window can also be watched on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    logging::set_level(spdlog::level::warn);
    // At least one round, also for text that atoi reads as 0; otherwise the 1e300 starting values
    // of the minima would be printed as results.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::unique_ptr<Project> project = make_case();

    ui::CaseEventsWindow window;
    window.resize(1400, 800);
    window.show();
    app.processEvents();

    double build_ms = 1e300;
    std::shared_ptr<const CaseEventList> list;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        // From the second round on, the time also includes freeing the previous round's list,
        // which this assignment releases. The last list built is the one the window shows.
        list = std::make_shared<const CaseEventList>(CaseEventList::build(*project));
        build_ms = std::min(build_ms,
                            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    {
        CaseEventFilter f;
        f.class_name = "person";
        double filter_ms = 1e300;
        std::size_t kept = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = Clock::now();
            kept = list->filter(f).size();
            filter_ms = std::min(
                filter_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("the filter alone (class: person, %zu rows kept): %.2f ms\n", kept, filter_ms);
    }
    // London keeps UTC on 1 March, so the times typed in the time range step can be compared
    // directly with T0.
    window.set_list(list, "Europe/London");
    window.repaint();
    app.processEvents();
    std::printf("case: %d videos, %zu rows (%d events, %zu tracks, %d incidents)\n", VIDEOS,
                list->rows().size(), EVENTS, list->tracks().size(), VIDEOS * INCIDENTS_PER_VIDEO);
    std::printf(
        "building the list from the case: %.1f ms (best of %d; once per change of the case)\n",
        build_ms, rounds);

    {
        // A baseline for the "+ paint" column: what drawing costs by itself, without a filter or a
        // sort.
        double idle = 1e300;
        for (int r = 0; r < rounds; ++r) {
            const auto t0 = Clock::now();
            window.repaint();
            app.processEvents();
            idle = std::min(idle,
                            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::printf("a repaint of the window with nothing changed: %.2f ms\n", idle);
    }
    struct Step
    {
        const char *label;
        std::function<void()> action;
    };
    const auto choose = [](QComboBox *box, const char *value) {
        // findData gives -1 for a value the box does not hold, which becomes index 0, the entry
        // the clearing step also selects.
        box->setCurrentIndex(std::max(0, box->findData(QString::fromUtf8(value))));
    };
    // The order matters. Filters add up, each step narrowing what the earlier ones left, until the
    // clearing step undoes them and the sorts run on the full list. The measuring loop finds the
    // clearing step by position, third from the end, so new steps belong before it.
    const std::vector<Step> steps = {
        {"class: person", [&] { choose(window.class_box(), "person"); }},
        {"area: door", [&] { choose(window.area_box(), "door"); }},
        {"entering the area", [&] { window.area_move_box()->setCurrentIndex(1); }},
        {"dwell at least 20 s", [&] { window.dwell_box()->setValue(20.0); }},
        {"direction: left to right", [&] { choose(window.direction_box(), "left to right"); }},
        {"colour: red, upper body",
         [&] {
             choose(window.colour_box(), "red");
             window.colour_part_box()->setCurrentIndex(1);
         }},
        {"time range (typed, Return)",
         [&] {
             window.from_field()->setText(QStringLiteral("2025-03-01 14:10:00"));
             window.to_field()->setText(QStringLiteral("2025-03-01 15:30:00"));
             // setText does not emit editingFinished, so it is emitted by hand, once both ends of
             // the range are filled in.
             emit window.to_field()->editingFinished();
         }},
        {"events hidden", [&] { window.events_box()->setChecked(false); }},
        {"every filter cleared (events shown again)",
         [&] {
             window.from_field()->clear();
             window.to_field()->clear();
             window.events_box()->setChecked(true);
             window.class_box()->setCurrentIndex(0);
             window.area_box()->setCurrentIndex(0);
             window.area_move_box()->setCurrentIndex(0);
             window.dwell_box()->setValue(0.0);
             window.direction_box()->setCurrentIndex(0);
             window.colour_box()->setCurrentIndex(0);
         }},
        {"sort by duration",
         [&] { window.table()->sortByColumn(ui::CaseEventsModel::DURATION, Qt::DescendingOrder); }},
        {"sort by wall clock",
         [&] {
             window.table()->sortByColumn(ui::CaseEventsModel::WALL_CLOCK, Qt::AscendingOrder);
         }},
    };
    // Counts the pictures of the table drawn: each step must have drawn its rows once.
    struct PaintCounter : QObject
    {
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                ++paints;
            // Returning false lets the event go on to the viewport; true would swallow the paint
            // and leave the table undrawn.
            return false;
        }
    } counter;
    // The filter sits on the viewport because an item view paints its rows there, not on the table
    // widget itself.
    window.table()->viewport()->installEventFilter(&counter);

    // The sequence of changes is made `rounds` times from a cleared window; each step's best of
    // the change itself (the filter, the model's reset and what the view does at once) and of the
    // posted work that follows it up to the table drawn again (layout, the paint of the window).
    std::vector<double> change(steps.size(), 1e300);
    std::vector<double> whole(steps.size(), 1e300);
    std::vector<double> cpu(steps.size(), 1e300);
    std::vector<int> shown(steps.size(), 0);
    for (int r = 0; r < rounds; ++r) {
        steps[steps.size() - 3].action(); // every filter cleared, unmeasured
        window.table()->sortByColumn(ui::CaseEventsModel::WALL_CLOCK, Qt::AscendingOrder);
        app.processEvents();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const int paints = counter.paints;
            const auto t0 = Clock::now();
            const double c0 = thread_cpu_ms();
            steps[i].action();
            // Splits the step in two: up to here is what the widgets' signals did synchronously,
            // after it the work they posted.
            const auto t1 = Clock::now();
            app.processEvents();
            if (counter.paints == paints)
                window.repaint(); // nothing drew the table yet
            const auto t2 = Clock::now();
            // Each minimum is kept on its own, so a step's three figures may come from different
            // rounds. The processor time covers the whole step, painting included; a whole time
            // well above it means the thread was waiting or had lost the processor.
            change[i] =
                std::min(change[i], std::chrono::duration<double, std::milli>(t1 - t0).count());
            whole[i] =
                std::min(whole[i], std::chrono::duration<double, std::milli>(t2 - t0).count());
            cpu[i] = std::min(cpu[i], thread_cpu_ms() - c0);
            shown[i] = window.model()->rowCount();
        }
    }
    double longest_change = 0.0;
    double longest = 0.0;
    std::string longest_label;
    std::printf("  %-45s %9s %11s %9s %7s\n", "change", "filter ms", "+ paint ms", "cpu ms",
                "rows");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::printf("  %-45s %9.2f %11.2f %9.2f %7d\n", steps[i].label, change[i], whole[i], cpu[i],
                    shown[i]);
        // The sorts and the clearing step count here as well. The goal is judged on this figure,
        // not on the time with painting: 8.33 ms would print as 0.50 of a frame interval.
        longest_change = std::max(longest_change, change[i]);
        if (whole[i] > longest) {
            longest = whole[i];
            longest_label = steps[i].label;
        }
    }
    std::printf("longest filter change (the filter and the model's reset): %.2f ms = %.2f of one "
                "60 Hz frame interval (goal: at most 1)\n",
                longest_change, longest_change / FRAME_INTERVAL_MS);
    std::printf("longest step with the window drawn again: %.2f ms (%s) = %.2f of a frame "
                "interval\n",
                longest, longest_label.c_str(), longest / FRAME_INTERVAL_MS);
    return 0;
}
