// A batch of videos through the window's job queue, each video in a `vtcasemire-analyze` process
// of its own and as many at once as the machine allows, against the same videos analysed one
// after the other inside this process (how a batch ran before: one Analyzer run per video, each
// run's events stored in the case), in the same run, the two sides alternating round by round.
//
//   bench_batch [--videos N] [--rounds R] [--kind 720p|576p] [--processes P]
//
// Pin it to the cores to measure: `taskset -c 0-7 bench/bench_batch` (goal: >= 5x on 8 cores),
// `taskset -c 0,1 bench/bench_batch` (goal: no slower than one after the other, >= 1.0x).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "analysis/analysis_job_queue.h"
#include "analyzer_run.h"
#include "machine_load.h"
#include "core/analysis_results.h"
#include "core/project.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace fs = std::filesystem;
using namespace casemire;

namespace {

struct ClipKind
{
    const char *name;
    const char *size;
    int rate;
    int seconds;
};

// Footage of the kinds a batch is made of: road cameras and CCTV recorders, a scene with motion.
constexpr ClipKind KINDS[] = {
    {"720p", "1280x720", 25, 20},
    {"576p", "768x576", 10, 60},
};

fs::path make_clip(const ClipKind &kind, const fs::path &dir)
{
    const fs::path path = dir / (std::string("bench_batch_") + kind.name + ".mp4");
    if (fs::exists(path))
        return path;
    const fs::path tmp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + path.filename().string());
    const std::string cmd = std::string("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                                        "testsrc2=size=") +
                            kind.size + ":rate=" + std::to_string(kind.rate) + " -t " +
                            std::to_string(kind.seconds) +
                            " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 " +
                            test::shell_quote(tmp.string());
    if (test::run_command(cmd) != 0)
        return {};
    fs::rename(tmp, path);
    return path;
}

AnalyticsConfigMap motion()
{
    AnalyticConfig cfg;
    cfg.enabled = true;
    cfg.threshold = 500;
    return {{"motion", cfg}};
}

// A case holding the batch's videos, in a folder of its own.
struct BenchCase
{
    test::TempDir dir;
    Project project;

    explicit BenchCase(const std::vector<fs::path> &videos)
    {
        project.file_path = (dir.path() / "batch.vtvproj").string();
        for (const auto &path : videos) {
            auto video = std::make_shared<VideoFile>();
            video->path = path.string();
            video->name = path.filename().string();
            video->analytics_config = motion();
            project.add_video(video);
        }
        project.save();
    }
};

// One after the other in this process, each run's events stored in the case.
double one_after_the_other(const std::vector<fs::path> &videos, int &events)
{
    BenchCase c(videos);
    events = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const VideoPtr &video : c.project.videos) {
        // At the nice value the window runs analyses at, as the batch's processes do.
        const AnalyzerRun run = run_analyzer(video->path, motion(), {}, c.project.thumbnails_dir(),
                                             AnalysisJobQueue::PROCESS_NICE);
        if (run.error || run.frames == 0) {
            std::fprintf(stderr, "the reference run failed on %s\n", video->path.c_str());
            std::exit(1);
        }
        events += run.events;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Through the job queue: a process per video, `processes` at once (0: automatic).
double at_once(const std::vector<fs::path> &videos, int processes, int &events, int &used)
{
    BenchCase c(videos);
    AnalysisJobQueue queue;
    queue.set_program(VT_ANALYZE_CLI);
    queue.set_project(&c.project);
    queue.set_max_processes(processes);
    bool done = false;
    int failed = 0;
    QObject::connect(&queue, &AnalysisJobQueue::all_jobs_completed, [&](int total) {
        events = total;
        done = true;
    });
    QObject::connect(&queue, &AnalysisJobQueue::job_failed,
                     [&](const QString &, const QString &error) {
                         ++failed;
                         std::fprintf(stderr, "job failed: %s\n", error.toStdString().c_str());
                     });
    for (const VideoPtr &video : c.project.videos)
        queue.queue_video(*video, motion());
    const auto t0 = std::chrono::steady_clock::now();
    queue.start_queue();
    used = std::min(queue.processes(), int(videos.size()));
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed > 0)
        std::exit(1);
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    int count = 8;
    int rounds = 3;
    int processes = 0;
    std::string kind_name = "720p";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--videos")
            count = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--kind")
            kind_name = argv[i + 1];
        else if (arg == "--processes")
            processes = std::max(0, std::atoi(argv[i + 1]));
    }
    const ClipKind *kind = nullptr;
    for (const ClipKind &k : KINDS)
        if (kind_name == k.name)
            kind = &k;
    if (!kind) {
        std::fprintf(stderr, "unknown --kind %s (720p or 576p)\n", kind_name.c_str());
        return 2;
    }
    const fs::path cache = fs::absolute(test::clip_cache_dir());
    fs::create_directories(cache);
    const fs::path clip = make_clip(*kind, cache);
    if (clip.empty()) {
        std::fprintf(stderr, "ffmpeg could not make the %s clip\n", kind->name);
        return 2;
    }
    // Files of their own, so that each is read from the disk cache as a batch's files are.
    test::TempDir footage;
    std::vector<fs::path> videos;
    for (int i = 0; i < count; ++i) {
        videos.push_back(footage.path() / ("camera" + std::to_string(i + 1) + ".mp4"));
        fs::copy_file(clip, videos.back());
    }

    std::printf("bench_batch: %d videos of %s (%s, %d fps, %d s), motion, on %d cores; load "
                "average at start %s\n",
                count, kind->name, kind->size, kind->rate, kind->seconds, usable_cores(),
                load_average().c_str());
    std::vector<double> ref, ours;
    int used = 0;
    for (int r = 0; r < rounds; ++r) {
        int ref_events = 0;
        int our_events = 0;
        // The order alternates, so that neither side always runs on a warmer machine.
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = one_after_the_other(videos, ref_events);
            b = at_once(videos, processes, our_events, used);
        } else {
            b = at_once(videos, processes, our_events, used);
            a = one_after_the_other(videos, ref_events);
        }
        if (ref_events != our_events) {
            std::fprintf(stderr, "the two sides found different events: %d and %d\n", ref_events,
                         our_events);
            return 1;
        }
        ref.push_back(a);
        ours.push_back(b);
        std::printf("round %d: one after the other %.2f s, %d at once %.2f s, speed-up %.2fx "
                    "(%d events each)\n",
                    r + 1, a, used, b, a / b, our_events);
        std::fflush(stdout);
    }
    const double speedup = median(ref) / median(ours);
    std::printf("\nmedian: one after the other %.2f s, %d processes at once %.2f s\n", median(ref),
                used, median(ours));
    std::printf("speed-up %.2fx on %d cores; load average at end %s\n", speedup, usable_cores(),
                load_average().c_str());
    std::printf("goal: >= 5x with 8 videos on 8 cores; on 2 cores no slower than one after the "
                "other (>= 1.0x)\n");
    return 0;
}
