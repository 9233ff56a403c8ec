// What a user of a large case (200 videos, 50,000 events) feels in the real main window
// (offscreen): the longest time the interface thread's event loop went without a turn (a 1 ms
// timer on that thread) while the window opens the case, opens it again over itself (the case
// open before goes), selects one video and then another (each a 10 s 1080p30 H.264 clip, from the
// click in the tree until the player shows the clip's first picture), saves it, auto-saves it and
// saves it while an event is being flagged, against one frame interval of a 60 Hz display
// (16.7 ms). Each
// operation is measured from the moment it is asked for to the moment it has finished, every
// round; the worst round is printed, beside the same window doing nothing for as long (what the
// machine's load alone costs the interface thread).
//
//   build/bench/bench_case_window [rounds, default 5]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QTimer>
#include <QTreeWidget>

#include "core/project.h"
#include "event_loop_gaps.h"
#include "large_case.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/project_pane.h"
#include "ui/video_player.h"
#include "utils/logging.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

constexpr double FRAME_INTERVAL_MS = 1000.0 / 60.0;

// Runs `operation` from the event loop and measures the loop's gaps until it has returned.
template<class Operation>
EventLoopGaps during(Operation operation)
{
    EventLoopProbe probe;
    QEventLoop loop;
    bool done = false;
    probe.start();
    QTimer::singleShot(0, &loop, [&] {
        operation();
        done = true;
        loop.quit();
    });
    while (!done)
        loop.exec();
    return probe.stop(FRAME_INTERVAL_MS);
}

struct Worst
{
    EventLoopGaps gaps;
    void note(const EventLoopGaps &g)
    {
        if (g.longest_ms > gaps.longest_ms)
            gaps = g;
    }
};

void print(const char *what, const Worst &w)
{
    std::printf("  %-34s longest %8.2f ms (own processor time %7.2f ms)  p99 %6.2f ms  %s\n", what,
                w.gaps.longest_ms, w.gaps.longest_cpu_ms, w.gaps.p99_ms,
                w.gaps.longest_ms <= FRAME_INTERVAL_MS ? "within a frame" : "HELD THE INTERFACE");
}

// Selects `video` in the project tree as a click would and turns the event loop until the player
// shows the first picture of its file (false when the player refused it or nothing came within
// 20 s).
bool select_and_show(ui::MainWindow &window, const VideoFile &video)
{
    ui::VideoPlayerWidget *player = window.video_player();
    QEventLoop loop;
    bool loaded = false;
    bool shown = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const auto on_loaded =
        QObject::connect(player, &ui::VideoPlayerWidget::video_loaded, &loop,
                         [&](const QString &path) { loaded = path.toStdString() == video.path; });
    const auto on_frame =
        QObject::connect(player, &ui::VideoPlayerWidget::frame_changed, &loop, [&] {
            if (loaded) {
                shown = true;
                loop.quit();
            }
        });
    limit.start(20000);
    QTreeWidgetItem *item = window.project_pane()->find_video_item(video.id);
    if (!item)
        return false;
    window.project_pane()->tree()->setCurrentItem(item);
    if (!shown)
        loop.exec();
    QObject::disconnect(on_loaded);
    QObject::disconnect(on_frame);
    return shown;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    logging::set_level(spdlog::level::warn);
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.str().c_str());

    const fs::path folder = home.path() / "case";
    fs::create_directories(folder);
    const auto built = large_case(folder);
    // Two videos of the case are real files, so that selecting them opens them.
    test::ClipSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps_num = 30;
    spec.frame_count = 300;
    spec.gop = 60;
    spec.noise = 3;
    std::string error;
    const fs::path clip = test::make_clip(test::clip_cache_dir(), spec, &error);
    if (clip.empty()) {
        std::fprintf(stderr, "cannot make the clip: %s\n", error.c_str());
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        VideoFile &v = *built->videos[i];
        fs::create_directories(fs::path(v.path).parent_path());
        fs::copy_file(clip, v.path, fs::copy_options::overwrite_existing);
        v.fps = 30.0;
        v.total_frames = spec.frame_count;
        v.duration = spec.frame_count / 30.0;
    }
    const fs::path file = folder / "case.vtvproj";
    if (!built->save(file.string())) {
        std::fprintf(stderr, "cannot write the case under %s\n", folder.c_str());
        return 1;
    }

    Worst idle, open, reopen, select, save, auto_save, save_while_flagging;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        ui::MainWindow window;
        window.resize(1400, 900);
        window.show();
        open.note(
            during([&] { ok &= window.open_project_file(QString::fromStdString(file.string())); }));
        if (!ok || window.current_project()->events.size() != built->events.size()) {
            std::fprintf(stderr, "the case did not open\n");
            return 1;
        }
        // Another large case over it: the one open before is let go meanwhile.
        reopen.note(
            during([&] { ok &= window.open_project_file(QString::fromStdString(file.string())); }));
        if (!ok || window.current_project()->events.size() != built->events.size()) {
            std::fprintf(stderr, "the case did not open over itself\n");
            return 1;
        }
        Project &project = *window.current_project();
        // One video, then another over it (the first is let go meanwhile).
        for (int i = 0; i < 2 && ok; ++i)
            select.note(during([&] { ok &= select_and_show(window, *project.videos[i]); }));
        if (!ok) {
            std::fprintf(stderr, "a selected video was not shown\n");
            return 1;
        }
        // The floor: the same window doing nothing for half a second (a busy machine's own gaps).
        idle.note(during([&] {
            QEventLoop pause;
            QTimer::singleShot(500, &pause, &QEventLoop::quit);
            pause.exec();
        }));
        project.is_modified = true;
        save.note(during([&] { window.save_project(); }));
        ok &= !project.is_modified;
        project.is_modified = true;
        auto_save.note(during([&] { window.auto_save(); }));
        ok &= !project.is_modified;
        // Events changed in place while the file is written: each is copied for the save first.
        project.is_modified = true;
        save_while_flagging.note(during([&] {
            QTimer::singleShot(0, &window, [&] {
                for (std::size_t i = 0; i < project.events.size(); i += 97) {
                    project.before_event_change(*project.events[i]);
                    project.events[i]->flagged = !project.events[i]->flagged;
                }
            });
            window.save_project();
        }));
        project.is_modified = false;
        if (!ok)
            std::fprintf(stderr, "a save failed\n");
    }
    if (!ok)
        return 1;
    std::printf("Case of %zu videos and %zu events (%.1f MB), worst of %d rounds; one frame "
                "interval is %.1f ms\n",
                built->videos.size(), built->events.size(), fs::file_size(file) / 1e6, rounds,
                FRAME_INTERVAL_MS);
    print("idle window (reference)", idle);
    print("open", open);
    print("open over an open case", reopen);
    print("select a video (first picture)", select);
    print("save", save);
    print("auto-save", auto_save);
    print("save while events are flagged", save_while_flagging);
    std::printf("  goal: each within one frame interval (%.1f ms)\n", FRAME_INTERVAL_MS);
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("  machine load average (1, 5, 15 min): %s\n", load_text.c_str());
    return 0;
}
