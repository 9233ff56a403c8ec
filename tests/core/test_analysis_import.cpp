// Result files of the headless analyzer brought into a case: matched to a case video by content,
// refused with the files named when they do not belong, stored as a run of that video would be.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>

#include "core/analysis_import.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A small real JPEG: the import takes only what decodes as a picture.
std::string jpeg_picture(int shade)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(shade, 80, 160)), bytes);
    return std::string(bytes.begin(), bytes.end());
}

const std::string JPEG_1 = jpeg_picture(40);

// Replaces the content of `file` and gives it back its modification time, to the nanosecond.
void replace_keeping_time(const fs::path &file, const std::string &content)
{
    struct stat st
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    test::write_file(file, content);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class AnalysisImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two videos of the same size and other bytes, one hashed into the "log", one not.
        std::uint32_t seed = 1;
        for (const char *name : {"door.mp4", "yard.mp4"}) {
            const fs::path file = test::random_bytes_file(dir.path(), name, 200000, seed++);
            const FingerprintResult print = fingerprint_file(file.string());
            ASSERT_TRUE(print.ok());
            prints.push_back(print.fingerprint);
        }
        candidates = {{"id-door", prints[0].path, prints[0]}, {"id-yard", prints[1].path, {}}};
        fs::create_directories(dir / "results" / "door-thumbnails");
        test::write_file(dir / "results" / "door-thumbnails" / "event_e1_12.jpg", JPEG_1);
    }

    // A result as vtcasemire-analyze writes it, for the video with the given fingerprint.
    Json result_for(const FileFingerprint &print, const std::string &name,
                    const std::string &outcome = "completed")
    {
        Json e1 = {{"id", "e1"},
                   {"video_id", "remote-id"},
                   {"frame", 12},
                   {"timestamp", 0.48},
                   {"type", "motion"},
                   {"confidence", 0.9},
                   {"thumbnail", "/cluster/scratch/door-thumbnails/event_e1_12.jpg"},
                   {"metadata", Json::object()}};
        Json e2 = e1;
        e2["id"] = "e2";
        e2["frame"] = 40;
        e2["thumbnail"] = "/cluster/scratch/door-thumbnails/missing.jpg";
        return {{"format", "vtcasemire-analysis-result"},
                {"version", 1},
                {"video",
                 {{"path", "/cluster/evidence/" + name},
                  {"name", name},
                  {"size", print.size},
                  {"sha256", print.sha256}}},
                {"analytics", Json::array({"motion"})},
                {"parameters", {{"motion", {{"threshold", 500}}}}},
                {"frame_range", Json::array({0, 99})},
                {"frames_read", 100},
                {"outcome", outcome},
                {"app_version", "1.0.0"},
                {"events", Json::array({e1, e2})}};
    }

    std::string write_result(const Json &result, const std::string &file = "door.json")
    {
        const fs::path path = dir / "results" / file;
        test::write_file(path, result.dump(2));
        return path.string();
    }

    std::string thumbs() const { return (dir / "case" / "thumbnails").string(); }

    TempDir dir;
    std::vector<FileFingerprint> prints;
    std::vector<ImportCandidate> candidates;
};

TEST_F(AnalysisImportTest, MatchesByContentAndStoresLikeARun)
{
    const std::string path = write_result(result_for(prints[0], "door.mp4"));
    const AnalysisImportRead read = read_analysis_result(path, candidates, thumbs());
    ASSERT_TRUE(read.import) << read.error;
    const AnalysisImport &import = *read.import;
    EXPECT_EQ(import.video_id, "id-door");
    ASSERT_EQ(import.events.size(), 2u);
    for (const Event &e : import.events)
        EXPECT_EQ(e.video_id, "id-door");
    // The thumbnail travelled beside the result and is now the case's own; a missing one is none.
    ASSERT_EQ(import.copied_thumbnails.size(), 1u);
    EXPECT_EQ(fs::path(import.events[0].thumbnail).parent_path(), fs::path(thumbs()));
    EXPECT_EQ(test::read_file(import.events[0].thumbnail), JPEG_1);
    EXPECT_TRUE(import.events[1].thumbnail.empty());
    EXPECT_EQ(import.result_sha256, sha256_hex(test::read_file(path)));

    // Stored over an earlier run of the same video; the other video's events stay.
    Project project;
    project.file_path = (dir / "case" / "Case.vtvproj").string();
    for (const char *id : {"id-door", "id-yard"}) {
        auto video = std::make_shared<VideoFile>();
        video->id = id;
        project.videos.push_back(video);
    }
    auto old_event = std::make_shared<Event>();
    old_event->video_id = "id-door";
    auto other = std::make_shared<Event>();
    other->video_id = "id-yard";
    project.events = {old_event, other};
    EXPECT_EQ(store_analysis_import(project, import), 2);
    EXPECT_TRUE(project.get_video("id-door")->analyzed);
    EXPECT_TRUE(project.is_modified);
    ASSERT_EQ(project.events.size(), 3u);
    EXPECT_EQ(project.events[0], other);

    const Json record = analysis_import_record(import, 2);
    EXPECT_EQ(record["sha256"], prints[0].sha256);
    EXPECT_EQ(record["result_sha256"], import.result_sha256);
    EXPECT_EQ(record["analysed_path"], "/cluster/evidence/door.mp4");
    EXPECT_EQ(record["events"], 2);
    EXPECT_TRUE(record["damaged"].is_null()); // a result written before damage was judged

    // A result of a damaged file keeps saying so in the case log.
    AnalysisImport damaged = import;
    damaged.result["frames_promised"] = 300;
    damaged.result["damaged"] = true;
    damaged.result["damage"] = "its pictures stop at 4.533 s of the 10.000 s its container "
                               "promises (136 pictures read of the 300 its container lists)";
    const Json damaged_record = analysis_import_record(damaged, 2);
    EXPECT_EQ(damaged_record["damaged"], true);
    EXPECT_EQ(damaged_record["frames_promised"], 300);
    EXPECT_EQ(damaged_record["damage"], damaged.result["damage"]);

    // Imported again (same event ids): the first import's thumbnail goes with its events, the
    // second's stays.
    const AnalysisImportRead again = read_analysis_result(path, candidates, thumbs());
    ASSERT_TRUE(again.import);
    store_analysis_import(project, *again.import);
    EXPECT_FALSE(fs::exists(import.events[0].thumbnail));
    EXPECT_TRUE(fs::exists(again.import->events[0].thumbnail));
    EXPECT_EQ(project.events.size(), 3u);
}

TEST_F(AnalysisImportTest, AThumbnailPathNamingAnotherFileBringsNothingIn)
{
    // A result names its thumbnails by path: one pointing at a file that is no picture (a
    // document of the user's, say) is not copied into the case.
    test::write_file(dir / "private.txt", "not for the case");
    Json result = result_for(prints[0], "door.mp4");
    result["events"][0]["thumbnail"] = (dir / "private.txt").string();
    const AnalysisImportRead read =
        read_analysis_result(write_result(result), candidates, thumbs());
    ASSERT_TRUE(read.import) << read.error;
    EXPECT_TRUE(read.import->copied_thumbnails.empty());
    EXPECT_TRUE(read.import->events[0].thumbnail.empty());
}

TEST_F(AnalysisImportTest, AVideoWithoutARecordedFingerprintIsHashed)
{
    const std::string path = write_result(result_for(prints[1], "yard.mp4"), "yard.json");
    const AnalysisImportRead read = read_analysis_result(path, candidates, std::nullopt);
    ASSERT_TRUE(read.import) << read.error;
    EXPECT_EQ(read.import->video_id, "id-yard");
    EXPECT_EQ(read.import->fingerprint.sha256, prints[1].sha256);
    EXPECT_TRUE(read.import->copied_thumbnails.empty());
    // Kept for the next result file of the same import, which then hashes nothing again.
    ASSERT_TRUE(candidates[1].hashed);
    EXPECT_EQ(candidates[1].hashed->sha256, prints[1].sha256);
}

TEST_F(AnalysisImportTest, AFileChangedSinceItWasHashedIsNotTakenOnItsRecord)
{
    // Same size, other bytes, after the log recorded its fingerprint.
    const std::string path = write_result(result_for(prints[0], "door.mp4"));
    std::string data = test::read_file(prints[0].path);
    data[100] = char(data[100] ^ 0x55);
    test::write_file(prints[0].path, data);
    const AnalysisImportRead read = read_analysis_result(path, candidates, thumbs());
    EXPECT_FALSE(read.import);
    EXPECT_NE(read.error.find("door.json"), std::string::npos) << read.error;
    EXPECT_NE(read.error.find("door.mp4"), std::string::npos) << read.error;
    EXPECT_FALSE(fs::exists(thumbs()) && !fs::is_empty(thumbs()));
}

// Footage replaced by other footage of the same size and time: the recorded fingerprint still
// "matches" by size and time, so only hashing tells them apart.
TEST_F(AnalysisImportTest, FootageReplacedWithTheSameSizeAndTimeIsToldByItsContent)
{
    const fs::path door = prints[0].path;
    const fs::path other = test::random_bytes_file(dir.path(), "other.mp4", 200000, 9);
    replace_keeping_time(door, test::read_file(other));
    ASSERT_EQ(stat_file(door.string()), prints[0].stat()); // the record cannot tell

    const AnalysisImportRead original =
        read_analysis_result(write_result(result_for(prints[0], "door.mp4")), candidates, thumbs());
    EXPECT_FALSE(original.import);
    EXPECT_NE(original.error.find("has changed"), std::string::npos) << original.error;

    FileFingerprint now = prints[0];
    now.sha256 = fingerprint_file(door.string()).fingerprint.sha256;
    const AnalysisImportRead current =
        read_analysis_result(write_result(result_for(now, "door.mp4")), candidates, thumbs());
    ASSERT_TRUE(current.import) << current.error;
    EXPECT_EQ(current.import->video_id, "id-door");
    EXPECT_EQ(current.import->fingerprint.sha256, now.sha256);
}

// Thumbnails come only from the result's own folder, by name, never through a link, and only
// when they are pictures; whatever path the result records.
TEST_F(AnalysisImportTest, ThumbnailsComeOnlyFromTheResultsOwnFolder)
{
    const fs::path results = dir / "results";
    const std::string secret = jpeg_picture(200); // a private picture elsewhere
    fs::create_directories(dir / "private");
    test::write_file(dir / "private" / "secret.jpg", secret);
    fs::create_symlink(dir / "private" / "secret.jpg", results / "door-thumbnails" / "linked.jpg");
    fs::create_symlink(dir / "private", results / "thumbnails");
    test::write_file(results / "fake.jpg", "\xFF\xD8\xFF\xE0 not a picture at all");
    test::write_file(results / "beside.jpg", jpeg_picture(90));

    struct Case
    {
        std::string recorded;
        std::string expected; // bytes copied, empty for none
    };
    const std::vector<Case> cases = {
        {(dir / "private" / "secret.jpg").string(), ""}, // absolute, elsewhere
        {"../private/secret.jpg", ""},                   // climbing out
        {"secret.jpg", ""},                              // only behind a linked folder
        {"linked.jpg", ""},                              // a link to a picture elsewhere
        {"fake.jpg", ""},                                // the signature alone
        {"/anywhere/beside.jpg", test::read_file(results / "beside.jpg")}, // by name, beside
        {"event_e1_12.jpg", JPEG_1}, // in "<result>-thumbnails"
    };
    Json result = result_for(prints[0], "door.mp4");
    Json events = Json::array();
    for (const Case &c : cases) {
        Json e = result["events"][0];
        e["thumbnail"] = c.recorded;
        events.push_back(e);
    }
    result["events"] = events;
    const AnalysisImportRead read =
        read_analysis_result(write_result(result), candidates, thumbs());
    ASSERT_TRUE(read.import) << read.error;
    ASSERT_EQ(read.import->events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Event &e = read.import->events[i];
        if (cases[i].expected.empty()) {
            EXPECT_TRUE(e.thumbnail.empty()) << cases[i].recorded;
            continue;
        }
        ASSERT_FALSE(e.thumbnail.empty()) << cases[i].recorded;
        EXPECT_EQ(fs::path(e.thumbnail).parent_path(), fs::path(thumbs()));
        EXPECT_EQ(test::read_file(e.thumbnail), cases[i].expected);
    }
    for (const auto &entry : fs::directory_iterator(thumbs()))
        EXPECT_NE(test::read_file(entry.path()), secret) << entry.path();
}

// Ids end up in file names: only the case's own form is kept; nothing lands outside the case.
TEST_F(AnalysisImportTest, EventIdsThatAreNotUuidsAreReplaced)
{
    Json result = result_for(prints[0], "door.mp4");
    Json base = result["events"][0];
    base["thumbnail"] = "event_e1_12.jpg";
    Json events = Json::array();
    const std::string kept = "0b7f3c2e-1d4a-4e8b-9c6f-2a5d7e9b1c3f";
    for (const std::string &id : {std::string("x/../../../outside/pwn"), std::string("a\0b", 3),
                                  std::string("a\0c", 3), kept, kept}) {
        Json e = base;
        e["id"] = id;
        events.push_back(e);
    }
    result["events"] = events;
    const AnalysisImportRead read =
        read_analysis_result(write_result(result), candidates, thumbs());
    ASSERT_TRUE(read.import) << read.error;
    std::set<std::string> ids;
    for (const Event &e : read.import->events) {
        EXPECT_EQ(e.id.size(), 36u);
        EXPECT_EQ(e.id.find_first_not_of("0123456789abcdef-"), std::string::npos) << e.id;
        ids.insert(e.id);
        EXPECT_EQ(fs::path(e.thumbnail).parent_path(), fs::path(thumbs()));
    }
    EXPECT_EQ(ids.size(), 5u);                  // every event its own id and its own thumbnail
    EXPECT_EQ(read.import->events[3].id, kept); // the case's own form stays
    EXPECT_EQ(read.import->copied_thumbnails.size(), 5u);
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

// Nesting that no analyzer writes is refused whole: nothing stored, nothing copied, no crash,
// and nothing reaches a case file or a case-log record that could no longer be read.
TEST_F(AnalysisImportTest, DeeplyNestedResultsAreRefusedWhole)
{
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    for (const auto &[where, depth] : {std::pair{"metadata", 100000}, std::pair{"metadata", 600},
                                       std::pair{"parameters", 600}, std::pair{"metadata", 70}}) {
        std::string text = dump_json(result_for(prints[0], "door.mp4"));
        const std::string key = std::string("\"") + where + "\": ";
        const auto at = text.find(key);
        ASSERT_NE(at, std::string::npos);
        const auto value_end = text.find_first_of(",\n", at + key.size());
        text.replace(at + key.size(), value_end - at - key.size(),
                     std::string(where) == "metadata" ? "{\"x\": " + nested(depth) + "}"
                                                      : nested(depth));
        test::write_file(dir / "results" / "deep.json", text);
        const AnalysisImportRead read =
            read_analysis_result((dir / "results" / "deep.json").string(), candidates, thumbs());
        EXPECT_FALSE(read.import) << where << " " << depth;
        EXPECT_NE(read.error.find("nesting deeper"), std::string::npos) << read.error;
        EXPECT_FALSE(fs::exists(thumbs()) && !fs::is_empty(thumbs()));
    }
}

TEST_F(AnalysisImportTest, IncidentsAndTracksComeInWithTheEventsUnderTheCasesVideo)
{
    VideoTracks remote;
    remote.video_id = "remote-id";
    remote.detector_ran = true;
    remote.source = {{"made_by", "analysis_run"}, {"frames_read", 100}};
    remote.firing = {{12, 0.48, 40, 1.6, 1.64, {"rfdetr"}, {"person"}}};
    Track walker;
    walker.id = "t1";
    walker.number = 1;
    walker.class_name = "person";
    walker.points = {{12, 0.48, {0.1f, 0.2f, 0.2f, 0.6f}, 0.7f},
                     {40, 1.6, {0.5f, 0.2f, 0.6f, 0.6f}, 0.6f}};
    remote.tracks = {walker};
    Incident incident;
    incident.id = "i1";
    incident.number = 1;
    incident.start_frame = 12;
    incident.end_frame = 40;
    incident.end_s = 1.64;
    remote.incidents = {incident};
    Json result = result_for(prints[0], "door.mp4");
    result["tracks"] = remote.to_json();
    const std::string path = write_result(result);
    const AnalysisImportRead read = read_analysis_result(path, candidates, thumbs());
    ASSERT_TRUE(read.import) << read.error;
    ASSERT_TRUE(read.import->tracks);
    EXPECT_EQ(read.import->tracks->video_id, "id-door");
    EXPECT_EQ(read.import->tracks->source["made_by"], "import");
    EXPECT_EQ(read.import->tracks->source["result_sha256"], read.import->result_sha256);
    EXPECT_EQ(read.import->tracks->source["run"]["frames_read"], 100);
    EXPECT_FALSE(read.import->result.contains("tracks"));

    Project project;
    auto video = std::make_shared<VideoFile>();
    video->id = "id-door";
    project.videos.push_back(video);
    store_analysis_import(project, *read.import);
    ASSERT_EQ(project.tracks.count("id-door"), 1u);
    EXPECT_EQ(project.tracks.at("id-door")->tracks.at(0).points.size(), 2u);
    const Json record = analysis_import_record(*read.import, 2);
    EXPECT_EQ(record["tracks"], 1);
    EXPECT_EQ(record["incidents"], 1);

    // A result made before results carried them replaces them with none.
    const AnalysisImportRead older =
        read_analysis_result(write_result(result_for(prints[0], "door.mp4")), candidates, thumbs());
    ASSERT_TRUE(older.import);
    EXPECT_FALSE(older.import->tracks);
    store_analysis_import(project, *older.import);
    EXPECT_EQ(project.tracks.count("id-door"), 0u);
}

TEST_F(AnalysisImportTest, RefusesWhatDoesNotBelong)
{
    FileFingerprint foreign = prints[0];
    foreign.sha256 = std::string(64, 'a');
    Json bad_event = result_for(prints[0], "door.mp4");
    bad_event["events"][0]["frame"] = "twelve";
    Json no_print = result_for(prints[0], "door.mp4");
    no_print["video"].erase("sha256");
    Json bad_tracks = result_for(prints[0], "door.mp4");
    bad_tracks["tracks"] = {{"video_id", "remote-id"}, {"firing", "none"}};
    struct Case
    {
        const char *what;
        std::string text;
        std::vector<std::string> named; // what the message must name
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"format\": ", {"r.json", "not valid JSON"}},
        {"another kind of file", Json{{"format", "other"}}.dump(), {"r.json"}},
        {"cancelled run",
         result_for(prints[0], "door.mp4", "cancelled").dump(),
         {"r.json", "cancelled", "door.mp4"}},
        {"same name, other content",
         result_for(foreign, "door.mp4").dump(),
         {"r.json", "door.mp4", "different file"}},
        {"nothing matches",
         result_for(foreign, "gate.mp4").dump(),
         {"r.json", "gate.mp4", "No video of this case"}},
        {"damaged event", bad_event.dump(), {"r.json", "frame"}},
        {"no fingerprint", no_print.dump(), {"r.json", "fingerprint"}},
        {"damaged tracks", bad_tracks.dump(), {"r.json", "incidents and tracks", "firing"}},
    };
    for (const Case &c : cases) {
        test::write_file(dir / "results" / "r.json", c.text);
        const AnalysisImportRead read =
            read_analysis_result((dir / "results" / "r.json").string(), candidates, thumbs());
        EXPECT_FALSE(read.import) << c.what;
        for (const auto &name : c.named)
            EXPECT_NE(read.error.find(name), std::string::npos) << c.what << ": " << read.error;
    }
    EXPECT_NE(read_analysis_result((dir / "none.json").string(), candidates, thumbs()).error, "");
}

TEST_F(AnalysisImportTest, CancelledWhileHashingImportsNothing)
{
    const std::string path = write_result(result_for(prints[1], "yard.mp4"), "yard.json");
    std::stop_source stop;
    stop.request_stop();
    const AnalysisImportRead read =
        read_analysis_result(path, candidates, thumbs(), stop.get_token());
    EXPECT_TRUE(read.cancelled);
    EXPECT_FALSE(read.import);
}

} // namespace
} // namespace casemire
