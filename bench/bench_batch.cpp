// A batch of videos through the window's job queue, each video in a `vtcasemire-analyze` process
// of its own and as many at once as the machine allows, against the same videos analysed one
// after the other inside this process (how a batch ran before: one Analyzer run per video, each
// run's events stored in the case), in the same run, the two sides alternating round by round.
//
//   bench_batch [--videos N] [--rounds R] [--kind 720p|576p] [--processes P]
//               [--side both|ours|reference]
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

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include "analysis/analysis_job_queue.h"
#include "analyzer_run.h"
#include "bench_timing.h"
#include "core/analysis_results.h"
#include "core/project.h"
#include "machine_load.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace fs = std::filesystem;
using namespace casemire;

using casemire::bench::median;

namespace {

struct ClipKind
{
    const char *name;
    const char *size;
    int rate;
    int seconds;
};

// Footage of the kinds a batch is made of: road cameras and CCTV recorders, a scene with motion.
// Minutes long, as recordings are: each process's start (loading its libraries) and its result
// are a fixed cost per video, which seconds-long clips would make look large.
constexpr ClipKind KINDS[] = {
    {"720p", "1280x720", 25, 60},
    {"576p", "768x576", 10, 180},
};

fs::path make_clip(const ClipKind &kind, const fs::path &dir)
{
    const fs::path path = dir / (std::string("bench_batch_") + kind.name + "_" +
                                 std::to_string(kind.seconds) + "s.mp4");
    if (fs::exists(path))
        return path;
    const fs::path tmp =
        dir / (".tmp-" + std::to_string(::getpid()) + "-" + path.filename().string());
    const std::string cmd =
        std::string("ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                    "testsrc2=size=") +
        kind.size + ":rate=" + std::to_string(kind.rate) + " -t " + std::to_string(kind.seconds) +
        " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 " + test::shell_quote(tmp.string());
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

// Processor time of this process itself, or of its children that have ended.
double cpu_seconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds()
{
    return cpu_seconds(RUSAGE_SELF);
}

// Processor time of the last measurement of each side: this process's own for the reference,
// this process's and its processes' for the batch.
double parent_cpu = 0;
double side_cpu = 0;

// One after the other in this process, each run's events stored in the case.
double one_after_the_other(const std::vector<fs::path> &videos, int &events)
{
    BenchCase c(videos);
    events = 0;
    const double cpu0 = own_cpu_seconds();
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
    side_cpu = own_cpu_seconds() - cpu0;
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
    const double cpu0 = own_cpu_seconds();
    const double children0 = cpu_seconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    queue.start_queue();
    used = std::min(queue.processes(), int(videos.size()));
    // A real event loop, as the window's: it sleeps until a process says something.
    QEventLoop loop;
    QObject::connect(&queue, &AnalysisJobQueue::all_jobs_completed, &loop, &QEventLoop::quit);
    if (!done)
        loop.exec();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    parent_cpu = own_cpu_seconds() - cpu0;
    side_cpu = parent_cpu + cpu_seconds(RUSAGE_CHILDREN) - children0;
    if (failed > 0)
        std::exit(1);
    return s;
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
    // "both" (the comparison), or one side alone ("ours", "reference") to look at it.
    std::string side = "both";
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
        else if (arg == "--side")
            side = argv[i + 1];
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
    std::vector<double> ref, ours, ref_cpu, our_cpu;
    int used = 0;
    for (int r = 0; r < rounds; ++r) {
        int ref_events = 0;
        int our_events = 0;
        // The order alternates, so that neither side always runs on a warmer machine.
        double a = 0, b = 0;
        if (side == "ours") {
            b = at_once(videos, processes, our_events, used);
            std::printf("ours %.2f s (this process's own processor time %.2f s)\n", b, parent_cpu);
            continue;
        }
        if (side == "reference") {
            a = one_after_the_other(videos, ref_events);
            std::printf("reference %.2f s\n", a);
            continue;
        }
        double a_cpu = 0, b_cpu = 0;
        if (r % 2 == 0) {
            a = one_after_the_other(videos, ref_events);
            a_cpu = side_cpu;
            b = at_once(videos, processes, our_events, used);
            b_cpu = side_cpu;
        } else {
            b = at_once(videos, processes, our_events, used);
            b_cpu = side_cpu;
            a = one_after_the_other(videos, ref_events);
            a_cpu = side_cpu;
        }
        ref_cpu.push_back(a_cpu);
        our_cpu.push_back(b_cpu);
        if (ref_events != our_events) {
            std::fprintf(stderr, "the two sides found different events: %d and %d\n", ref_events,
                         our_events);
            return 1;
        }
        ref.push_back(a);
        ours.push_back(b);
        std::printf("round %d: one after the other %.2f s (processor %.2f s), %d at once %.2f s "
                    "(processor %.2f s), speed-up %.2fx (%d events each)\n",
                    r + 1, a, a_cpu, used, b, b_cpu, a / b, our_events);
        std::fflush(stdout);
    }
    if (ref.empty() || ours.empty())
        return 0;
    const double speedup = median(ref) / median(ours);
    std::printf("\nmedian: one after the other %.2f s, %d processes at once %.2f s\n", median(ref),
                used, median(ours));
    std::printf("speed-up %.2fx on %d cores; load average at end %s\n", speedup, usable_cores(),
                load_average().c_str());
    // What the load hides: how many cores one video at a time keeps busy, and what the batch's
    // processes cost in processor time against it.
    std::printf("processor time: one after the other %.2f s (%.2f cores busy), at once %.2f s "
                "(%.2f cores busy, %.2fx the processor time of one after the other)\n",
                median(ref_cpu), median(ref_cpu) / median(ref), median(our_cpu),
                median(our_cpu) / median(ours), median(our_cpu) / median(ref_cpu));
    std::printf("goal: >= 5x with 8 videos on 8 cores; on 2 cores no slower than one after the "
                "other (>= 1.0x)\n");
    return 0;
}
