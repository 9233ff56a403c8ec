// Checks of a case's videos against their fingerprints: the cheap check made on opening, the
// full verification with its report, and what both write into the case log.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/case_integrity.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string sha256sum_of(const fs::path &file)
{
    std::string out;
    EXPECT_EQ(test::run_command("sha256sum " + test::shell_quote(file.string()), &out), 0);
    // A SHA-256 digest is 32 bytes, which makes 64 hex characters at the start of the tool's
    // output.
    return out.substr(0, 64);
}

// Sets access and modification time to the same whole second. A failed ASSERT leaves this helper
// but does not stop the test that called it.
void set_mtime(const fs::path &file, time_t seconds)
{
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A case folder with four fingerprinted videos and one that never was; then the files are
// changed the ways that matter.
class CaseIntegrity : public ::testing::Test
{
protected:
    // The order matters: files get a known time, are fingerprinted, and are altered afterwards, so
    // the log describes the state before the changes. It ends with five records: the case's
    // creation at index 0 and four videos at 1 to 4.
    void SetUp() override
    {
        case_path = (dir / "Case.vtvproj").string();
        for (const char *name : {"same", "edited", "gone", "touched", "new"}) {
            // The sizes run from 300000 to 300004 bytes, so no two videos have the same size.
            const fs::path file = test::random_bytes_file(dir.path(), std::string(name) + ".mp4",
                                                          300000 + videos.size());
            set_mtime(file, 1700000000);
            videos.push_back(
                {std::string("id-") + name, std::string(name) + ".mp4", file.string()});
        }
        // this-> is needed because the new variable hides the method of the same name, even within
        // its own initializer.
        const CustodyLog log = this->log();
        ASSERT_TRUE(log.append(custody_action::CASE_CREATED, Json{{"name", "Case"}}).ok);
        // Stops before the fifth video, "new", which therefore has no fingerprint in the log.
        for (int i = 0; i < 4; ++i) {
            const FingerprintResult hashed = fingerprint_file(videos[i].path);
            ASSERT_TRUE(hashed.ok());
            ASSERT_TRUE(log.append(custody_action::VIDEO_ADDED,
                                   fingerprint_details(videos[i], hashed.fingerprint))
                            .ok);
        }
        // Same size, other bytes; then a file that went; then new times on the same bytes.
        std::string data = test::read_file(videos[1].path);
        // XOR with a non-zero value is sure to change the byte, whatever it was, and leaves the
        // size alone.
        data[1000] ^= 0x5a;
        test::write_file(videos[1].path, data);
        // Rewriting the file stamped it with the current time. A fixed one, 500 seconds after the
        // original, gives the tests an exact value to expect.
        set_mtime(videos[1].path, 1700000500);
        fs::remove(videos[2].path);
        set_mtime(videos[3].path, 1700000900);
    }

    // Builds the log object anew from the case path on each call, so tests need not keep one.
    CustodyLog log() const { return CustodyLog::for_project(case_path); }
    // Returns a reference into the given vector, so that vector has to outlive its use. An unknown
    // id throws, which fails the test instead of returning a made-up check.
    const FileCheck &check_of(const std::vector<FileCheck> &checks, const std::string &id)
    {
        for (const FileCheck &check : checks)
            if (check.video.video_id == id)
                return check;
        throw std::runtime_error("no check for " + id);
    }
    int records_with(const std::string &action) const
    {
        int n = 0;
        for (const CustodyRecord &r : log().read())
            n += r.action == action ? 1 : 0;
        return n;
    }

    TempDir dir;
    std::string case_path;
    // The order is same, edited, gone, touched, new; the tests rely on it when they use the
    // positions 0 to 4.
    std::vector<VideoRef> videos;
};

TEST_F(CaseIntegrity, OpeningComparesSizeAndTimeWithTheLastFingerprint)
{
    const std::vector<FileCheck> checks = check_files(log().read(), videos);

    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(check_of(checks, "id-same").state, FileState::Unchanged);
    EXPECT_EQ(check_of(checks, "id-edited").state, FileState::Changed);
    EXPECT_EQ(check_of(checks, "id-gone").state, FileState::Missing);
    EXPECT_FALSE(check_of(checks, "id-gone").found);
    // The cheap check cannot tell new times from new content.
    EXPECT_EQ(check_of(checks, "id-touched").state, FileState::Changed);
    EXPECT_EQ(check_of(checks, "id-new").state, FileState::NotFingerprinted);
    // The file is there although no fingerprint is: found describes the disk, state the comparison
    // with the log.
    EXPECT_TRUE(check_of(checks, "id-new").found);
    EXPECT_EQ(check_of(checks, "id-same").reference->sha256, sha256sum_of(videos[0].path));
}

TEST_F(CaseIntegrity, ProblemsAreLoggedOnceWhileTheyLast)
{
    const CustodyLog log = this->log();
    std::string error;
    // Three problems are expected: edited, gone and touched. The video without a fingerprint is
    // not one of them.
    EXPECT_EQ(record_file_problems(log, log.read(), check_files(log.read(), videos), "case_opened",
                                   &error),
              3);
    EXPECT_EQ(error, "");
    // The five records from SetUp take indexes 0 to 4, and the problems follow in the order of the
    // videos: edited at 5, gone at 6, touched at 7.
    const CustodyRecord missing = log.read()[6];
    EXPECT_EQ(missing.action, custody_action::FILE_MISSING);
    EXPECT_EQ(missing.details["video_id"], "id-gone");
    EXPECT_EQ(missing.details["detected_by"], "case_opened");
    EXPECT_EQ(missing.details["recorded"]["sha256"],
              check_files(log.read(), videos)[2].reference->sha256);
    const CustodyRecord changed = log.read()[5];
    EXPECT_EQ(changed.action, custody_action::FILE_CHANGED);
    EXPECT_EQ(changed.details["video_id"], "id-edited");
    // The record holds what was found on disk, here the time given to the edited file, and not
    // just that something differs.
    EXPECT_EQ(changed.details["found"]["mtime"], format_file_time(1700000500, 0));

    // Opening again with nothing new adds nothing.
    EXPECT_EQ(record_file_problems(log, log.read(), check_files(log.read(), videos), "case_opened"),
              0);
    // The edited file changes once more: that is news.
    set_mtime(videos[1].path, 1700000700);
    // The edited file's time is now 1700000700 where the last finding recorded 1700000500, so it
    // is logged again. The other two problems are as they were and add nothing, which gives 1.
    EXPECT_EQ(record_file_problems(log, log.read(), check_files(log.read(), videos), "case_opened"),
              1);
    EXPECT_EQ(log.verify().status, ChainReport::Status::Intact);
}

TEST_F(CaseIntegrity, VerificationRehashesEveryVideo)
{
    const IntegrityReport report = verify_case_integrity({"Case", case_path, videos});

    EXPECT_FALSE(report.cancelled);
    EXPECT_TRUE(report.chain.intact());
    ASSERT_EQ(report.files.size(), 5u);
    EXPECT_EQ(check_of(report.files, "id-same").state, FileState::Unchanged);
    EXPECT_EQ(check_of(report.files, "id-edited").state, FileState::Changed);
    EXPECT_EQ(check_of(report.files, "id-edited").found_sha256, sha256sum_of(videos[1].path));
    EXPECT_EQ(check_of(report.files, "id-gone").state, FileState::Missing);
    // New times, same bytes: the hash settles it.
    EXPECT_EQ(check_of(report.files, "id-touched").state, FileState::Unchanged);
    EXPECT_FALSE(check_of(report.files, "id-touched").note.empty());
    EXPECT_EQ(check_of(report.files, "id-new").state, FileState::NotFingerprinted);
    EXPECT_EQ(check_of(report.files, "id-new").found_sha256, sha256sum_of(videos[4].path));
    EXPECT_FALSE(report.all_clear());
    // (This case has a log but no case file.)
    EXPECT_EQ(report.summary(), "5 files: 2 unchanged, 1 changed, 1 missing, 1 not yet "
                                "fingerprinted; case log intact (5 records); the case file is "
                                "missing or unreadable");
    EXPECT_EQ(report.user, CustodyLog::current_user());
}

TEST_F(CaseIntegrity, VerificationFindingsGoIntoTheLog)
{
    const CustodyLog log = this->log();
    const IntegrityReport report = verify_case_integrity({"Case", case_path, videos});
    std::string error;

    // Changed and missing; a first fingerprint for the new video and a fresh one for the
    // touched video; the totals.
    EXPECT_EQ(record_verification(log, report, &error), 5) << error;

    EXPECT_EQ(records_with(custody_action::FILE_CHANGED), 1);
    EXPECT_EQ(records_with(custody_action::FILE_MISSING), 1);
    EXPECT_EQ(records_with(custody_action::VIDEO_FINGERPRINTED), 2);
    // The totals are written last, after the findings they sum up.
    const CustodyRecord summary = log.read().back();
    EXPECT_EQ(summary.action, custody_action::INTEGRITY_VERIFIED);
    EXPECT_EQ(summary.details["files"], 5);
    EXPECT_EQ(summary.details["changed"], 1);
    // The totals describe what the verification found, so the new video counts as not yet
    // fingerprinted although its first fingerprint has just been logged.
    EXPECT_EQ(summary.details["not_yet_fingerprinted"], 1);
    EXPECT_EQ(summary.details["chain_intact"], true);
    EXPECT_EQ(log.verify().status, ChainReport::Status::Intact);

    // The next opening knows the touched and the new video, and still sees the edited one.
    const std::vector<FileCheck> next = check_files(log.read(), videos);
    // The fresh fingerprint carries the new time, so the cheap check, which reported this file as
    // changed before, now agrees.
    EXPECT_EQ(check_of(next, "id-touched").state, FileState::Unchanged);
    EXPECT_EQ(check_of(next, "id-new").state, FileState::Unchanged);
    EXPECT_EQ(check_of(next, "id-edited").state, FileState::Changed);
    // The edited file keeps its acquisition fingerprint as the reference.
    EXPECT_NE(check_of(next, "id-edited").reference->sha256, sha256sum_of(videos[1].path));
    // And nothing of that is logged again on opening.
    EXPECT_EQ(record_file_problems(log, log.read(), next, "case_opened"), 0);
}

TEST_F(CaseIntegrity, VerificationReportsABrokenChain)
{
    std::string data = test::read_file(log().path());
    const auto at = data.find("\"name\":\"Case\"");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 13 characters long and the line stays valid JSON, so neither length nor
    // syntax gives the edit away and the chain itself has to reveal it.
    data.replace(at, 13, "\"name\":\"Fake\"");
    test::write_file(log().path(), data);

    const IntegrityReport report = verify_case_integrity({"Case", case_path, videos});

    EXPECT_EQ(report.chain.status, ChainReport::Status::Broken);
    // Lines are counted from one, and the altered record itself is named, not the one after it.
    EXPECT_EQ(report.chain.first_bad_line, 1);
    EXPECT_NE(report.to_text().find("broken at line 1"), std::string::npos);
    EXPECT_NE(report.to_html().find("broken at line 1"), std::string::npos);
}

TEST_F(CaseIntegrity, VerificationCanBeCancelled)
{
    std::stop_source stop;
    int calls = 0;
    const IntegrityReport report = verify_case_integrity(
        {"Case", case_path, videos}, stop.get_token(),
        [&](int file_index, int file_count, std::int64_t done, std::int64_t total) {
            EXPECT_EQ(file_count, 5);
            EXPECT_LE(done, total);
            // Stops at the second progress report, well before five videos can be done, so the
            // report holds fewer checks than there are files.
            if (++calls == 2)
                stop.request_stop();
        });

    EXPECT_TRUE(report.cancelled);
    EXPECT_LT(report.files.size(), 5u);
    const int before = static_cast<int>(log().read().size());
    // A cancelled report is not recorded at all, not even its totals; a partial check must not
    // look like a completed one in the log.
    EXPECT_EQ(record_verification(log(), report), 0);
    EXPECT_EQ(static_cast<int>(log().read().size()), before);
}

TEST_F(CaseIntegrity, ReportReadsAsTextAndAsHtml)
{
    // The display name alone changes. The id and path still lead to the recorded fingerprint, so
    // the file's state is unaffected.
    videos[0].name = "<script>alert('x')</script>.mp4";
    const IntegrityReport report = verify_case_integrity({"Case & Co", case_path, videos});

    const std::string text = report.to_text();
    EXPECT_NE(text.find("Case Integrity Report"), std::string::npos);
    EXPECT_NE(text.find("DIFFERENCES FOUND"), std::string::npos);
    for (const char *state : {"[unchanged]", "[changed]", "[missing]", "[not yet fingerprinted]"})
        EXPECT_NE(text.find(state), std::string::npos) << state;
    EXPECT_NE(text.find(sha256sum_of(videos[1].path)), std::string::npos);

    const std::string html = report.to_html();
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a starts-with test.
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    // The name must come out escaped, as a raw tag would run as script when the report is opened
    // in a browser.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;.mp4"), std::string::npos);
    EXPECT_NE(html.find("Case &amp; Co"), std::string::npos);
    EXPECT_NE(html.find(sha256sum_of(videos[1].path)), std::string::npos);
}

// A case saved as the window saves it: the log's head put into the file, then a record of the
// save with the file's hash.
void save_case(Project &project, const std::string &case_path, std::string_view how = "save")
{
    put_log_head(project, case_path);
    ASSERT_TRUE(project.save(case_path));
    ASSERT_TRUE(CustodyLog::for_project(case_path)
                    .append(custody_action::CASE_SAVED, case_saved_details(project, case_path, how))
                    .ok);
}

TEST(CaseIntegrityReport, AllClearWhenEverythingIsAsRecorded)
{
    TempDir dir;
    const std::string case_path = (dir / "Case.vtvproj").string();
    const VideoRef video{"v", "a.mp4", test::random_bytes_file(dir.path(), "a.mp4", 1000).string()};
    const FingerprintResult hashed = fingerprint_file(video.path);
    ASSERT_TRUE(
        CustodyLog::for_project(case_path)
            .append(custody_action::VIDEO_ADDED, fingerprint_details(video, hashed.fingerprint))
            .ok);
    Project project;
    save_case(project, case_path);

    const IntegrityReport report = verify_case_integrity({"Case", case_path, {video}});

    EXPECT_TRUE(report.all_clear()) << report.summary();
    EXPECT_EQ(report.summary(), "1 file: 1 unchanged; case log intact (2 records)");
    EXPECT_EQ(report.case_file.state, CaseFileCheck::State::AsSaved);
    EXPECT_EQ(report.case_file.record_line, 2);
    const std::string text = report.to_text();
    EXPECT_NE(text.find("everything as recorded"), std::string::npos);
    // What an examiner writes down, and which key signed the log (this computer's).
    EXPECT_NE(text.find("Head:      " + report.chain.head.text()), std::string::npos) << text;
    EXPECT_EQ(report.chain.head.records, 2);
    ASSERT_EQ(report.chain.keys.size(), 1u);
    EXPECT_EQ(report.chain.keys[0].fingerprint, report.examiner_key);
    EXPECT_NE(text.find(report.examiner_key + " (" + CustodyLog::current_user() +
                        "; 2 records, lines 1 to 2), this computer's examiner key; public key " +
                        ExaminerKey::for_user()->public_key_base64()),
              std::string::npos)
        << text;
    EXPECT_NE(report.to_html().find(report.chain.head.sha256), std::string::npos);

    // The verification's own record says what was checked.
    ASSERT_EQ(record_verification(CustodyLog::for_project(case_path), report), 1);
    const CustodyRecord verified = CustodyLog::for_project(case_path).read().back();
    EXPECT_EQ(verified.details["head"]["records"], 2);
    EXPECT_EQ(verified.details["case_file"], "as_saved");
    EXPECT_EQ(verified.details["signing_keys"][0], report.examiner_key);
}

// Edits made to the case file outside the application: the notes changed, an event deleted.
TEST(CaseIntegrityReport, ACaseFileEditedOutsideTheApplicationIsFound)
{
    TempDir dir;
    const std::string case_path = (dir / "Case.vtvproj").string();
    Project project;
    project.description = "as the examiner left it";
    for (int i = 0; i < 2; ++i) {
        auto event = std::make_shared<Event>();
        event->notes = "event " + std::to_string(i);
        project.events.push_back(event);
    }
    save_case(project, case_path, "created");
    save_case(project, case_path);
    ASSERT_EQ(verify_case_integrity({"Case", case_path, {}}).case_file.state,
              CaseFileCheck::State::AsSaved);

    Json edited = parse_json(test::read_file(case_path));
    edited["events"][0]["notes"] = "changed by hand";
    edited["events"].erase(1);
    test::write_file(case_path, dump_json(edited));

    const IntegrityReport report = verify_case_integrity({"Case", case_path, {}});
    EXPECT_EQ(report.case_file.state, CaseFileCheck::State::Changed);
    EXPECT_EQ(report.case_file.recorded_sha256, project.file_sha256);
    EXPECT_EQ(report.case_file.record_line, 2);
    EXPECT_FALSE(report.all_clear());
    EXPECT_NE(report.summary().find("the case file was changed outside the application"),
              std::string::npos)
        << report.summary();
    EXPECT_NE(report.to_text().find("CHANGED since the application last saved it (record 2"),
              std::string::npos);
    // The log itself is untouched: the change is the file's alone.
    EXPECT_TRUE(report.chain.intact()) << report.chain.describe();
}

// The head a save put into the case file anchors the log even when the head beside it is gone:
// records removed from the end are found with the records they were.
TEST(CaseIntegrityReport, TheCaseFilesHeadFindsRecordsLostAtTheEnd)
{
    TempDir dir;
    const std::string case_path = (dir / "Case.vtvproj").string();
    const CustodyLog log = CustodyLog::for_project(case_path);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(log.append("note", Json{{"n", i}}).ok);
    Project project;
    save_case(project, case_path); // carries record 4; record 5 is the save's
    ASSERT_TRUE(log.append("note").ok);
    // Someone removes the last three records and the head beside the case, and saves the file
    // again unchanged.
    const std::string data = test::read_file(log.path());
    std::size_t cut = 0;
    for (int line = 0; line < 3; ++line)
        cut = data.find('\n', cut) + 1;
    test::write_file(log.path(), data.substr(0, cut));
    fs::remove(log.head_path());

    const IntegrityReport report = verify_case_integrity({"Case", case_path, {}});
    EXPECT_EQ(report.chain.status, ChainReport::Status::Broken);
    EXPECT_EQ(report.chain.first_bad_line, 4);
    EXPECT_NE(report.chain.problem.find("record 4 is missing at the end of the log (the head in "
                                        "the case file records 4 records"),
              std::string::npos)
        << report.chain.problem;
}

// Clip exports killed mid-way leave hidden ".<name>.part-<hex>" files; the case's own folders
// (its file's, and those clips were exported to) are cleared of them when it opens.
TEST(CaseIntegrityReport, UnfinishedExportsOfTheCaseAreCleared)
{
    TempDir dir;
    const std::string case_path = (dir / "Case.vtvproj").string();
    fs::create_directories(dir / "clips");
    fs::create_directories(dir / "elsewhere");
    const CustodyLog log = CustodyLog::for_project(case_path);
    ASSERT_TRUE(log.append(custody_action::CLIP_EXPORTED,
                           Json{{"output_path", (dir / "clips" / "frame_12.mp4").string()}})
                    .ok);
    const auto place = [&](const fs::path &path, bool old) {
        test::write_file(path, "unfinished");
        if (old)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
        return path;
    };
    const fs::path stale_clip = place(dir / "clips" / ".frame_12.mp4.part-0a1b2c3d", true);
    const fs::path stale_beside = place(dir / ".frame_40.mp4.part-ffff0000", true);
    const fs::path young = place(dir / "clips" / ".frame_13.mp4.part-12345678", false);
    const fs::path other_name = place(dir / "clips" / ".frame_14.mp4.part-xyz", true);
    const fs::path not_the_case = place(dir / "elsewhere" / ".frame_15.mp4.part-87654321", true);
    const fs::path linked = dir / "clips" / ".frame_16.mp4.part-aaaabbbb";
    fs::create_symlink(other_name, linked);

    EXPECT_EQ(remove_stale_exports(case_path, log.read()), 2);
    EXPECT_FALSE(fs::exists(stale_clip));
    EXPECT_FALSE(fs::exists(stale_beside));
    for (const fs::path &kept : {young, other_name, not_the_case, linked})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
}

} // namespace
} // namespace casemire
