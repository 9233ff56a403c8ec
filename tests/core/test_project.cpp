/*
 * Checks a case project in memory, in its file and on the way between them. The model tests cover
 * how videos, events and views stay in step when one is assigned or removed, and which files a
 * removal may delete. The file tests save and load in temporary folders, using real links, FIFOs,
 * permissions and a file-size limit to bring about failures. A failed save returns false and a
 * failed load returns null, both after printing an error line, which is why stdout is captured. A
 * successful save or load sets file_path, and a later save without a target relies on it.
 */
#include <chrono>
#include <csignal>
#include <regex>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "core/project.h"
#include "support/python_json.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// The file at path need not exist. No id is set here; the tests read it from the video after
// add_video.
VideoPtr make_video(const std::string &path, const std::string &name = "clip.mp4")
{
    auto v = std::make_shared<VideoFile>();
    v->path = path;
    v->name = name;
    return v;
}

EventPtr make_event(const std::string &video_id, std::int64_t frame, const std::string &thumb = {})
{
    auto e = std::make_shared<Event>();
    e->video_id = video_id;
    e->frame = frame;
    e->timestamp = frame / 30.0;
    e->type = "motion";
    e->thumbnail = thumb;
    return e;
}

// Returns what follows the file's own name, such as ".bak1". The order is that of text, so
// ".bak10" comes before ".bak2", and names like ".bak3.old" are included.
std::vector<std::string> backups_of(const fs::path &file)
{
    std::vector<std::string> out;
    for (auto &e : fs::directory_iterator(file.parent_path())) {
        const std::string n = e.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        if (n.rfind(file.filename().string() + ".bak", 0) == 0)
            out.push_back(n.substr(file.filename().string().size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(Identity, UuidAndTimestampForms)
{
    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with 8, 9, a or b.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(new_uuid(), uuid));
    EXPECT_NE(new_uuid(), new_uuid());
    // The fraction is either six digits or absent, which is how Python's isoformat writes a time
    // whose microseconds are zero.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z$)");
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(std::regex_match(utc_now_iso(), stamp));
}

TEST(ProjectFile, BytesEqualPythonAndRoundTripEveryField)
{
    test::TempDir dir;
    Project p;
    // The name holds UTF-8 sequences of three and four bytes and the notes below one of two bytes,
    // so the comparison with Python covers each length beyond ASCII.
    p.name = "Fall 2025 \xe2\x80\x94 \xe6\xa1\x88\xe4\xbb\xb6 \xf0\x9f\x9a\x93";
    p.description = "line one\nline \"two\"";
    p.settings["nvr_connection"] = {{"server_url", "https://10.0.0.5:7001"},
                                    {"username", "analyst"},
                                    {"verify_ssl", true},
                                    {"nvr_type", nullptr}};
    auto v = make_video((dir / "videos" / "cam 1.mp4").string(), "cam 1.mp4");
    v->duration = 12.5;
    // A value that needs all of its digits to read back as the same double; the text check below
    // expects just these digits.
    v->fps = 29.97002997002997;
    v->total_frames = 375;
    v->resolution = {1920, 1080};
    Polygon poly;
    // 1e-05 here and 1e16 below are sizes at which Python's float text changes to exponent form,
    // so the writer must change over at the same points.
    poly.points = {{0.1, 0.2}, {1e-05, 1.0}, {0.0, 0.5}};
    v->polygons.push_back(poly);
    auto &cfg = analytic_entry(v->analytics_config, "motion");
    cfg.enabled = true;
    cfg.properties["history"] = 500;
    cfg.properties["learning_rate"] = 1e16;
    // Called only for its effect on the configuration. The reference held in cfg is not used after
    // this call.
    analytic_entry(v->analytics_config, "rfdetr");
    p.add_video(v);
    // This thumbnail lies outside the case folder, so its path is the same in the file and in the
    // dictionary.
    auto e = make_event(v->id, 42, "/tmp/thumb.jpg");
    e->confidence = 0.875;
    e->notes = "Suspect \xc3\xa9";
    e->metadata = {{"type", "detections"},
                   {"scale", {640, 360}},
                   {"items", Json::array({{{"xyxy", {1.5, 2.0, 30.25, 40.0}},
                                           {"class_id", 0},
                                           {"class_name", "person"},
                                           {"confidence", 0.9}}})}};
    p.add_event(e);
    p.add_event(make_event(v->id, 43));
    auto view = std::make_shared<View>();
    view->name = "Lobby";
    view->camera_source = {{"id", "cam-1"}, {"nvr_type", "nx_witness"}};
    view->video_ids = {v->id};
    p.add_view(view);
    p.add_view(std::make_shared<View>()); // empty lists and maps

    const fs::path file = dir / "case.vtvproj";
    ASSERT_TRUE(p.save(file.string()));
    EXPECT_FALSE(p.is_modified);
    const std::string text = test::read_file(file);
    // The file is compared with Python's own dump of it, which covers spacing, escapes, number
    // forms and key order in one step.
    EXPECT_EQ(text, test::python_redump(file));
    EXPECT_NE(text.find("\"path\": \"videos/cam 1.mp4\""), std::string::npos);
    EXPECT_NE(text.find("\"fps\": 29.97002997002997"), std::string::npos);
    EXPECT_NE(text.find("\"duration\": 12.5"), std::string::npos);
    // The case file does not say where it lies; load takes that from the path it was given.
    EXPECT_EQ(text.find("file_path"), std::string::npos);
    // The streamed file form is exactly the dictionary form, video paths aside.
    Json dict = p.to_dict();
    // The dictionary keeps the absolute path while the file holds one relative to the case folder,
    // so this field is changed before the two are compared.
    dict["videos"][0]["path"] = "videos/cam 1.mp4";
    EXPECT_EQ(text, dump_json(dict));
    EXPECT_EQ(text.find("is_modified"), std::string::npos);

    auto back = Project::load(file.string());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->is_modified);
    EXPECT_EQ(back->file_path, file.string());
    // This holds only if load turns the relative video path back into the absolute one.
    EXPECT_EQ(back->to_dict(), p.to_dict());
    // Saving the loaded project again writes the same bytes apart from the modification time.
    ASSERT_TRUE(back->save());
    // A save stamps a new time, so that field is taken out of both texts before they are compared.
    auto strip_modified = [](std::string s) {
        return std::regex_replace(s, std::regex("\"modified\": \"[^\"]*\""), "");
    };
    EXPECT_EQ(strip_modified(test::read_file(file)), strip_modified(text));
}

TEST(ProjectFile, MovedCaseFolderFindsItsVideosAndOutsideVideosStayAbsolute)
{
    test::TempDir dir;
    const fs::path original = dir / "case";
    fs::create_directories(original / "videos");
    test::write_file(original / "videos" / "a.mp4", "x");
    // Neither this folder nor its file is created: a path outside the case is kept as text,
    // whether or not anything is there.
    const std::string outside = (dir / "elsewhere" / "b.mp4").string();
    Project p;
    p.add_video(make_video((original / "videos" / "a.mp4").string()));
    p.add_video(make_video(outside));
    // An empty path has to stay empty. Joined to the case folder, it would come back as the folder
    // itself.
    p.add_video(make_video(""));
    // Event thumbnails follow the same rule as videos.
    fs::create_directories(original / "thumbnails");
    test::write_file(original / "thumbnails" / "e1.jpg", "x");
    const std::string outside_thumb = (dir / "elsewhere" / "e2.jpg").string();
    p.add_event(make_event(p.videos[0]->id, 5, (original / "thumbnails" / "e1.jpg").string()));
    p.add_event(make_event(p.videos[0]->id, 6, outside_thumb));
    ASSERT_TRUE(p.save((original / "case.vtvproj").string()));
    const std::string text = test::read_file(original / "case.vtvproj");
    EXPECT_NE(text.find("\"thumbnail\": \"thumbnails/e1.jpg\""), std::string::npos);
    EXPECT_NE(text.find("\"path\": \"videos/a.mp4\""), std::string::npos);
    EXPECT_NE(text.find("\"path\": \"" + outside + "\""), std::string::npos);
    EXPECT_NE(text.find("\"path\": \"\""), std::string::npos);

    const fs::path moved = dir / "archive" / "2025" / "case-moved";
    fs::create_directories(moved.parent_path());
    // The whole folder moves, so the absolute paths of the first save no longer lead to the files.
    fs::rename(original, moved);
    auto back = Project::load((moved / "case.vtvproj").string());
    ASSERT_TRUE(back);
    // Relative paths are resolved against the folder the case file was opened from, not the one it
    // was saved in.
    EXPECT_EQ(back->videos[0]->path, (moved / "videos" / "a.mp4").string());
    EXPECT_TRUE(fs::exists(back->videos[0]->path));
    EXPECT_EQ(back->videos[1]->path, outside);
    EXPECT_EQ(back->videos[2]->path, "");
    EXPECT_EQ(back->events[0]->thumbnail, (moved / "thumbnails" / "e1.jpg").string());
    EXPECT_TRUE(fs::exists(back->events[0]->thumbnail));
    EXPECT_EQ(back->events[1]->thumbnail, outside_thumb);
}

TEST(ProjectPaths, SerialiseAndResolve)
{
    EXPECT_EQ(Project::_serialize_video_path("/cases/c1/v/a.mp4", "/cases/c1"), "v/a.mp4");
    // Dots are resolved and a slash at the end of the folder is ignored before the two are
    // compared: /cases/c1/./v/../a.mp4 becomes /cases/c1/a.mp4, and so a.mp4.
    EXPECT_EQ(Project::_serialize_video_path("/cases/c1/./v/../a.mp4", "/cases/c1/"), "a.mp4");
    // /cases/c10 begins with the characters of /cases/c1 without lying inside it, so the
    // comparison must go by whole path components.
    EXPECT_EQ(Project::_serialize_video_path("/cases/c10/a.mp4", "/cases/c1"), "/cases/c10/a.mp4");
    EXPECT_EQ(Project::_serialize_video_path("/cases/other/a.mp4", "/cases/c1"),
              "/cases/other/a.mp4");
    EXPECT_EQ(Project::_serialize_video_path("", "/cases/c1"), "");
    // The second argument is the case file here, whereas _serialize_video_path takes the folder.
    EXPECT_EQ(Project::_resolve_video_path("v/a.mp4", "/cases/c1/case.vtvproj"),
              "/cases/c1/v/a.mp4");
    EXPECT_EQ(Project::_resolve_video_path("/x//y/../z.mp4", "/cases/c1/case.vtvproj"), "/x/z.mp4");
    // A relative path may climb out of the case folder when it is read, though saving writes
    // outside paths in absolute form.
    EXPECT_EQ(Project::_resolve_video_path("../shared/z.mp4", "/cases/c1/case.vtvproj"),
              "/cases/shared/z.mp4");
}

TEST(ProjectBackups, SixSavesWithLimitFiveKeepFiveNewestFirst)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    Project p;
    // The first save finds no file to back up, so seven saves make six backups. With a limit of
    // five the one holding state 0 drops out, leaving state 5 in .bak1 down to state 1 in .bak5.
    for (int i = 0; i < 7; ++i) {
        p.description = "state " + std::to_string(i);
        ASSERT_TRUE(p.save(file.string(), true, 5));
    }
    EXPECT_EQ(backups_of(file),
              (std::vector<std::string>{".bak1", ".bak2", ".bak3", ".bak4", ".bak5"}));
    EXPECT_NE(test::read_file(dir / "case.vtvproj.bak1").find("state 5"), std::string::npos);
    EXPECT_NE(test::read_file(dir / "case.vtvproj.bak5").find("state 1"), std::string::npos);
    EXPECT_NE(test::read_file(file).find("state 6"), std::string::npos);
}

// present lists the backup numbers that exist before a save with this limit, and after the
// suffixes expected once it is done.
struct RotationCase
{
    int limit;
    std::vector<int> present;
    std::vector<std::string> after;
};

class BackupRotation : public ::testing::TestWithParam<RotationCase>
{
};

TEST_P(BackupRotation, EndsWithExpectedNumbers)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    // The save needs an existing case file to back up; its "{}" must turn up in .bak1.
    test::write_file(file, "{}");
    // Each backup's content names its old number, so a file that moved can be told from one
    // written anew.
    for (int n : GetParam().present)
        test::write_file(dir / ("case.vtvproj.bak" + std::to_string(n)),
                         "state -" + std::to_string(n));
    // These two names start like backups but do not end in a plain number, so the rotation has to
    // leave them alone.
    test::write_file(dir / "case.vtvproj.bak3.old", "keep");
    test::write_file(dir / "case.vtvproj.bakx", "keep");
    Project p;
    ASSERT_TRUE(p.save(file.string(), true, GetParam().limit));
    auto expected = GetParam().after;
    expected.push_back(".bak3.old");
    expected.push_back(".bakx");
    // backups_of returns its list sorted as text, so the expected one is sorted again after the
    // two additions.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(backups_of(file), expected);
    EXPECT_EQ(test::read_file(dir / "case.vtvproj.bak1"), "{}");
    EXPECT_EQ(test::read_file(dir / "case.vtvproj.bak3.old"), "keep");
    const auto &present = GetParam().present;
    // Where .bak1 existed and the limit leaves room for a second backup, its content must have
    // moved up by one and not been overwritten.
    if (GetParam().limit >= 2 && std::find(present.begin(), present.end(), 1) != present.end()) {
        EXPECT_EQ(test::read_file(dir / "case.vtvproj.bak2"), "state -1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupRotation,
    ::testing::Values(RotationCase{12,
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                   {".bak1", ".bak10", ".bak11", ".bak12", ".bak2", ".bak3",
                                    ".bak4", ".bak5", ".bak6", ".bak7", ".bak8", ".bak9"}},
                      RotationCase{
                          5, {1, 2, 3, 4, 5}, {".bak1", ".bak2", ".bak3", ".bak4", ".bak5"}},
                      RotationCase{5, {}, {".bak1"}}, RotationCase{1, {1, 2}, {".bak1"}},
                      RotationCase{0, {1}, {".bak1"}},
                      RotationCase{3, {2, 7}, {".bak1", ".bak3"}}));

TEST(ProjectSave, FailureMidWriteKeepsOldFileAndModifiedFlag)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    Project p;
    p.description = "first";
    ASSERT_TRUE(p.save(file.string()));
    const std::string before = test::read_file(file);

    // A file-size limit makes the write fail part-way, as a full disk would (root included).
    p.description = std::string(100000, 'x');
    // Set by hand, since the save before cleared it; the check below needs a set flag to see that
    // the failed save leaves it.
    p.is_modified = true;
    const std::string old_modified = p.modified;
    struct rlimit old_limit
    {
    };
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the save can handle.
    auto *old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again without privileges. 4096
    // bytes let the write of the 100,000-character description begin but not finish.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // Results are kept in variables and checked after the limit is restored, because the limit
    // holds for the whole process, including whatever the test program itself writes to a file.
    bool saved;
    std::string printed;
    {
        test::CaptureStdout out;
        saved = p.save();
        printed = out.text();
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(saved);
    // rfind with position 0 asks whether the output starts with this text; the reason that follows
    // it is left open.
    EXPECT_EQ(printed.rfind("Error saving project: ", 0), 0u) << printed;
    EXPECT_TRUE(p.is_modified);
    EXPECT_NE(p.modified, ""); // the attempt still stamps the time
    // The save must write elsewhere and replace the case file only once complete, or the old
    // content would be lost by now.
    EXPECT_EQ(test::read_file(file), before);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// The rename of a save would replace a read-only file without a word; it is refused, and the file
// keeps its content (root included, who passes every permission check).
TEST(ProjectSave, ReadOnlyCaseFileIsRefused)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    Project p;
    p.description = "first";
    ASSERT_TRUE(p.save(file.string()));
    const std::string before = test::read_file(file);
    // Renaming over a file needs write permission on its folder, not on the file, so taking the
    // write bits away does not by itself stop a save; the code has to look at them.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    p.description = "second";
    p.is_modified = true;
    test::CaptureStdout out;
    EXPECT_FALSE(p.save());
    EXPECT_EQ(out.text().rfind("Error saving project: ", 0), 0u) << out.text();
    EXPECT_NE(out.text().find("Permission denied"), std::string::npos) << out.text();
    EXPECT_TRUE(p.is_modified);
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// A save never replaces what is not a regular file: a FIFO, a folder, a link to either.
TEST(ProjectSave, TargetThatIsNotARegularFileIsRefused)
{
    test::TempDir dir;
    const fs::path fifo = dir / "fifo.vtvproj";
    // Opening a FIFO for writing waits for a reader, so the kind of file has to be checked before
    // it is opened, or the test would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path folder = dir / "folder.vtvproj";
    fs::create_directory(folder);
    const fs::path link = dir / "link.vtvproj";
    // The link leads to the FIFO, so the check must follow links to see what would really be
    // replaced.
    fs::create_symlink(fifo, link);
    for (const fs::path &target : {fifo, folder, link}) {
        Project p;
        test::CaptureStdout out;
        EXPECT_FALSE(p.save(target.string())) << target;
        EXPECT_NE(out.text().find("not a regular file"), std::string::npos) << out.text();
        // write_file_atomically returns an error text, empty on success. It must refuse these
        // targets when called directly as well, not only through Project::save.
        EXPECT_FALSE(write_file_atomically(target.string(), "x").empty());
    }
    struct stat st
    {
    };
    // The save may have replaced the target before reporting failure, so each one is checked to be
    // still of its own kind.
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_symlink(link));
    // Nothing else was left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

// A case opened through a symbolic link is saved into the file the link points at; the link
// stays a link, and its backups are made of the real content.
TEST(ProjectSave, SavesThroughALinkToItsTarget)
{
    test::TempDir dir;
    const fs::path real = dir / "store" / "case.vtvproj";
    const fs::path link = dir / "desk" / "case.vtvproj";
    Project p;
    p.description = "first";
    // The test does not create the store folder, so the save has to make missing parent folders.
    ASSERT_TRUE(p.save(real.string()));
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);

    auto opened = Project::load(link.string());
    ASSERT_TRUE(opened);
    opened->description = "through the link";
    // Without a target the project is saved to the path it was loaded from, which here is the
    // link.
    ASSERT_TRUE(opened->save(std::nullopt, true, 3));
    // Renaming a temporary file onto the link's own path would put a regular file in place of the
    // link; the path has to be resolved first.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::canonical(link), fs::canonical(real));
    auto again = Project::load(real.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->description, "through the link");
    // The temporary file belongs in the folder of the real file, where a rename stays on one file
    // system.
    EXPECT_FALSE(fs::exists(link.parent_path() / ".case.vtvproj.tmp"));
}

// A save killed mid-way leaves its hidden temporary file; the next save or open of the same case
// clears such files once they are old enough not to belong to a save still under way. Other
// cases' temporaries and other files stay.
TEST(ProjectSave, StaleTemporariesOfTheSameCaseAreCleared)
{
    test::TempDir dir;
    const fs::path file = dir / "case.vtvproj";
    Project p;
    ASSERT_TRUE(p.save(file.string()));
    // A temporary file is named with a dot, the case file's name, sixteen hex digits and .tmp. The
    // other two names differ from this in one part each: the case's name, or the digits.
    const fs::path stale = dir / ".case.vtvproj.0123456789abcdef.tmp";
    const fs::path fresh = dir / ".case.vtvproj.fedcba9876543210.tmp";
    const fs::path other = dir / ".other.vtvproj.0123456789abcdef.tmp";
    const fs::path lookalike = dir / ".case.vtvproj.notahexnumber!!.tmp";
    for (const auto &f : {stale, fresh, other, lookalike})
        test::write_file(f, std::string(1000, 'x'));
    // Age is judged by the time of last change, so setting it back an hour stands in for waiting.
    // The fresh file keeps its present time and must survive the load.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto &f : {stale, other, lookalike})
        fs::last_write_time(f, old);

    // Opening the case is enough to clear the stale file; no save takes place between the ageing
    // and this check.
    ASSERT_TRUE(Project::load(file.string()));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(lookalike));

    // The same file that was spared a moment ago is now old, so its age alone decides, and this
    // time a save does the clearing.
    fs::last_write_time(fresh, old);
    ASSERT_TRUE(p.save());
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(other));
}

TEST(ProjectSave, WriteFailureIntoMissingParentChainReportsError)
{
    test::TempDir dir;
    // A regular file stands where the case folder would have to be, so the folder cannot be
    // created, even by root.
    test::write_file(dir / "blocker", "file");
    Project p;
    p.is_modified = true;
    const std::string before = p.modified;
    test::CaptureStdout out;
    EXPECT_FALSE(p.save((dir / "blocker" / "case.vtvproj").string()));
    EXPECT_EQ(out.text().rfind("Error saving project: ", 0), 0u);
    EXPECT_TRUE(p.is_modified);
    // A failed save must not adopt the new path, or the next save without a target would go to a
    // place that was not usable.
    EXPECT_FALSE(p.file_path.has_value());
    EXPECT_FALSE(Project().save()); // no target at all: false, nothing printed
}

TEST(ProjectLoad, HostileAndMalformedFilesFailWithTheErrorLine)
{
    test::TempDir dir;
    // The list runs from broken JSON through a wrong top-level type to fields with unknown keys,
    // wrong types or wrong lengths. The 100,000 open brackets would exhaust the stack of a parser
    // that recurses without a limit, so nesting too must end in the ordinary error.
    const std::vector<std::string> bad = {
        "",
        "{\"name\": \"x\"",
        "[]",
        "\"just a string\"",
        std::string(100000, '['),
        R"({"events": [{"id": "e", "unknown_key": 1}]})",
        R"({"videos": [{"polygons": [{"id": "p", "colour": "red"}]}]})",
        R"({"videos": [{"analytics_config": {"motion": {"enabled": true, "extra": 1}}}]})",
        R"({"events": [{"frame": "twelve"}]})",
        R"({"events": [{"frame": 1.5}]})",
        R"({"videos": {"not": "a list"}})",
        R"({"videos": [{"resolution": [1, 2, 3]}]})",
        R"({"videos": [{"polygons": [{"points": [[0.1]]}]}]})",
        R"({"views": [{"video_ids": [1, 2]}]})",
        R"({"name": 12})",
        R"({"settings": []})",
    };
    // A new capture for each content makes sure that the error line found belongs to this load and
    // not to an earlier one.
    for (const auto &content : bad) {
        test::write_file(dir / "bad.vtvproj", content);
        test::CaptureStdout out;
        EXPECT_EQ(Project::load((dir / "bad.vtvproj").string()), nullptr) << content.substr(0, 80);
        EXPECT_EQ(out.text().rfind("Error loading project: ", 0), 0u) << out.text();
    }
    // A file that does not exist is reported in the same way as one that does not parse.
    test::CaptureStdout out;
    EXPECT_EQ(Project::load((dir / "missing.vtvproj").string()), nullptr);
    EXPECT_EQ(out.text().rfind("Error loading project: ", 0), 0u);
}

TEST(ProjectLoad, OldFileWithoutVersionOrViewsStaysVersionOne)
{
    test::TempDir dir;
    // Five million characters show that a long string alone is no reason to refuse a case, unlike
    // deep nesting.
    const std::string huge(5'000'000, 'n');
    // Unknown keys at the top level and in a video are accepted, while those in events, polygons
    // and analytics settings are refused in the test above. The second video has no id and the
    // event has no metadata, so both must be filled in on loading.
    test::write_file(
        dir / "old.vtvproj",
        R"({"name": "Old case", "videos": [{"id": "v1", "path": "a.mp4", "frobnicate": 1},
                         {"path": "b.mp4"}], "events": [{"video_id": "v1", "frame": 3}],
                         "future_key": true, "description": ")" +
            huge + "\"}");
    auto p = Project::load((dir / "old.vtvproj").string());
    ASSERT_TRUE(p);
    // A missing version means 1.0, not the version given to a new project.
    EXPECT_EQ(p->version, "1.0");
    EXPECT_EQ(p->description.size(), huge.size());
    ASSERT_EQ(p->videos.size(), 2u);
    EXPECT_EQ(p->get_unassigned_videos().size(), 2u);
    // 36 characters are a UUID with its four hyphens: the missing id was generated.
    EXPECT_EQ(p->videos[1]->id.size(), 36u);
    // Missing metadata becomes an empty object and not null.
    EXPECT_TRUE(p->events[0]->metadata.is_object());
    // Saving must not raise the version on the way, so the file is loaded again below and its
    // version compared with that of a new project.
    ASSERT_TRUE(p->save());
    auto again = Project::load((dir / "old.vtvproj").string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->version, "1.0");
    EXPECT_EQ(Project().version, "1.1");
}

TEST(ProjectModel, RemovingVideoCascadesToEventsThumbnailsAndViews)
{
    test::TempDir dir;
    Project p;
    // The project is not saved here. The path alone is set, because the thumbnail folder is worked
    // out from it and a removal deletes nothing without one.
    p.file_path = (dir / "case.vtvproj").string();
    auto a = make_video("/a.mp4");
    auto b = make_video("/b.mp4");
    p.add_video(a);
    p.add_video(b);
    const fs::path thumb = dir / "thumbnails" / "a1.jpg";
    test::write_file(thumb, "jpg");
    // The spaces around the path are part of the test: they must be trimmed, or the thumbnail
    // would not be found and would stay on disk.
    p.add_event(make_event(a->id, 1, "  " + thumb.string() + " "));
    // This file does not exist, and that must not keep the video or its other events from being
    // removed.
    p.add_event(make_event(a->id, 2, (dir / "gone.jpg").string()));
    p.add_event(make_event(b->id, 3));
    auto view = std::make_shared<View>();
    p.add_view(view);
    p.assign_video_to_view(a->id, view->id);
    p.assign_video_to_view(b->id, view->id);
    // Adding and assigning may have set the flag, so it is cleared to show that the removal sets
    // it itself.
    p.is_modified = false;

    EXPECT_FALSE(p.remove_video("nope"));
    EXPECT_TRUE(p.remove_video(a->id));
    EXPECT_TRUE(p.is_modified);
    EXPECT_FALSE(fs::exists(thumb));
    EXPECT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0]->video_id, b->id);
    // The project shares the view object with the test, so the change is visible through the
    // test's own pointer.
    EXPECT_EQ(view->video_ids, std::vector<std::string>{b->id});
    EXPECT_EQ(p.get_video(a->id), nullptr);
}

// Thumbnail paths come from the case file: only files inside this case's own thumbnail folder are
// ever deleted. A copied case still names the original's thumbnails, and a crafted one could name
// any file the user can write.
TEST(ProjectModel, RemovingVideoDeletesNothingOutsideItsThumbnailFolder)
{
    test::TempDir dir;
    // The case under test is the one in the copy folder. The other places stand for footage, for
    // another case's thumbnails and for a file next to the case file.
    const fs::path evidence = dir / "evidence" / "camera1.mp4";
    const fs::path other_case_thumb = dir / "original" / "thumbnails" / "e1.jpg";
    const fs::path own_thumb = dir / "copy" / "thumbnails" / "e2.jpg";
    const fs::path beside_case = dir / "copy" / "notes.txt";
    for (const auto &f : {evidence, other_case_thumb, own_thumb, beside_case})
        test::write_file(f, "keep");
    // The link itself lies inside the thumbnail folder, but its target does not; the target must
    // survive.
    fs::create_symlink(evidence, dir / "copy" / "thumbnails" / "link.jpg");

    Project p;
    p.file_path = (dir / "copy" / "case.vtvproj").string();
    auto v = make_video("/v.mp4");
    p.add_video(v);
    // The path with ".." starts with the thumbnail folder as text but names copy/notes.txt, so it
    // must be resolved before it is compared. The case's own thumbnail comes last, which shows
    // that the paths passed over before it do not end the clean-up.
    for (const std::string &named :
         {evidence.string(), other_case_thumb.string(), beside_case.string(),
          (dir / "copy" / "thumbnails" / ".." / "notes.txt").string(),
          (dir / "copy" / "thumbnails" / "link.jpg").string(), own_thumb.string()})
        p.add_event(make_event(v->id, 1, named));

    // Refusing to delete a file does not make the removal fail: the video and all six events go.
    ASSERT_TRUE(p.remove_video(v->id));
    EXPECT_TRUE(fs::exists(evidence));
    EXPECT_TRUE(fs::exists(other_case_thumb));
    EXPECT_TRUE(fs::exists(beside_case));
    EXPECT_FALSE(fs::exists(own_thumb));
    EXPECT_TRUE(p.events.empty());

    // A case without a file has no thumbnail folder: nothing is deleted.
    Project unsaved;
    // The thumbnail path itself ends in a thumbnails folder, but a project without file_path has
    // nothing to measure it against.
    auto w = make_video("/w.mp4");
    unsaved.add_video(w);
    unsaved.add_event(make_event(w->id, 1, other_case_thumb.string()));
    ASSERT_TRUE(unsaved.remove_video(w->id));
    EXPECT_TRUE(fs::exists(other_case_thumb));
}

TEST(ProjectModel, ViewsAssignmentAndRemoval)
{
    Project p;
    auto a = make_video("/a.mp4");
    auto b = make_video("/b.mp4");
    auto c = make_video("/c.mp4");
    for (auto &v : {a, b, c})
        p.add_video(v);
    auto v1 = std::make_shared<View>();
    auto v2 = std::make_shared<View>();
    p.add_view(v1);
    p.add_view(v2);
    p.assign_video_to_view(a->id, v1->id);
    p.assign_video_to_view(b->id, v1->id);
    p.assign_video_to_view(b->id, v1->id); // no duplicates
    // A video belongs to one view at a time, so assigning it to the second view takes it out of
    // the first.
    p.assign_video_to_view(a->id, v2->id); // moves
    EXPECT_EQ(v1->video_ids, std::vector<std::string>{b->id});
    EXPECT_EQ(p.get_view_for_video(a->id), v2);
    // An unknown view id still takes the video out of its present view, so it ends up unassigned
    // and does not stay where it was.
    p.assign_video_to_view(a->id, std::string("unknown"));
    EXPECT_EQ(p.get_view_for_video(a->id), nullptr);
    // The result follows the order in which the videos were added to the project.
    EXPECT_EQ(p.get_unassigned_videos(), (std::vector<VideoPtr>{a, c}));
    // An id without a video can stand in a view; the lookup passes over it and does not return a
    // null entry.
    v1->video_ids.push_back("dangling");
    EXPECT_EQ(p.get_videos_in_view(v1->id), std::vector<VideoPtr>{b});
    EXPECT_TRUE(p.get_videos_in_view("unknown").empty());

    p.add_event(make_event(b->id, 1));
    // Without the second argument only the view goes. The event added just before must survive
    // this removal, since its video stays.
    EXPECT_TRUE(p.remove_view(v1->id)); // videos stay, unassigned
    EXPECT_EQ(p.videos.size(), 3u);
    EXPECT_EQ(p.get_unassigned_videos().size(), 3u);

    p.assign_video_to_view(b->id, v2->id);
    p.assign_video_to_view(c->id, v2->id);
    // With true, b and c go and the event of b with them; a stays because it is in no view.
    EXPECT_TRUE(p.remove_view(v2->id, true)); // videos and their events go too
    EXPECT_EQ(p.videos, std::vector<VideoPtr>{a});
    EXPECT_TRUE(p.events.empty());
    EXPECT_FALSE(p.remove_view("unknown"));
}

TEST(ProjectModel, RecordingsLandBesideTheCasesOtherFootage)
{
    Project p;
    // The result is optional, and it is empty as long as there is no case file to place a folder
    // beside.
    EXPECT_FALSE(p.recordings_dir()); // no case file yet
    p.file_path = "/cases/Gate/Gate.vtvproj";
    // No footage yet, or only footage from elsewhere: a folder of the case's own.
    EXPECT_EQ(p.recordings_dir(), "/cases/Gate/recordings");
    // Footage outside the case folder does not count, however much of it there is, so the answer
    // stays the same.
    p.add_video(make_video("/media/usb/cam1.mp4"));
    EXPECT_EQ(p.recordings_dir(), "/cases/Gate/recordings");
    // Most of the case's footage lies in one of its folders: beside it.
    p.add_video(make_video("/cases/Gate/footage/a.mp4"));
    // The folders are counted by video: footage holds two and stills one, so footage is chosen.
    p.add_video(make_video("/cases/Gate/footage/b.mp4"));
    p.add_video(make_video("/cases/Gate/stills/c.mp4"));
    EXPECT_EQ(p.recordings_dir(), "/cases/Gate/footage");
    // A path that climbs out of the case is not inside it.
    Project q;
    q.file_path = "/cases/Gate/Gate.vtvproj";
    // The path begins with the case folder but resolves to /cases/Other/x.mp4, so it must not
    // count as the case's own footage.
    q.add_video(make_video("/cases/Gate/../Other/x.mp4"));
    EXPECT_EQ(q.recordings_dir(), "/cases/Gate/recordings");
}

TEST(ProjectModel, CameraMatchKeysAndViewLookup)
{
    // The spaces and the capitals are deliberate: values are trimmed, and the MAC is also put in
    // lower case, while the physical id keeps its capitals.
    const Json cam = {{"id", " 42 "},
                      {"server_id", "srv"},
                      {"mac", " AA:BB:CC:DD:EE:FF "},
                      {"physical_id", "P-1"}};
    const auto keys = Project::camera_match_keys("nx_witness", cam);
    // The order is part of the result: MAC first, then physical id, then the camera's id together
    // with its server. Each key starts with the recorder type, so equal values on two types stay
    // apart.
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], (std::vector<std::string>{"nx_witness", "mac", "aa:bb:cc:dd:ee:ff"}));
    EXPECT_EQ(keys[1], (std::vector<std::string>{"nx_witness", "physical_id", "P-1"}));
    EXPECT_EQ(keys[2], (std::vector<std::string>{"nx_witness", "server_camera", "srv", "42"}));
    // A null id is passed over in favour of camera_id. Without a server the key has three parts
    // and is named camera_id, not server_camera.
    EXPECT_EQ(Project::camera_match_keys("hikvision", {{"camera_id", "7"}, {"id", nullptr}}),
              (std::vector<std::vector<std::string>>{{"hikvision", "camera_id", "7"}}));
    EXPECT_TRUE(Project::camera_match_keys("x", nullptr).empty());

    Project p;
    // A view without a camera source takes part in the search and must not match or disturb it.
    auto plain = std::make_shared<View>();
    auto lobby = std::make_shared<View>();
    lobby->camera_source = {{"mac", "aa:bb:cc:dd:ee:ff"}, {"nvr_type", "nx_witness"}};
    p.add_view(plain);
    p.add_view(lobby);
    // The stored MAC is in lower case and the one asked for in capitals, so both sides have to be
    // normalised in the same way.
    EXPECT_EQ(p.find_view_by_camera("nx_witness", {{"mac", "AA:BB:CC:DD:EE:FF"}}), lobby);
    // The MAC fits but the recorder type does not, and that rules the view out.
    EXPECT_EQ(p.find_view_by_camera("hikvision", {{"mac", "AA:BB:CC:DD:EE:FF"}}), nullptr);
    EXPECT_EQ(p.find_view_by_camera("", {{"mac", "AA:BB:CC:DD:EE:FF"}}), nullptr);
    // A camera that yields no keys finds nothing. It must not match the view that has no camera
    // source either.
    EXPECT_EQ(p.find_view_by_camera("nx_witness", Json::object()), nullptr);
    EXPECT_EQ(p.find_view_by_camera("nx_witness", {{"name", "no keys"}}), nullptr);
}

// Channel "1" exists on every recorder: views are told apart by the recorder that holds them.
struct ChannelMatchCase
{
    const char *name;
    // What the stored view remembers of its camera. The camera field below holds what is being
    // looked up, as a recorder would list it.
    Json view_source;
    Json camera;
    bool matches;
};

class CameraChannelMatch : public ::testing::TestWithParam<ChannelMatchCase>
{
};

TEST_P(CameraChannelMatch, FindsTheViewOnlyForTheSameRecorder)
{
    const auto &c = GetParam();
    Project p;
    auto view = std::make_shared<View>();
    view->camera_source = c.view_source;
    p.add_view(view);
    // The recorder type is taken from the camera itself, and the same view pointer is expected
    // back, not merely an equal view.
    EXPECT_EQ(p.find_view_by_camera(c.camera.value("nvr_type", ""), c.camera),
              c.matches ? view : nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Recorders, CameraChannelMatch,
    ::testing::Values(
        ChannelMatchCase{"SameChannelOtherRecorder",
                         {{"nvr_type", "hikvision"}, {"id", "1"}, {"server_id", "NVR-A"}},
                         {{"nvr_type", "hikvision"}, {"id", "1"}, {"server_id", "NVR-B"}},
                         false},
        ChannelMatchCase{"SameChannelSameRecorder",
                         {{"nvr_type", "hikvision"}, {"id", "1"}, {"server_id", "NVR-A"}},
                         {{"nvr_type", "hikvision"}, {"id", " 1 "}, {"server_id", " NVR-A "}},
                         true},
        ChannelMatchCase{"RecorderNamedOnOneSideOnly",
                         {{"nvr_type", "hikvision"}, {"id", "1"}},
                         {{"nvr_type", "hikvision"}, {"id", "1"}, {"server_id", "NVR-B"}},
                         false},
        ChannelMatchCase{"NoRecorderOnEitherSide",
                         {{"nvr_type", "axis_camera"}, {"id", "0"}},
                         {{"nvr_type", "axis_camera"}, {"camera_id", "0"}},
                         true},
        ChannelMatchCase{"ProxyAddressOnTwoRecorders",
                         {{"nvr_type", "hikvision"},
                          {"id", "1"},
                          {"server_id", "NVR-A"},
                          {"physical_id", "192.168.254.2"}},
                         {{"nvr_type", "hikvision"},
                          {"id", "1"},
                          {"server_id", "NVR-B"},
                          {"physical_id", "192.168.254.2"}},
                         false},
        ChannelMatchCase{"ProxyChannelMovedOnItsRecorder",
                         {{"nvr_type", "hikvision"},
                          {"id", "1"},
                          {"server_id", "NVR-A"},
                          {"physical_id", "192.168.254.2"}},
                         {{"nvr_type", "hikvision"},
                          {"id", "5"},
                          {"server_id", "NVR-A"},
                          {"physical_id", "192.168.254.2"}},
                         true},
        ChannelMatchCase{"AxisSerialOnItsOwn",
                         {{"nvr_type", "axis_camera"}, {"id", "0"}, {"physical_id", "ACCC8E1"}},
                         {{"nvr_type", "axis_camera"}, {"id", "0"}, {"physical_id", "ACCC8E2"}},
                         false},
        ChannelMatchCase{"AxisSerialNamedOnOneSideOnly",
                         {{"nvr_type", "axis_camera"}, {"id", "0"}},
                         {{"nvr_type", "axis_camera"}, {"id", "0"}, {"physical_id", "ACCC8E2"}},
                         false},
        ChannelMatchCase{"AxisSameSerial",
                         {{"nvr_type", "axis_camera"}, {"id", "0"}, {"physical_id", "ACCC8E2"}},
                         {{"nvr_type", "axis_camera"}, {"id", "0"}, {"physical_id", "ACCC8E2"}},
                         true},
        ChannelMatchCase{"NxCameraOnAnotherServerKeepsItsPhysicalId",
                         {{"nvr_type", "nx_witness"},
                          {"id", "{c1}"},
                          {"server_id", "S1"},
                          {"physical_id", "AA-BB"}},
                         {{"nvr_type", "nx_witness"},
                          {"id", "{c1}"},
                          {"server_id", "S2"},
                          {"physical_id", "AA-BB"}},
                         true}),
    [](const auto &info) { return std::string(info.param.name); });
