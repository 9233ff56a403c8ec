// Saving and loading a large case (200 videos, 50,000 events with detection metadata) against the
// bare JSON work on the same document: reading + parsing, and dumping + writing. The model adds
// record building, path handling and the backup-free atomic write on top.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/atomic_file.h"
#include "core/json_format.h"
#include "core/project.h"
#include "ratio_reporter.h"
#include "support/test_support.h"
#include "utils/logging.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// Builds one synthetic case, saves it once and shares it among all the benchmarks through
// fixture(). The saved file is the common input: the load and parse benchmarks read it in every
// pass, while the two dump benchmarks parse it once and time only the output. The save benchmark
// writes back to the same path from the unchanged project, and the bare dump has a path of its
// own, so neither replaces the input with a different case.
struct Fixture
{
    casemire::test::TempDir dir;
    std::unique_ptr<Project> project;
    std::string file;
    std::string baseline_file;

    Fixture()
    {
        logging::set_level(spdlog::level::warn);
        project = std::make_unique<Project>();
        project->name = "Benchmark case \xe2\x80\x94 Nordbahnhof";
        for (int i = 0; i < 200; ++i) {
            auto v = std::make_shared<VideoFile>();
            // Clips are spread over 12 camera folders by remainder, so clip_13 lands in cam1.
            v->path = (dir.path() / "videos" / ("cam" + std::to_string(i % 12)) / ("clip_" + std::to_string(i) + ".mp4")).string();
            v->name = "clip_" + std::to_string(i) + ".mp4";
            v->fps = 25.0;
            v->total_frames = 90000;
            v->duration = 3600.0;
            v->resolution = {1920, 1080};
            Polygon p;
            p.points = {{0.1, 0.1}, {0.9, 0.12}, {0.85, 0.9}, {0.12, 0.88}};
            v->polygons.push_back(p);
            auto &cfg = analytic_entry(v->analytics_config, "motion");
            cfg.enabled = true;
            cfg.properties = {{"sampling_rate", 5}, {"scale", 0.5}};
            project->add_video(v);
        }
        // Needs the 200 videos added above, since each event takes its video's id. 50,000 events
        // over 200 videos give 250 each.
        for (int i = 0; i < 50000; ++i) {
            auto e = std::make_shared<Event>();
            e->video_id = project->videos[i % 200]->id;
            e->frame = i * 7;
            e->timestamp = e->frame / 25.0;
            // Multiples of 3 become rfdetr events and the rest motion, 16,667 against 33,333. The
            // metadata branch below tests the same remainder, so type and metadata shape agree.
            e->type = i % 3 ? "motion" : "rfdetr";
            e->confidence = 0.5 + (i % 50) / 100.0;
            e->thumbnail = (dir.path() / "thumbnails" / (e->id + ".jpg")).string();
            if (i % 3) {
                // A braced list made up only of pairs that start with a string becomes a JSON
                // object, and other lists become arrays. Json::array states the array outright for
                // the list of regions.
                e->metadata = {{"type", "motion_regions"}, {"scale", {640, 360}}, {"pixel_count", 2000 + i % 900},
                               {"threshold", 2000},
                               {"regions", Json::array({{{"x", i % 600}, {"y", 20}, {"w", 40}, {"h", 80}, {"area", 2400}},
                                                        {{"x", 10}, {"y", i % 300}, {"w", 12}, {"h", 30}, {"area", 310}}})}};
            } else {
                e->metadata = {{"type", "detections"}, {"scale", {512, 512}},
                               {"items", Json::array({{{"xyxy", {10.5 + i % 400, 20.25, 60.75, 180.0}}, {"class_id", 0},
                                                       {"class_name", "person"}, {"confidence", 0.8125}},
                                                      {{"xyxy", {200.0, 210.5, 330.0, 300.125}}, {"class_id", 2},
                                                       {"class_name", "car"}, {"confidence", 0.66}}})}};
            }
            project->add_event(e);
        }
        file = (dir.path() / "case.vtvproj").string();
        baseline_file = (dir.path() / "baseline.json").string();
        // The file has to exist before any benchmark body runs, because most of them read it.
        project->save(file);
    }
};

Fixture &fixture()
{
    // Built on the first call and kept until the program exits, so repeated benchmark calls reuse
    // the same case.
    static Fixture f;
    return f;
}

void BM_ProjectSave(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.project->save(f.file));
}

void BM_ProjectLoad(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state) {
        // The loaded project is released at the end of each pass, so its teardown is timed too,
        // just as the JSON tree's is in the bare parse.
        auto p = Project::load(f.file);
        benchmark::DoNotOptimize(p.get());
    }
}

// Reference: parse the same file into a JSON tree, no model.
void BM_BareParse(benchmark::State &state)
{
    auto &f = fixture();
    for (auto _ : state) {
        Json j = parse_json(read_text_file(f.file));
        benchmark::DoNotOptimize(j);
    }
}

// Reference: dump an already built JSON tree of the same case and write it the same safe way.
void BM_BareDump(benchmark::State &state)
{
    auto &f = fixture();
    // Static, so that repeated calls by the library don't parse again; the parse happens before
    // the timed loop.
    static const Json doc = parse_json(read_text_file(f.file));
    for (auto _ : state)
        benchmark::DoNotOptimize(write_file_atomically(f.baseline_file, dump_json(doc)));
}

// Second reference: the JSON library's own compact-escaping dump, without the file write.
void BM_LibraryDumpOnly(benchmark::State &state)
{
    auto &f = fixture();
    static const Json doc = parse_json(read_text_file(f.file));
    // Indents by two spaces and escapes everything outside ASCII, such as the dash in the case
    // name.
    for (auto _ : state)
        benchmark::DoNotOptimize(doc.dump(2, ' ', true));
}

} // namespace

BENCHMARK(BM_ProjectSave)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareDump)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProjectLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LibraryDumpOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // This call builds the fixture before the benchmarks start, which keeps its cost out of their
    // run. The size is in units of 1,000,000 bytes.
    std::printf("case file: %.1f MB\n", fs::file_size(fixture().file) / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // MinTime(2.0) adds "/min_time:2.000" to a benchmark's name, so changing it at the
    // registration means changing these strings as well.
    reporter.print_ratios({{"save / (dump + atomic write)", {"BM_ProjectSave/min_time:2.000", "BM_BareDump/min_time:2.000"}},
                           {"load / (read + parse)", {"BM_ProjectLoad/min_time:2.000", "BM_BareParse/min_time:2.000"}}},
                          "<= 1.5 (model building and path handling add at most 50%)");
    benchmark::Shutdown();
    return 0;
}
