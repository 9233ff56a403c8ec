// The events pane and the hot-frames graph sharing one list of 50,000 events of one video: the
// time of every step the interface thread takes (setting the list, events arriving in batches as
// a run reports them, filter, search, sort, scrolling, zoom), each with the repaint it causes.
// Prints each step and the longest stall, against one frame interval of a 60 Hz display (16.7 ms).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/project.h"
#include "ui/events_model.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"

using namespace casemire;

namespace {

constexpr int EVENT_COUNT = 50000;
// An int constant: 30 * 3600 * 4 = 432,000 frames. Integer division by EVENT_COUNT in make_events
// gives a spacing of 8.
constexpr int FRAMES = 30 * 3600 * 4; // four hours at 30 fps

// The seed is fixed and its unsigned arithmetic wraps modulo 2^32, so every run measures the same
// list.
std::vector<EventPtr> make_events()
{
    static const char *types[] = {"motion", "adaptive", "rfdetr", "adaptivemog"};
    std::vector<EventPtr> events;
    events.reserve(EVENT_COUNT);
    std::uint32_t seed = 12345;
    for (int i = 0; i < EVENT_COUNT; ++i) {
        seed = seed * 1664525u + 1013904223u;
        auto event = std::make_shared<Event>();
        event->video_id = "v";
        // Spacing 8 plus a jitter of 0 to 6 keeps the frames strictly increasing and distinct:
        // event 0 falls in 0-6, event 1 in 8-14, and the last at 399,998 at most, inside FRAMES.
        event->frame = static_cast<std::int64_t>(i) * (FRAMES / EVENT_COUNT) + seed % 7;
        // Modulo 4 the seed runs 0, 3, 2, 1 and repeats, so each type gets exactly 12,500 events.
        event->type = types[seed % 4];
        event->confidence = (seed % 1000) / 1000.0;
        // About one event in fifty carries the text that the "van" search looks for.
        event->notes = seed % 50 == 0 ? "van near the gate" : "";
        // Thumbnails that are not there: a lookup per shown row, as after a moved case.
        event->thumbnail = "/nonexistent/thumb_" + std::to_string(i) + ".jpg";
        events.push_back(event);
    }
    return events;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed. A value
    // already in the environment wins, so the same steps can be timed on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    // The window is the parent of both widgets and deletes them. It is declared after app, so it
    // goes first.
    auto *graph = new ui::HotFramesGraph(&window);
    auto *pane = new ui::EventsPane(&window);
    layout->addWidget(graph, 2);
    layout->addWidget(pane, 1);
    graph->set_model(pane->model());
    window.resize(1400, 800);
    window.show();
    // Lets the first layout and paint happen here, so that the first timed step does not carry
    // them.
    app.processEvents();

    const std::vector<EventPtr> events = make_events();
    double longest = 0.0;
    std::string longest_label;
    // Times an action until its effects are drawn: repaint() paints at once instead of queueing,
    // and processEvents() then runs what the action posted. Steps with print off still count
    // towards the longest stall.
    const auto step = [&](const std::string &label, const auto &action, bool print = true) {
        const auto start = std::chrono::steady_clock::now();
        action();
        window.repaint();
        app.processEvents();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (ms > longest) {
            longest = ms;
            longest_label = label;
        }
        if (print)
            std::printf("%-52s %9.2f ms\n", label.c_str(), ms);
        return ms;
    };

    // The steps build on each other's state, so their order matters: a filter, search or sort left
    // set changes what the later ones measure.
    step("set 50,000 events (video selected)", [&] {
        pane->set_fps(30.0, FRAMES / 30.0, FRAMES);
        pane->set_events(events);
        graph->set_events(events, FRAMES / 30.0, 30.0, FRAMES);
    });
    step("type filter Motion", [&] { pane->type_filter()->setCurrentIndex(1); });
    step("type filter All Types", [&] { pane->type_filter()->setCurrentIndex(0); });
    step("search \"van\"", [&] { pane->search_field()->setText("van"); });
    step("search cleared", [&] { pane->search_field()->clear(); });
    step("sort by type", [&] { pane->sort_choice()->setCurrentIndex(3); });
    step("sort direction toggled", [&] { pane->sort_order_button()->click(); });
    step("sort by frame", [&] { pane->sort_choice()->setCurrentIndex(0); });
    // The maximum is read inside the step, from the rows the list has by then.
    step("scroll to the end", [&] {
        pane->list()->verticalScrollBar()->setValue(pane->list()->verticalScrollBar()->maximum());
    });
    step("select the last event", [&] { pane->select_event(*events.back()); });
    step("flag it (rows rebuilt)", [&] { pane->flag_button()->click(); });
    // Ten zooms share one repaint, so the time is not that of ten separate wheel steps.
    step("graph zoom in x10 around the middle", [&] {
        for (int i = 0; i < 10; ++i)
            graph->zoom_in(FRAMES / 2);
    });
    step("graph playback position moves", [&] { graph->set_current_frame(FRAMES / 2 + 100); });
    step("graph zoom reset", [&] { graph->reset_zoom(); });

    // A run reporting the same 50,000 events in batches, the way queued reports arrive.
    pane->clear();
    graph->set_total_frames(FRAMES, 30.0);
    // 50,000 / 250 makes 200 batches, each with its own repaint. The std::min bounds below matter
    // once the batch size no longer divides the count.
    constexpr int BATCH = 250;
    double run_longest = 0.0;
    double run_total = 0.0;
    for (int first = 0; first < EVENT_COUNT; first += BATCH) {
        const double ms = step(
            "run batch",
            [&] {
                for (int i = first; i < std::min(EVENT_COUNT, first + BATCH); ++i)
                    pane->add_event(events[static_cast<std::size_t>(i)]);
                // Progress moves to the batch's last event: after the first batch that is event
                // 249, at frame 1992 to 1998.
                graph->set_processed_frame(
                    events[static_cast<std::size_t>(std::min(EVENT_COUNT, first + BATCH) - 1)]
                        ->frame);
            },
            false);
        run_longest = std::max(run_longest, ms);
        run_total += ms;
    }
    std::printf("%-52s %9.2f ms (longest batch of %d), %.0f ms in all\n",
                "run: 50,000 events arriving", run_longest, BATCH, run_total);

    // Covers the batches as well as the printed steps. 1000 / 60 is about 16.67 ms, and a missed
    // goal changes only the text, not the exit status.
    std::printf(
        "\nlongest interface stall: %.2f ms (%s); goal within one frame interval of a 60 Hz "
        "display, 16.7 ms: %s\n",
        longest, longest_label.c_str(), longest <= 1000.0 / 60 ? "met" : "NOT MET");
    return 0;
}
