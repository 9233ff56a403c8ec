// Saving and loading a large case (200 videos, 50,000 events with detection metadata) against the
// bare JSON work on the same document, the two sides alternating round by round so that a change
// in the machine's load hits both alike:
// - save: the case's own save (a snapshot of the case, its file text, the atomic write) against
//   dumping an already built JSON tree of the same case and writing it the same safe way;
// - load: reading the case into the model against reading and parsing the same file into a tree.
//
//   build/bench/bench_project [rounds, default 15]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/atomic_file.h"
#include "core/case_save.h"
#include "core/json_format.h"
#include "core/project.h"
#include "large_case.h"
#include "support/test_support.h"
#include "utils/logging.h"

using namespace casemire;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_of(const std::function<void()> &work)
{
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Pair
{
    std::vector<double> measured, reference;
};

// Both sides once per round, the one going first alternating.
Pair alternate(int rounds, const std::function<void()> &measured,
               const std::function<void()> &reference)
{
    Pair p;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            p.measured.push_back(ms_of(measured));
            p.reference.push_back(ms_of(reference));
        } else {
            p.reference.push_back(ms_of(reference));
            p.measured.push_back(ms_of(measured));
        }
    }
    return p;
}

void print(const char *label, const char *reference, const Pair &p, const char *goal, double limit)
{
    const double m = median(p.measured);
    const double ref = median(p.reference);
    std::printf("%-10s %9.2f ms   %-34s %9.2f ms   ratio %.3f   goal %s   %s\n", label, m,
                reference, ref, m / ref, goal, m / ref <= limit ? "met" : "NOT MET");
}

// Keeps a result alive to the end of the timed work, so that its release is timed too.
template<class T>
void benchmark_keep(T &&value)
{
    T kept = std::forward<T>(value);
    (void)kept;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    logging::set_level(spdlog::level::warn);
    test::TempDir dir;
    const auto project = large_case(dir.path());
    const std::string file = (dir.path() / "case.vtvproj").string();
    const std::string baseline = (dir.path() / "baseline.json").string();
    if (!project->save(file)) {
        std::fprintf(stderr, "cannot write the case under %s\n", dir.str().c_str());
        return 1;
    }
    const Json doc = parse_json(read_text_file(file));
    std::printf("case file: %.1f MB, %zu videos, %zu events; median of %d alternating rounds\n",
                fs::file_size(file) / 1e6, project->videos.size(), project->events.size(), rounds);

    bool failed = false;
    const Pair save = alternate(
        rounds, [&] { failed |= !project->save(file); },
        [&] { failed |= !write_file_atomically(baseline, dump_json(doc)).empty(); });
    const Pair load = alternate(
        rounds, [&] { failed |= !Project::load(file); },
        [&] { failed |= parse_json(read_text_file(file)).empty(); });
    if (failed) {
        std::fprintf(stderr, "a save or load failed\n");
        return 1;
    }
    // The part of a save on the interface thread: the snapshot; the rest runs on the saver's.
    std::vector<double> snapshot;
    for (int r = 0; r < rounds; ++r)
        snapshot.push_back(ms_of([&] { benchmark_keep(CaseSnapshot::take(*project)); }));
    print("save", "dump + atomic write", save, "<= 1.1", 1.1);
    std::printf(
        "%-10s %9.2f ms   taken on the interface thread; goal within a frame (16.7 ms)   %s\n",
        "snapshot", median(snapshot), median(snapshot) <= 1000.0 / 60 ? "met" : "NOT MET");
    print("load", "read + parse", load, "<= 1.5", 1.5);
    return 0;
}
