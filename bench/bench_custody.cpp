// Fingerprinting footage: SHA-256 of a 1 GiB file through our hashing against the system's
// sha256sum on the same file in the same run (both from the page cache, best of several runs),
// then the interface thread of the real window while it fingerprints that file dropped into a
// case: the longest time its event loop went without a turn, against one frame interval.
//
//   build/bench/bench_custody [size in MiB, default 1024] [runs, default 3]
//
// The file is generated once and kept under $VT_TEST_DATA/custody (or the system's temporary
// folder).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QApplication>

#include "bench_timing.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/project.h"
#include "event_loop_gaps.h"
#include "support/test_support.h"
#include "ui/custody_controller.h"
#include "ui/main_window.h"
#include "utils/logging.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using casemire::bench::seconds_since;

namespace {

constexpr double FRAME_INTERVAL_MS = 1000.0 / 60.0;

fs::path data_dir()
{
    const char *root = std::getenv("VT_TEST_DATA");
    const fs::path dir =
        root && *root ? fs::path(root) / "custody" : fs::temp_directory_path() / "vtcasemire-bench";
    fs::create_directories(dir);
    return dir;
}

// Pseudo-random bytes (xorshift), so no layer below can compress or skip anything.
fs::path big_file(std::size_t mib)
{
    const fs::path file = data_dir() / ("footage_" + std::to_string(mib) + "MiB.bin");
    const auto size = static_cast<std::uintmax_t>(mib) << 20;
    std::error_code ec;
    if (fs::file_size(file, ec) == size && !ec)
        return file;
    std::printf("generating %s ...\n", file.c_str());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t m = 0; m < mib; ++m) {
        for (auto &v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        out.write(reinterpret_cast<const char *>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    out.close();
    return file;
}

// Time of `sha256sum file`, and its digest.
double time_sha256sum(const fs::path &file, std::string &digest)
{
    const auto start = Clock::now();
    std::string out;
    if (casemire::test::run_command("sha256sum " + casemire::test::shell_quote(file.string()),
                                    &out) != 0) {
        std::fprintf(stderr, "sha256sum failed\n");
        std::exit(1);
    }
    const double t = seconds_since(start);
    digest = out.substr(0, 64);
    return t;
}

double time_ours(const fs::path &file, std::string &digest)
{
    const auto start = Clock::now();
    const casemire::FingerprintResult r = casemire::fingerprint_file(file.string());
    const double t = seconds_since(start);
    if (!r.ok()) {
        std::fprintf(stderr, "fingerprint failed: %s\n", r.error.c_str());
        std::exit(1);
    }
    digest = r.fingerprint.sha256;
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    casemire::logging::set_level(spdlog::level::warn);
    const fs::path file = big_file(mib);
    const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;

    // Both read from the page cache: the comparison is of the hashing, not of the disk.
    std::string warm;
    time_ours(file, warm);

    std::vector<double> ref_times, our_times;
    std::string ref_digest, our_digest;
    for (int r = 0; r < runs; ++r) {
        // Alternate the order so neither side always runs on a hotter cache.
        if (r % 2 == 0) {
            ref_times.push_back(time_sha256sum(file, ref_digest));
            our_times.push_back(time_ours(file, our_digest));
        } else {
            our_times.push_back(time_ours(file, our_digest));
            ref_times.push_back(time_sha256sum(file, ref_digest));
        }
    }
    const double ref_best = *std::min_element(ref_times.begin(), ref_times.end());
    const double our_best = *std::min_element(our_times.begin(), our_times.end());
    std::printf("\nSHA-256 of %s (%.0f MB), best of %d runs from the page cache\n",
                file.filename().c_str(), mb, runs);
    std::printf("  sha256sum (reference) %8.3f s  %8.1f MB/s\n", ref_best, mb / ref_best);
    std::printf("  fingerprint_file      %8.3f s  %8.1f MB/s\n", our_best, mb / our_best);
    std::printf("  rate ratio (ours / sha256sum) %.2f   goal >= 0.9   digests %s\n",
                ref_best / our_best, ref_digest == our_digest ? "equal" : "DIFFER");
    if (ref_digest != our_digest)
        return 1;

    // The window, as an investigator uses it: a case open, the file dropped into it.
    casemire::test::TempDir home;
    casemire::test::ScopedEnv home_env("HOME", home.str().c_str());
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    casemire::ui::MainWindow window;
    window.show();
    casemire::Project project;
    project.name = "Bench";
    const fs::path case_file = home.path() / "Bench.vtvproj";
    project.save(case_file.string());
    if (!window.open_project_file(QString::fromStdString(case_file.string())))
        return 1;

    casemire::ui::CustodyController *controller = window.custody_controller();
    // The window's first layout and paint are not part of either measurement.
    measure_event_loop(static_cast<QObject *>(nullptr), &QObject::destroyed, 500);
    const EventLoopGaps idle =
        measure_event_loop(static_cast<QObject *>(nullptr), &QObject::destroyed, 2000);
    const auto start = Clock::now();
    window.add_dropped_videos({QString::fromStdString(file.string())});
    const EventLoopGaps busy =
        measure_event_loop(controller, &casemire::ui::CustodyController::busy_changed, 600000);
    const double window_seconds = seconds_since(start);
    const auto fingerprint =
        casemire::CustodyLog::for_project(case_file.string()).latest_fingerprint(file.string());

    std::printf("\nInterface thread while the window fingerprints the dropped file\n");
    std::printf("  fingerprint in the window %8.3f s  %8.1f MB/s  digest %s\n", window_seconds,
                mb / window_seconds,
                fingerprint && fingerprint->sha256 == ref_digest ? "recorded, equal"
                                                                 : "NOT RECORDED");
    std::printf("  1 ms timer ticks: idle %zu in 2 s, while hashing %zu\n", idle.turns, busy.turns);
    std::printf("  longest gap idle  %7.2f ms   99th percentile %6.3f ms\n", idle.longest_ms,
                idle.p99_ms);
    std::printf("  longest gap busy  %7.2f ms   99th percentile %6.3f ms   frame interval %.2f ms"
                "   %s\n",
                busy.longest_ms, busy.p99_ms, FRAME_INTERVAL_MS,
                busy.longest_ms <= FRAME_INTERVAL_MS ? "never stalled a frame" : "STALLED");
    std::ifstream load("/proc/loadavg");
    std::string load_text;
    std::getline(load, load_text);
    std::printf("  machine load average (1, 5, 15 min): %s\n", load_text.c_str());
    return 0;
}
