#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSignalSpy>

#include "analysis/analysis_controller.h"
#include "analysis/motion_requery.h"
#include "analysis/trigger_adapter.h"
#include "analysis_run_support.h"
#include "core/analysis_import.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/motion_index.h"
#include "support/test_support.h"
#include "utils/resources.h"

namespace {

namespace fs = std::filesystem;
using namespace casemire;
using namespace casemire::test;

struct CliRun
{
    int status = -1;
    std::string out;
    std::string err;
};

CliRun run_cli(const std::string &args, const TempDir &dir)
{
    CliRun r;
    const fs::path err = dir.path() / "stderr.txt";
    r.status = run_command(
        shell_quote(VT_ANALYZE_CLI) + " " + args + " 2> " + shell_quote(err.string()), &r.out);
    r.err = read_file(err);
    return r;
}

Json write_json(const fs::path &path, const Json &data)
{
    write_file(path, data.dump());
    return data;
}

MotionClipSpec two_bursts()
{
    MotionClipSpec spec;
    spec.frame_count = 100;
    spec.bursts = {{20, 26}, {60, 66}};
    return spec;
}

// The motion analytic at 300 below the number strip, its result in dir/result.json.
CliRun run_motion_below_the_strip(const fs::path &clip, const TempDir &dir,
                                  const std::string &more = {})
{
    Json polygons = Json::array();
    for (const auto &p : below_number_strip())
        polygons.push_back(p.to_dict());
    write_json(dir / "aoi.json", polygons);
    write_json(dir / "config.json", {{"motion", {{"enabled", true}, {"threshold", 300}}}});
    return run_cli(shell_quote(clip.string()) + " --config " +
                       shell_quote((dir / "config.json").string()) + " --aoi " +
                       shell_quote((dir / "aoi.json").string()) + " --out " +
                       shell_quote((dir / "result.json").string()) + more,
                   dir);
}

TEST(AnalyzeCli, FindsTheMotionOfAClipWithAreasAndThumbnails)
{
    const MotionClipSpec spec = two_bursts();
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    const CliRun r = run_motion_below_the_strip(
        clip, dir, " --thumbnails " + shell_quote((dir / "thumbs").string()));
    ASSERT_EQ(r.status, 0) << r.err;
    // Not a terminal: plain progress lines for a scheduler's log.
    EXPECT_NE(r.err.find("progress: 0%"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    const Json result = Json::parse(read_file(dir / "result.json"));
    EXPECT_EQ(result["outcome"], "completed");
    EXPECT_EQ(result["video"]["sha256"], fingerprint_file(clip.string()).fingerprint.sha256);
    EXPECT_EQ(result["video"]["total_frames"], spec.frame_count);
    EXPECT_EQ(result["frame_range"], Json::array({0, spec.frame_count - 1}));
    EXPECT_EQ(result["analytics"], Json::array({"motion"}));
    EXPECT_EQ(result["parameters"]["motion"]["threshold"], 300);
    std::vector<std::int64_t> frames;
    for (const auto &e : result["events"]) {
        const Event event = Event::from_dict(e); // the case file's own record shape
        frames.push_back(event.frame);
        EXPECT_EQ(event.video_id, result["video"]["id"]);
        EXPECT_TRUE(fs::exists(event.thumbnail)) << event.thumbnail;
        EXPECT_EQ(fs::path(event.thumbnail).parent_path(), dir / "thumbs");
    }
    EXPECT_EQ(frames, expected_event_frames(spec));
    // A whole file: every picture its container promises was read.
    EXPECT_EQ(result["damaged"], false);
    EXPECT_EQ(result["frames_promised"], spec.frame_count);
    EXPECT_EQ(result["frames_read"], spec.frame_count);
    EXPECT_EQ(result["warnings"], Json::array());
}

// The run's motion index goes beside its result and comes into a case with it: checked against
// the SHA-256 the result names and the footage it was made from, staged, and put in place when
// the import is stored. Asked the run's own question, it finds the run's events. A tampered index
// stays behind with the reason, and the events are imported all the same.
TEST(AnalyzeCli, LeavesAMotionIndexBesideItsResultThatAnImportBringsIntoTheCase)
{
    const fs::path clip = motion_clip(two_bursts());
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    const fs::path result_path = dir / "result.json";
    const CliRun r = run_motion_below_the_strip(clip, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = Json::parse(read_file(result_path));
    ASSERT_EQ(result["motion_indexes"].size(), 1u);
    const Json &entry = result["motion_indexes"][0];
    EXPECT_EQ(entry["file"], "result.json-motion-motion.vtmotion");
    const fs::path beside = dir / entry["file"].get<std::string>();
    const std::string bytes = read_file(beside);
    EXPECT_EQ(entry["sha256"], sha256_hex(bytes));
    EXPECT_EQ(MotionIndex::parse(bytes, "beside").source.video_sha256, result["video"]["sha256"]);

    const fs::path case_dir = dir / "case";
    fs::create_directories(case_dir);
    const std::string case_file = (case_dir / "case.vtvproj").string();
    Project project;
    project.file_path = case_file;
    auto video = std::make_shared<VideoFile>(video_for(clip));
    project.add_video(video);
    std::vector<ImportCandidate> candidates{{video->id, video->path, std::nullopt}};
    const AnalysisImportRead read =
        read_analysis_result(result_path.string(), candidates, project.thumbnails_dir(), {},
                             case_motion_index_dir(case_file));
    ASSERT_TRUE(read.import) << read.error;
    ASSERT_EQ(read.import->motion_indexes.size(), 1u);
    EXPECT_TRUE(read.import->motion_index_problems.empty());
    const std::string target = case_motion_index_path(case_file, video->id, "motion");
    EXPECT_FALSE(fs::exists(target)); // staged only, until the import is stored
    store_analysis_import(project, *read.import);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(read.import->motion_indexes[0].staged));
    const Json record = analysis_import_record(*read.import, 0);
    EXPECT_EQ(record["motion_indexes"][0]["sha256"], entry["sha256"]);
    EXPECT_EQ(record["motion_indexes"][0]["path"], target);

    const MotionIndex index = MotionIndex::read(target);
    RequeryQuestion question;
    question.areas = below_number_strip();
    question.threshold = 300;
    std::vector<std::int64_t> derived;
    for (const auto &e : requery_motion_index(index, question).events)
        derived.push_back(e.frame);
    std::vector<std::int64_t> run_frames;
    for (const auto &e : result["events"])
        run_frames.push_back(e["frame"].get<std::int64_t>());
    EXPECT_EQ(derived, run_frames);

    // The same result beside an index that was changed after the run.
    std::string tampered = bytes;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 1);
    write_file(beside, tampered);
    const fs::path other_case = dir / "other";
    fs::create_directories(other_case);
    const AnalysisImportRead again = read_analysis_result(result_path.string(), candidates,
                                                          std::nullopt, {}, other_case.string());
    ASSERT_TRUE(again.import) << again.error;
    EXPECT_TRUE(again.import->motion_indexes.empty());
    ASSERT_EQ(again.import->motion_index_problems.size(), 1u);
    EXPECT_NE(again.import->motion_index_problems[0].find("its SHA-256 differs"), std::string::npos)
        << again.import->motion_index_problems[0];
    EXPECT_TRUE(fs::is_empty(other_case));
    EXPECT_EQ(again.import->events.size(), result["events"].size());
}

// An entry that names no threshold runs at the analytic's own default, never at the value a
// case record starts with (2000: five times too coarse for motion, outside the object
// detector's 1-100).
TEST(AnalyzeCli, AnEntryWithoutAThresholdRunsAtTheAnalyticsOwnDefault)
{
    MotionClipSpec spec;
    spec.frame_count = 40;
    spec.bursts = {{10, 14}};
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    const bool detector = !detector_model_dir().empty();
    Json config = {{"motion", {{"enabled", true}}}};
    if (detector)
        config["rfdetr"] = {{"enabled", true}, {"properties", {{"classes", {"person"}}}}};
    write_json(dir / "config.json", config);
    const CliRun r = run_cli(shell_quote(clip.string()) + " --config " +
                                 shell_quote((dir / "config.json").string()),
                             dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = Json::parse(r.out);
    EXPECT_EQ(result["parameters"]["motion"]["threshold"], 500);
    if (detector) {
        EXPECT_EQ(result["parameters"]["rfdetr"]["threshold"], 50);
        EXPECT_EQ(result["outcome"], "completed");
    }
}

// Files cut short as a copy interrupted halfway leaves them, with what their container promises
// still in place (an MP4 with its index at the front, an AVI's header): the run reads what is
// there, its events stand, and the result says how much of the file that was and that the file
// is damaged.
struct DamageCase
{
    std::string name;
    ClipSpec spec;
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

class AnalyzeCliDamage : public ::testing::TestWithParam<DamageCase>
{
};

TEST_P(AnalyzeCliDamage, ReportsThePicturesReadAgainstThosePromised)
{
    std::string error;
    const fs::path whole = make_clip(clip_cache_dir(), GetParam().spec, &error);
    ASSERT_FALSE(whole.empty()) << error;
    TempDir dir;
    const fs::path cut = truncated_copy(whole, dir.path(), 0.5);
    const CliRun r = run_cli(shell_quote(cut.string()), dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("damaged file"), std::string::npos) << r.err;
    const Json result = Json::parse(r.out);
    EXPECT_EQ(result["outcome"], "completed");
    EXPECT_EQ(result["damaged"], true);
    EXPECT_EQ(result["frames_promised"], GetParam().spec.frame_count);
    const auto read = result["frames_read"].get<int>();
    EXPECT_GT(read, GetParam().spec.frame_count / 4);
    EXPECT_LT(read, GetParam().spec.frame_count * 3 / 4);
    EXPECT_NEAR(result["seconds_promised"].get<double>(),
                GetParam().spec.frame_count / GetParam().spec.fps(), 0.05);
    EXPECT_LT(result["seconds_read"].get<double>(),
              result["seconds_promised"].get<double>() / 2 + 0.5);
    const std::string damage = result["damage"].get<std::string>();
    EXPECT_NE(damage.find("its pictures stop at"), std::string::npos) << damage;
    EXPECT_NE(damage.find(std::to_string(read) + " pictures read of the " +
                          std::to_string(GetParam().spec.frame_count) + " its container lists"),
              std::string::npos)
        << damage;
}

// An MPEG-4 AVI, whose header counts its pictures.
ClipSpec avi_clip()
{
    ClipSpec s = index_first_mp4();
    s.codec = "mpeg4";
    s.container = "avi";
    s.extra_args.clear();
    return s;
}

INSTANTIATE_TEST_SUITE_P(Files, AnalyzeCliDamage,
                         ::testing::Values(DamageCase{"Mp4IndexAtTheFront", index_first_mp4()},
                                           DamageCase{"Avi", avi_clip()}),
                         [](const auto &info) { return info.param.name; });

// Whether a process has a handler installed for `signal` (its caught-signals mask in /proc).
bool catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1u;
    return false;
}

// A scheduler's time limit strikes while a large video is still being fingerprinted: the run is
// cancelled, and a result still says so (naming no fingerprint, since none was finished).
TEST(AnalyzeCli, ATimeLimitWhileTheVideoIsHashedStillLeavesACancelledResult)
{
    TempDir dir;
    // Sparse: it takes no room, and hashing it takes far longer than the signal takes to come.
    const fs::path video = dir / "huge.mp4";
    {
        std::ofstream out(video, std::ios::binary);
    }
    fs::resize_file(video, std::uintmax_t{1} << 40);
    const fs::path out = dir / "result.json";
    const std::string cli = VT_ANALYZE_CLI;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(cli.c_str(), cli.c_str(), video.c_str(), "--out", out.c_str(),
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Sent once the program itself (not the child before it starts the program) can take it; a
    // generous bound that only a broken program reaches.
    const auto runs_cli = [&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
               fs::canonical(cli, ec);
    };
    bool ready = false;
    for (int i = 0; i < 6000 && !ready; ++i) {
        ready = runs_cli() && catches(pid, SIGTERM);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready) << "no SIGTERM handler in time";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const Json result = Json::parse(read_file(out));
    EXPECT_EQ(result["outcome"], "cancelled");
    EXPECT_EQ(result["video"]["sha256"], Json());
    EXPECT_EQ(result["events"], Json::array());
    EXPECT_EQ(result["frames_read"], 0);
}

// Footage copied from FAT drives and Windows shares carries names that are not UTF-8: the run
// completes and its result names the file byte for byte (the case finds it by that name).
TEST(AnalyzeCli, VideoWhoseNameIsNotUtf8IsAnalysedAndNamedExactly)
{
    MotionClipSpec spec;
    spec.frame_count = 40;
    spec.bursts = {{10, 16}};
    const fs::path clip = motion_clip(spec);
    ASSERT_FALSE(clip.empty());
    TempDir dir;
    const std::string name = "entr\xe9"
                             "e cam\xe9ra 1.mp4"; // Latin-1 accents
    const fs::path video = dir / name;
    fs::copy_file(clip, video);
    const CliRun r = run_cli(
        shell_quote(video.string()) + " --out " + shell_quote((dir / "result.json").string()), dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = parse_json(read_file(dir / "result.json"));
    EXPECT_EQ(result["outcome"], "completed");
    EXPECT_EQ(result["video"]["name"].get<std::string>(), name);
    EXPECT_EQ(result["video"]["path"].get<std::string>(), fs::absolute(video).string());
    EXPECT_FALSE(result["events"].empty());
}

struct BadInputCase
{
    std::string name;
    std::string args; // "{dir}" stands for a scratch folder, "{clip}" for a readable clip
    int status;
    std::string message;
};

void PrintTo(const BadInputCase &c, std::ostream *os)
{
    *os << c.name;
}

class AnalyzeCliInput : public ::testing::TestWithParam<BadInputCase>
{
};

TEST_P(AnalyzeCliInput, RefusesWithAClearMessage)
{
    TempDir dir;
    MotionClipSpec spec;
    spec.frame_count = 30;
    const fs::path clip = motion_clip(spec);
    write_file(dir / "broken.json", "{\"motion\": ");
    write_json(dir / "unknown.json", {{"sharpness", {{"enabled", true}}}});
    write_json(dir / "negative.json", {{"motion", {{"enabled", true}, {"threshold", -5}}}});
    write_json(dir / "negative_property.json",
               {{"motion", {{"enabled", true}, {"properties", {{"threshold", -1}}}}}});
    write_json(dir / "confidence.json", {{"rfdetr", {{"enabled", true}, {"threshold", 2000}}}});
    write_json(dir / "share.json",
               {{"motion", {{"enabled", true}, {"properties", {{"threshold_share", 1.5}}}}}});
    random_bytes_file(dir.path(), "noise.mp4", 32 * 1024, 3);
    // Nested far beyond any real settings, inside a value and as the whole file.
    write_file(dir / "deep.json", "{\"motion\": {\"properties\": {\"x\": " +
                                      std::string(60000, '[') + std::string(60000, ']') + "}}}");
    write_file(dir / "deep_aoi.json", std::string(60000, '[') + std::string(60000, ']'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string args = GetParam().args;
    for (const auto &[key, value] :
         {std::pair<std::string, std::string>{"{dir}", dir.str()}, {"{clip}", clip.string()}}) {
        for (auto at = args.find(key); at != std::string::npos; at = args.find(key))
            args.replace(at, key.size(), value);
    }
    std::string message = GetParam().message;
    if (const auto at = message.find("{dir}"); at != std::string::npos)
        message.replace(at, 5, dir.str());
    const CliRun r = run_cli(args, dir);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzeCliInput,
    ::testing::Values(
        BadInputCase{"no_video", "", 2, "no video given"},
        BadInputCase{"missing_video", "{dir}/gone.mp4", 2, "video not found: "},
        BadInputCase{"unknown_analytic", "{clip} --analytics motion,sharpness", 2,
                     "unknown analytic 'sharpness'"},
        BadInputCase{"unknown_in_config", "{clip} --config {dir}/unknown.json", 2,
                     "unknown analytic 'sharpness'"},
        BadInputCase{"bad_config", "{clip} --config {dir}/broken.json", 2, "is not valid JSON"},
        BadInputCase{"unknown_option", "{clip} --fast", 2, "unknown option --fast"},
        BadInputCase{"negative_threshold", "{clip} --config {dir}/negative.json", 2,
                     "bad settings for 'motion' in {dir}/negative.json: threshold -5 is negative"},
        BadInputCase{"negative_threshold_property", "{clip} --config {dir}/negative_property.json",
                     2, "threshold -1 is negative"},
        BadInputCase{"confidence_out_of_range", "{clip} --config {dir}/confidence.json", 2,
                     "confidence threshold 2000 is outside 1-100"},
        BadInputCase{"share_out_of_range", "{clip} --config {dir}/share.json", 2,
                     "threshold_share must lie in (0, 1]"},
        BadInputCase{"deep_config", "{clip} --config {dir}/deep.json", 2, "nesting deeper"},
        BadInputCase{"deep_areas", "{clip} --aoi {dir}/deep_aoi.json", 2, "nesting deeper"},
        BadInputCase{"config_is_a_fifo", "{clip} --config {dir}/fifo", 2, "not a regular file"},
        BadInputCase{"out_is_a_folder", "{clip} --out {dir}", 2, "--out names a folder"},
        BadInputCase{"out_is_a_fifo", "{clip} --out {dir}/fifo", 2, "is a FIFO"},
        BadInputCase{"unreadable_video", "{dir}/noise.mp4", 1, "Cannot open video: "}),
    [](const auto &info) { return info.param.name; });

// Runs the controller the window uses over the same video with the same settings.
std::vector<Event> controller_run(const VideoFile &video, const AnalyticsConfigMap &analytics,
                                  Project *project = nullptr)
{
    AnalysisController controller;
    controller.set_project(project);
    QSignalSpy completed(&controller, &AnalysisController::analysis_completed);
    EXPECT_TRUE(controller.start_analysis(video, analytics));
    QElapsedTimer clock;
    clock.start();
    while (completed.count() == 0 && clock.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    if (completed.count() == 0)
        return {};
    return completed.at(0).at(0).value<std::vector<Event>>();
}

// vtest.avi, people walking; empty when it is not at hand.
fs::path people_footage()
{
    const fs::path footage = media_dir().empty() ? fs::path() : media_dir() / "vtest.avi";
    std::error_code ec;
    return !footage.empty() && fs::exists(footage, ec) ? footage : fs::path();
}

TEST(AnalyzeCli, FindsPeopleInRealFootageAndAgreesWithTheController)
{
    const fs::path footage = people_footage();
    const std::string model = detector_model_dir();
    if (footage.empty() || model.empty())
        GTEST_SKIP() << "vtest.avi (../shared/media or the media fixture) or the object "
                        "detector's network is not available";
    prepend_library_search_dir(VT_VTSTREAM_DIR);
    TriggerAdapter::set_detector_model_dir(model);

    TempDir dir;
    const Json config = {
        {"motion", {{"enabled", true}, {"threshold", 400}}},
        {"rfdetr",
         {{"enabled", true},
          {"threshold", 40},
          // Every other second keeps the two runs short on a small machine.
          {"properties", {{"classes", {"person"}}, {"threshold", 40}, {"sample_fps", 0.5}}}}}};
    write_json(dir / "config.json", config);
    const CliRun r =
        run_cli(shell_quote(footage.string()) + " --analytics motion,rfdetr --config " +
                    shell_quote((dir / "config.json").string()),
                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json result = Json::parse(r.out);
    EXPECT_EQ(result["detector_model_sha256"].get<std::string>().size(), 64u);
    // The result says what the network is.
    EXPECT_EQ(result["detector_model"].get<std::string>().rfind("CenterNet with a MobileNetV3", 0),
              0u);
    std::vector<std::pair<std::int64_t, std::string>> cli_events;
    int people = 0;
    for (const auto &e : result["events"]) {
        cli_events.emplace_back(e["frame"].get<std::int64_t>(), e["type"].get<std::string>());
        if (e["type"] == "rfdetr")
            for (const auto &item : e["metadata"]["items"])
                people += item["class_name"] == "person";
    }
    EXPECT_GE(people, 3) << result["events"].dump();

    AnalyticsConfigMap analytics;
    for (auto it = config.begin(); it != config.end(); ++it)
        analytics.emplace_back(it.key(), AnalyticConfig::from_dict(it.value()));
    Project project;
    auto video = std::make_shared<VideoFile>(video_for(footage));
    project.add_video(video);
    const std::vector<Event> events = controller_run(*video, analytics, &project);
    std::vector<std::pair<std::int64_t, std::string>> controller_events;
    for (const auto &e : events)
        controller_events.emplace_back(e.frame, e.type);
    EXPECT_EQ(cli_events, controller_events);

    // The people walking are tracks; the result carries them, and the window makes the same.
    ASSERT_TRUE(result["tracks"].is_object());
    const VideoTracks cli = VideoTracks::from_json(result["tracks"]);
    ASSERT_EQ(project.tracks.count(video->id), 1u);
    const VideoTracks &window = *project.tracks.at(video->id);
    EXPECT_TRUE(cli.detector_ran);
    const auto tracked_people =
        std::count_if(cli.tracks.begin(), cli.tracks.end(),
                      [](const Track &t) { return t.class_name == "person"; });
    EXPECT_GE(tracked_people, 3);
    ASSERT_EQ(cli.tracks.size(), window.tracks.size());
    for (std::size_t i = 0; i < cli.tracks.size(); ++i) {
        EXPECT_EQ(cli.tracks[i].first_frame(), window.tracks[i].first_frame());
        EXPECT_EQ(cli.tracks[i].last_frame(), window.tracks[i].last_frame());
        EXPECT_EQ(cli.tracks[i].points.size(), window.tracks[i].points.size());
        EXPECT_EQ(cli.tracks[i].upper_colour, window.tracks[i].upper_colour);
    }
    EXPECT_EQ(cli.firing, window.firing);
    ASSERT_EQ(cli.incidents.size(), window.incidents.size());
    EXPECT_FALSE(cli.incidents.empty());
}

// The first ten seconds of vtest.avi (pictures 0 to 100), counted by hand: seven people are
// seen in them (three who meet at the sign, a couple coming in from the right, one more behind
// them, one far off on the top path). The detector five times a second over the whole picture
// makes a track of each: one more or fewer is a tracker that splits or merges people.
TEST(AnalyzeCli, TracksTheSevenPeopleOfTheFirstTenSecondsOfRealFootage)
{
    const fs::path footage = people_footage();
    const std::string model = detector_model_dir();
    if (footage.empty() || model.empty())
        GTEST_SKIP() << "vtest.avi (../shared/media or the media fixture) or the object "
                        "detector's network is not available";

    TempDir dir;
    // Its first 101 pictures, the packets copied as they are (the pictures are the footage's own).
    const fs::path cut = dir / "vtest-first-10s.avi";
    ASSERT_EQ(run_command("ffmpeg -hide_banner -nostdin -loglevel error -y -i " +
                          shell_quote(footage.string()) + " -c copy -frames:v 101 " +
                          shell_quote(cut.string())),
              0);
    write_json(dir / "config.json", {{"motion", {{"enabled", true}, {"threshold", 400}}},
                                     {"rfdetr",
                                      {{"enabled", true},
                                       {"threshold", 40},
                                       {"properties", {{"threshold", 40}, {"sample_fps", 5}}}}}});
    const CliRun r = run_cli(shell_quote(cut.string()) + " --analytics motion,rfdetr --config " +
                                 shell_quote((dir / "config.json").string()),
                             dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoTracks made = VideoTracks::from_json(Json::parse(r.out)["tracks"]);
    ASSERT_TRUE(made.detector_ran);
    int people = 0;
    for (const Track &t : made.tracks) {
        std::printf("track %d (%s): pictures %lld to %lld, %zu sightings, %s\n", t.number,
                    t.class_name.c_str(), static_cast<long long>(t.first_frame()),
                    static_cast<long long>(t.last_frame()), t.points.size(), t.direction.c_str());
        people += t.class_name == "person";
        // Each sighting on a picture the detector looked at (every other picture at 5 a second).
        for (const TrackPoint &p : t.points)
            EXPECT_EQ(p.frame % 2, 0) << t.label();
    }
    constexpr int COUNTED_BY_HAND = 7;
    EXPECT_GE(people, COUNTED_BY_HAND - 1);
    EXPECT_LE(people, COUNTED_BY_HAND + 1);
}

} // namespace
