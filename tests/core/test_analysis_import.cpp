// Result files of the headless analyzer brought into a case: matched to a case video by content,
// refused with the files named when they do not belong, stored as a run of that video would be.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/analysis_import.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Enough of a JPEG for the import: its signature, then anything.
const std::string JPEG_1 = "\xFF\xD8\xFF\xE0-picture-1";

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
    ASSERT_TRUE(candidates[1].recorded);
    EXPECT_EQ(candidates[1].recorded->sha256, prints[1].sha256);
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

TEST_F(AnalysisImportTest, RefusesWhatDoesNotBelong)
{
    FileFingerprint foreign = prints[0];
    foreign.sha256 = std::string(64, 'a');
    Json bad_event = result_for(prints[0], "door.mp4");
    bad_event["events"][0]["frame"] = "twelve";
    Json no_print = result_for(prints[0], "door.mp4");
    no_print["video"].erase("sha256");
    struct Case
    {
        const char *what;
        std::string text;
        std::vector<std::string> named; // what the message must name
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"format\": ", {"r.json", "not valid JSON"}},
        {"another kind of file", Json{{"format", "other"}}.dump(), {"r.json"}},
        {"cancelled run", result_for(prints[0], "door.mp4", "cancelled").dump(),
         {"r.json", "cancelled", "door.mp4"}},
        {"same name, other content", result_for(foreign, "door.mp4").dump(),
         {"r.json", "door.mp4", "different file"}},
        {"nothing matches", result_for(foreign, "gate.mp4").dump(),
         {"r.json", "gate.mp4", "No video of this case"}},
        {"damaged event", bad_event.dump(), {"r.json", "frame"}},
        {"no fingerprint", no_print.dump(), {"r.json", "fingerprint"}},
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
    const AnalysisImportRead read = read_analysis_result(path, candidates, thumbs(), stop.get_token());
    EXPECT_TRUE(read.cancelled);
    EXPECT_FALSE(read.import);
}

} // namespace
} // namespace casemire
