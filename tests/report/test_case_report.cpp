// The case report of whole generated cases: what it holds and in which order, that every hash it
// shows is one of its citations, that its PDF pages carry the case number and "page N of M", that
// it is recorded in the case log with the hashes of the files written, and that nothing outside
// the case's thumbnail folder gets into it.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "disclosure/case_report.h"
#include "disclosure/citations.h"
#include "report/report_writer.h"
#include "report_case_fixture.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;

report::ReportOutcome write_report(const test::ReportCase &made, std::stop_token stop = {},
                                   const disclosure::ReportProgress &progress = {})
{
    report::ReportRequest request;
    request.facts = disclosure::case_facts(*made.project);
    request.output_dir = disclosure::reports_dir_of(made.case_file);
    return report::write_case_report(request, stop, progress);
}

std::string pdf_page_text(const std::string &pdf, int page)
{
    std::string text;
    const int status = test::run_command(
        fmt::format("pdftotext -layout -f {0} -l {0} {1} -", page, test::shell_quote(pdf)), &text);
    EXPECT_EQ(status, 0) << "pdftotext failed on page " << page;
    return text;
}

class CaseReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        made_ = test::make_report_case(dir_.path());
        ASSERT_FALSE(made_.case_file.empty());
    }

    test::TempDir dir_;
    test::ReportCase made_;
};

TEST_F(CaseReportTest, WritesHtmlAndPdfThatTheCaseLogRecordsByHash)
{
    const std::size_t records_before = CustodyLog::for_project(made_.case_file).read().size();
    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(fs::path(outcome.html.path).parent_path(), made_.dir / "reports");
    EXPECT_EQ(fs::path(outcome.pdf.path).parent_path(), made_.dir / "reports");

    const auto records = CustodyLog::for_project(made_.case_file).read();
    ASSERT_EQ(records.size(), records_before + 1);
    const CustodyRecord &record = records.back();
    EXPECT_EQ(record.action, custody_action::REPORT_EXPORTED);
    EXPECT_EQ(record.seq, outcome.record_seq);
    const Json &files = record.details["files"];
    ASSERT_EQ(files.size(), 2u);
    for (const Json &file : files) {
        const std::string path = file["path"].get<std::string>();
        const FingerprintResult found = fingerprint_file(path);
        ASSERT_TRUE(found.ok()) << path;
        EXPECT_EQ(file["sha256"], found.fingerprint.sha256) << path;
        EXPECT_EQ(file["size"], found.fingerprint.size) << path;
    }
    EXPECT_EQ(record.details["pages"], outcome.pages);
    EXPECT_EQ(outcome.events_shown, 14); // 10 flagged and 4 reviewed

    // A second report in the same second gets a name of its own; the first stays as it was.
    const std::string first_html = test::read_file(outcome.html.path);
    const report::ReportOutcome again = write_report(made_);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_NE(again.html.path, outcome.html.path);
    EXPECT_EQ(test::read_file(outcome.html.path), first_html);
}

TEST_F(CaseReportTest, EveryPdfPageNamesTheCaseAndItsPageOfAll)
{
    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    ASSERT_GE(outcome.pages, 3);
    // Each event's picture is printed on the page of its frame number and notes: no event is
    // split between two pages (Qt's layout alone puts a picture that does not fit on the next
    // page and leaves its facts behind).
    std::string images;
    ASSERT_EQ(test::run_command("pdfimages -list " + test::shell_quote(outcome.pdf.path), &images),
              0);
    std::map<int, int> pictures_on;
    std::istringstream lines(images);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int page = 0;
        std::string num;
        std::string type;
        if (fields >> page >> num >> type && type == "image")
            ++pictures_on[page];
    }
    const auto count = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
            ++n;
        return n;
    };
    int events = 0;
    for (int page = 1; page <= outcome.pages; ++page) {
        const std::string text = pdf_page_text(outcome.pdf.path, page);
        EXPECT_NE(text.find("Case 2027-0142"), std::string::npos) << "page " << page;
        EXPECT_NE(text.find(fmt::format("page {} of {}", page, outcome.pages)), std::string::npos)
            << "page " << page;
        const int on_page = count(text, "File time");
        EXPECT_EQ(on_page, count(text, "Notes")) << "page " << page;
        EXPECT_EQ(on_page, pictures_on[page]) << "page " << page;
        events += on_page;
    }
    EXPECT_EQ(events, 14);
}

TEST_F(CaseReportTest, HoldsEverySectionInOrderWithWhatTheCaseLogSays)
{
    made_.project->events.front()->notes = "<script>alert(1)</script> & \"quoted\"";
    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const std::string html = test::read_file(outcome.html.path);

    std::size_t at = 0;
    for (const char *heading :
         {"<h2>Case</h2>", "Case number", "2027-0142", "DS Alex Morgan", "Northshire Police",
          "Incident date", "<h2>Summary</h2>", "<h2>Sources</h2>", ">Analysis runs</h2>",
          ">Events flagged or reviewed</h2>", "<h2>Exported clips and stills</h2>",
          "<h2>Integrity</h2>", ">Appendix: the case log</h2>"}) {
        const std::size_t found = html.find(heading, at);
        ASSERT_NE(found, std::string::npos) << heading << " missing or out of order";
        at = found;
    }
    // The summary counts what the case holds: its videos (one of them fetched from a recorder),
    // the runs and the pictures they read, the events and the examiner's marks, the exports.
    const test::ReportCaseSpec spec;
    for (const std::string &fact :
         {fmt::format("Examined: {} videos ({} from files, 1 from recorders)", spec.videos,
                      spec.videos - 1),
          fmt::format("Analysis: {} runs recorded ({} completed or imported), {} pictures "
                      "examined.",
                      spec.runs, spec.runs, spec.runs * spec.video_frames),
          fmt::format("Found: {} events in the case; {} flagged and {} reviewed", spec.events,
                      spec.flagged, spec.reviewed),
          fmt::format("Exported: {} clips and {} still.", spec.clips, spec.stills)})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    const CustodyLog log = CustodyLog::for_project(made_.case_file);
    for (const std::string &video : made_.videos) {
        const auto f = log.latest_fingerprint(video);
        ASSERT_TRUE(f);
        EXPECT_NE(html.find(f->sha256), std::string::npos) << video;
    }
    // The recorder's acquisition: device, ranges asked and covered, clock offset.
    for (const char *fact :
         {"DS-7608NI-K2", "range asked: 2027-01-02 14:00:00 to 2027-01-02 14:05:00 (Europe/London)",
          "2027-01-02T14:04:57Z, 297.000 s", "+2350 ms", "firmware not reported"})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    // The wall clocks: the recorder's video from its acquisition, the first one typed; its events
    // carry their corrected times.
    EXPECT_NE(html.find("from: recorder import"), std::string::npos);
    EXPECT_NE(html.find("from: typed"), std::string::npos);
    EXPECT_NE(html.find("<b>Wall-clock time</b> 2027-01-02 14:00:03.500 GMT (typed)"),
              std::string::npos);
    EXPECT_NE(html.find("<b>Wall-clock time</b> not set"), std::string::npos);
    // Every parameter of the runs, the detector model's hash, frames examined.
    for (const char *fact : {"motion.sensitivity: 25", "rfdetr.classes: [person, car]",
                             "frames 0 to 89; 90 read", "areas of interest: Doorway"})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    EXPECT_NE(html.find(sha256_hex("rf-detr base model")), std::string::npos);
    // The flagged events with their frame, file time, classes and notes (escaped).
    EXPECT_NE(html.find("<b>Frame</b> 21<"), std::string::npos);
    // Its time in the file as the player and the events list write it.
    EXPECT_NE(html.find("<b>File time</b> 0:00:00.700<"), std::string::npos);
    EXPECT_NE(html.find("person, car"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;quoted&quot;"),
              std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // Clips and the still with their hashes, ranges and steps (the still's from its sidecar).
    for (const std::string &clip : made_.clips)
        EXPECT_NE(html.find(sha256_hex(test::read_file(clip))), std::string::npos) << clip;
    EXPECT_NE(html.find(sha256_hex(test::read_file(made_.stills.front()))), std::string::npos);
    EXPECT_NE(
        html.find(fmt::format(">Size</th><td><div>{} bytes", fs::file_size(made_.stills.front()))),
        std::string::npos);
    EXPECT_NE(html.find("1. stack (method median, frames 3)"), std::string::npos);
    EXPECT_NE(html.find("frames 44 to 46; 3 pictures used"), std::string::npos);
    // The last verification and the log's head when the report was made.
    const auto records = log.read();
    const auto verification = *std::find_if(records.rbegin(), records.rend(), [](const auto &r) {
        return r.action == custody_action::INTEGRITY_VERIFIED;
    });
    EXPECT_NE(html.find(verification.line_sha256), std::string::npos);
    EXPECT_NE(html.find("everything as recorded"), std::string::npos);
    // Each thumbnail is embedded: the file is the whole report.
    EXPECT_EQ(html.find("report-image:"), std::string::npos);
    EXPECT_NE(html.find("src=\"data:image/jpeg;base64,"), std::string::npos);
}

TEST_F(CaseReportTest, AQuestionAskedOfAMotionIndexIsReportedWithItsIndex)
{
    // A new area asked of an analysed video's motion index: a run of its own in the report, made
    // from the index (cited by its hash), whose pictures were examined by the run before.
    const VideoFile &video = *made_.project->videos.front();
    const std::string index_sha = sha256_hex("motion index of the first video");
    const AppendResult appended = CustodyLog::for_project(made_.case_file)
                                      .append(custody_action::ANALYSIS_REQUERY,
                                              Json{{"video_id", video.id},
                                                   {"path", video.path},
                                                   {"index_path", "/cases/motion/first.motion"},
                                                   {"index_sha256", index_sha},
                                                   {"analytic", "motion_mog2"},
                                                   {"parameters", Json::object()},
                                                   {"areas", Json::array()},
                                                   {"threshold_pixels", 300},
                                                   {"pictures", video.total_frames},
                                                   {"events", 3},
                                                   {"derived", true}});
    ASSERT_TRUE(appended.ok) << appended.error;
    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const std::string html = test::read_file(outcome.html.path);
    const test::ReportCaseSpec spec;
    for (const std::string &fact :
         {std::string("asking the motion index /cases/motion/first.motion again"), index_sha,
          std::string("derived from the motion index"),
          fmt::format("Analysis: {} runs recorded ({} completed or imported), {} pictures "
                      "examined; 1 question asked of motion indexes.",
                      spec.runs, spec.runs, spec.runs * spec.video_frames)})
        EXPECT_NE(html.find(fact), std::string::npos) << fact;
    EXPECT_TRUE(std::any_of(
        outcome.citations.begin(), outcome.citations.end(), [&](const disclosure::Citation &c) {
            return c.sha256 == index_sha && c.kind == disclosure::cited::MOTION_INDEX;
        }));
}

TEST_F(CaseReportTest, EveryHashInTheBodyIsACitationWithWhatItNames)
{
    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const disclosure::CitedTokens tokens =
        disclosure::cited_tokens(test::read_file(outcome.html.path));
    std::set<std::string> cited;
    for (const disclosure::Citation &c : outcome.citations) {
        cited.insert(c.sha256);
        EXPECT_FALSE(c.what.empty()) << c.sha256;
    }
    EXPECT_EQ(std::set<std::string>(tokens.body.begin(), tokens.body.end()), cited);
    // The case file as last saved, 3 videos, a model, 2 clips, a still and its sidecar, the
    // verification's record, the log's head when the report is made and the examiner key that
    // signed the log.
    EXPECT_EQ(cited.size(), 12u);
    // The appendix quotes the log's hashes; none of them is a thumbnail's picture data.
    const std::string log = test::read_file(CustodyLog::log_path_for(made_.case_file));
    for (const std::string &token : tokens.appendix)
        EXPECT_NE(log.find(token), std::string::npos) << token;
}

TEST_F(CaseReportTest, OnlyPicturesInTheCaseThumbnailFolderAreShown)
{
    // A picture elsewhere on the computer, named by an event as if it were its thumbnail; and a
    // file in the thumbnail folder that starts like a JPEG but is none.
    const fs::path outside = dir_.path() / "private.jpg";
    fs::copy_file(made_.project->events[0]->thumbnail, outside);
    made_.project->events[0]->thumbnail = outside.string();
    const fs::path fake = made_.dir / "thumbnails" / "fake.jpg";
    test::write_file(fake, std::string("\xFF\xD8\xFF\xE0 not a picture", 20));
    made_.project->events[1]->thumbnail = fake.string();
    // Through a link inside the folder to the outside picture.
    const fs::path link = made_.dir / "thumbnails" / "link.jpg";
    fs::create_symlink(outside, link);
    made_.project->events[2]->thumbnail = link.string();

    const report::ReportOutcome outcome = write_report(made_);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    const std::string html = test::read_file(outcome.html.path);
    int shown = 0;
    for (std::size_t at = 0; (at = html.find("src=\"data:image/", at)) != std::string::npos; ++at)
        ++shown;
    EXPECT_EQ(shown, 14 - 3);
    int refused = 0;
    for (std::size_t at = 0; (at = html.find("thumbnail not shown", at)) != std::string::npos; ++at)
        ++refused;
    EXPECT_EQ(refused, 3);
}

TEST_F(CaseReportTest, CancelledReportLeavesNoFileAndNoRecord)
{
    const std::size_t records_before = CustodyLog::for_project(made_.case_file).read().size();
    for (const double at : {0.0, 0.3, 0.6, 0.9}) {
        std::stop_source stop;
        const report::ReportOutcome outcome =
            write_report(made_, stop.get_token(), [&](double fraction, const std::string &) {
                if (fraction >= at)
                    stop.request_stop();
            });
        EXPECT_EQ(outcome.status, report::ReportOutcome::Status::Cancelled) << "at " << at;
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(made_.dir / "reports", ec) || fs::is_empty(made_.dir / "reports", ec));
    EXPECT_EQ(CustodyLog::for_project(made_.case_file).read().size(), records_before);
}

} // namespace
} // namespace casemire
