// The case log: record form and chain, tampering found at the right line, a writer killed in the
// middle of a record, concurrent writers, fingerprint look-up and carrying the log to a new case
// file.

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/custody_log.h"
#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "support/test_support.h"

namespace casemire {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Splits at newlines. Text after the last newline is kept as a line of its own, so a torn record
// shows up too, while a file that ends in a newline gives no extra empty line: "a\n\nb" yields
// "a", "" and "b".
std::vector<std::string> lines_of(const fs::path &file)
{
    std::vector<std::string> lines;
    const std::string data = test::read_file(file);
    std::size_t start = 0;
    while (start < data.size()) {
        const auto end = data.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(data.substr(start));
            break;
        }
        lines.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Ends every line with a newline, the last one included, so a log rewritten this way has no
// incomplete tail and the checks see only whole lines.
void write_lines(const fs::path &file, const std::vector<std::string> &lines)
{
    std::string data;
    for (const auto &line : lines)
        data += line + "\n";
    test::write_file(file, data);
}

// The same compact form the log writes, so an edited line still reads as a record.
std::string dump_line(const Json &value)
{
    // -1 keeps the record on one line, and the last argument escapes non-ASCII characters.
    return value.dump(-1, ' ', true);
}

// A log of `count` records whose details are {"n": <record number>}.
CustodyLog make_log(const TempDir &dir, int count)
{
    // The case file name is fixed, so a second call on the same directory would append to the log
    // already there.
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
    for (int i = 1; i <= count; ++i) {
        const AppendResult r = log.append("note", Json{{"n", i}});
        EXPECT_TRUE(r.ok) << r.error;
    }
    return log;
}

// Runs `body` in a child process and returns its wait status.
template<typename Body>
int in_child(Body body)
{
    // The child works on a copy of the parent's memory: what `body` changes there is lost, and
    // only files and the wait status reach the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // _exit skips destructors and exit handlers. A normal return would let the child run on
        // through the test and clean up the parent's temporary directory.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw status, to be taken apart with WIFSIGNALED, WTERMSIG and the like, not an
    // exit code.
    return status;
}

TEST(CustodyLog, LivesBesideTheCaseFile)
{
    EXPECT_EQ(CustodyLog::for_project("/cases/a/Alpha.vtvproj").path(),
              "/cases/a/Alpha.vtvproj.custody.jsonl");
}

TEST(CustodyLog, RecordsCarryWhoWhenWhatAndTheLinkToTheLineBefore)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 3);
    const std::vector<std::string> lines = lines_of(log.path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(test::read_file(log.path()).back(), '\n');

    std::string previous_hash = CUSTODY_GENESIS_HASH;
    for (int i = 0; i < 3; ++i) {
        const Json record = parse_json(lines[i]);
        std::vector<std::string> keys;
        for (auto it = record.begin(); it != record.end(); ++it)
            keys.push_back(it.key());
        // The first record brings the examiner's public key into the log; later ones name it.
        std::vector<std::string> expected{"seq",    "time",    "user", "app_version",
                                          "action", "details", "prev", "key"};
        if (i == 0)
            expected.push_back("public_key");
        expected.push_back("sig");
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(record["key"], ExaminerKey::for_user()->fingerprint());
        EXPECT_EQ(record["seq"], i + 1);
        const std::string time = record["time"];
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_EQ(time[10], 'T');
        EXPECT_EQ(record["user"], CustodyLog::current_user());
        EXPECT_FALSE(CustodyLog::current_user().empty());
        EXPECT_EQ(record["app_version"], CustodyLog::app_version());
        EXPECT_EQ(record["action"], "note");
        EXPECT_EQ(record["details"]["n"], i + 1);
        EXPECT_EQ(record["prev"], previous_hash);

        // The link is the SHA-256 of the line's bytes, as any tool computes it.
        const fs::path copy = dir / "line.txt";
        test::write_file(copy, lines[i]);
        std::string out;
        ASSERT_EQ(test::run_command("sha256sum " + test::shell_quote(copy.string()), &out), 0);
        previous_hash = out.substr(0, 64);

        // And the signature is the examiner key's Ed25519 signature of the line without its
        // last member, as OpenSSL's own tool checks it with the public key alone.
        const std::string sig_member = ",\"sig\":\"" + record["sig"].get<std::string>() + "\"}";
        ASSERT_TRUE(lines[i].ends_with(sig_member));
        test::write_file(dir / "signed.txt",
                         lines[i].substr(0, lines[i].size() - sig_member.size()) + "}");
        test::write_file(dir / "sig.bin", *base64_decode(record["sig"].get<std::string>()));
        const std::string key = ExaminerKey::for_user()->path();
        ASSERT_EQ(test::run_command("openssl pkey -in " + test::shell_quote(key) +
                                    " -pubout -out " +
                                    test::shell_quote((dir / "pub.pem").string())),
                  0);
        EXPECT_EQ(test::run_command("openssl pkeyutl -verify -pubin -inkey " +
                                    test::shell_quote((dir / "pub.pem").string()) + " -rawin -in " +
                                    test::shell_quote((dir / "signed.txt").string()) +
                                    " -sigfile " + test::shell_quote((dir / "sig.bin").string()) +
                                    " > /dev/null"),
                  0);
    }
    // The head beside the case names the last record.
    const std::optional<CustodyHead> head = log.read_head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->signature_valid);
    EXPECT_EQ(head->records, 3);
    EXPECT_EQ(head->sha256, sha256_hex(lines[2]));
    EXPECT_EQ(head->log_bytes, static_cast<std::int64_t>(test::read_file(log.path()).size()));

    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact);
    EXPECT_EQ(report.records, 3);
    EXPECT_FALSE(report.incomplete_tail);
    EXPECT_EQ(report.describe(), "intact (3 records)");
    EXPECT_EQ(log.read().size(), 3u);
}

TEST(CustodyLog, AppendingNeverTouchesEarlierBytes)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 4);
    const std::string before = test::read_file(log.path());

    // The details hold a real line break and a non-ASCII letter. Written raw, the break would
    // split the record in two and the line count below would be 6.
    ASSERT_TRUE(log.append("note", Json{{"text", "line\nbreak and \u00e9"}}).ok);

    const std::string after = test::read_file(log.path());
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    // One more line, pure ASCII, however the details read.
    EXPECT_EQ(lines_of(log.path()).size(), 5u);
    // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison
    // without the cast.
    EXPECT_TRUE(std::all_of(after.begin(), after.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(log.read().back().details["text"], "line\nbreak and \u00e9");
}

TEST(CustodyLog, RefusesWhatItCannotWrite)
{
    TempDir dir;
    // The constructor takes the path of the log itself, unlike for_project, which takes the case
    // file. The parent folder does not exist, and append must report that as an error.
    const CustodyLog nowhere((dir / "no such folder" / "case.vtvproj.custody.jsonl").string());
    const AppendResult missing_folder = nowhere.append("note");
    EXPECT_FALSE(missing_folder.ok);
    EXPECT_FALSE(missing_folder.error.empty());

    const CustodyLog log = make_log(dir, 1);
    const std::string before = test::read_file(log.path());
    // Details must be a JSON object. An array is refused, and the unchanged bytes show that
    // nothing was written first.
    const AppendResult not_an_object = log.append("note", Json::array({1, 2}));
    EXPECT_FALSE(not_an_object.ok);
    EXPECT_EQ(test::read_file(log.path()), before);

    // A log that does not exist has a status of its own, apart from intact and broken.
    EXPECT_EQ(CustodyLog((dir / "absent.jsonl").string()).verify().status,
              ChainReport::Status::NoLog);
}

// ---- Tampering ------------------------------------------------------------------------------

struct Tampering
{
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *label;
    // Changes the lines of a six-record log.
    void (*edit)(std::vector<std::string> &lines);
    int first_bad_line;
    const char *problem; // part of the report's sentence
};

// Sequence number and link stay as they were and the line still parses, so the edit shows only
// because the next record's `prev` no longer matches this line's hash.
void set_detail(std::string &line, int value)
{
    Json record = parse_json(line);
    record["details"]["n"] = value;
    line = dump_line(record);
}

const Tampering TAMPERINGS[] = {
    {"edited_line", [](auto &l) { set_detail(l[2], 99); }, 3, "line 3 was altered"},
    {"edited_first_line", [](auto &l) { set_detail(l[0], 99); }, 1, "line 1 was altered"},
    {"edited_second_to_last", [](auto &l) { set_detail(l[4], 99); }, 5, "line 5 was altered"},
    {"edited_link",
     [](auto &l) {
         Json record = parse_json(l[3]);
         record["prev"] = sha256_hex("something else");
         l[3] = dump_line(record);
     },
     4, "line 4 was altered"},
    {"deleted_line", [](auto &l) { l.erase(l.begin() + 2); }, 3, "record 3 is missing"},
    {"deleted_first_line", [](auto &l) { l.erase(l.begin()); }, 1, "record 1 is missing"},
    {"deleted_two_lines", [](auto &l) { l.erase(l.begin() + 2, l.begin() + 4); }, 3,
     "records 3 to 4 are missing"},
    {"swapped_lines", [](auto &l) { std::swap(l[2], l[3]); }, 3,
     "lines 3 and 4 are in the wrong order"},
    {"duplicated_line", [](auto &l) { l.insert(l.begin() + 2, l[1]); }, 3, "belongs earlier"},
    {"garbled_line", [](auto &l) { l[3] = "{\"seq\": 4, oops"; }, 4, "not a readable record"},
    {"emptied_line", [](auto &l) { l[1].clear(); }, 2, "not a readable record"},
};

class CustodyLogTampering : public ::testing::TestWithParam<Tampering>
{
};

TEST_P(CustodyLogTampering, IsReportedAtTheRightLine)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 6);
    std::vector<std::string> lines = lines_of(log.path());
    // The edit changes only the lines in memory; verify sees it once write_lines has replaced the
    // whole file.
    GetParam().edit(lines);
    write_lines(log.path(), lines);

    const ChainReport report = log.verify();

    EXPECT_EQ(report.status, ChainReport::Status::Broken);
    EXPECT_EQ(report.first_bad_line, GetParam().first_bad_line) << report.problem;
    // Only a part of the sentence is compared, so its wording can grow around that part. The full
    // text is printed on failure.
    EXPECT_NE(report.problem.find(GetParam().problem), std::string::npos) << report.problem;
    EXPECT_NE(report.describe().find("broken at line " + std::to_string(GetParam().first_bad_line)),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Edits, CustodyLogTampering, ::testing::ValuesIn(TAMPERINGS),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- The end of the log ------------------------------------------------------------------------

// What someone with the files but without the examiner's key can do to a six-record log, and
// the line each is found at. The head beside the case was written by the log; where the case
// file's own head is given too, it is the head as the last save put it there.
struct EndTampering
{
    const char *label;
    void (*edit)(std::vector<std::string> &lines, const fs::path &log);
    int first_bad_line;
    const char *problem;
    bool with_case_file_head = false;
};

void set_time(std::string &line)
{
    Json record = parse_json(line);
    record["time"] = "2020-01-01T00:00:00Z";
    line = dump_line(record);
}

// Gives every line from `from` (0-based) the hash of the line before it as its link, keeping
// its signature: the chain computed again, without the key.
void relink(std::vector<std::string> &lines, std::size_t from)
{
    for (std::size_t i = from; i < lines.size(); ++i) {
        Json record = parse_json(lines[i]);
        record["prev"] = sha256_hex(lines[i - 1]);
        lines[i] = dump_line(record);
    }
}

// Signs a line again with another key, as the log signs: everything before the signature.
void sign_again(std::string &line, const ExaminerKey &key, const std::string &prev, bool introduce)
{
    Json record = parse_json(line);
    record.erase("sig");
    record.erase("public_key");
    record["prev"] = prev;
    record["key"] = key.fingerprint();
    if (introduce)
        record["public_key"] = key.public_key_base64();
    std::string body = dump_json(record, -1);
    const std::string signature = base64_encode(key.sign(body));
    body.pop_back();
    line = body + ",\"sig\":\"" + signature + "\"}";
}

std::shared_ptr<const ExaminerKey> foreign_key()
{
    static TempDir dir;
    return ExaminerKey::load_or_create((dir / "someone_else.pem").string());
}

const EndTampering END_TAMPERINGS[] = {
    {"edited_last_details", [](auto &l, auto &) { set_detail(l[5], 99); }, 6, "line 6 was altered"},
    {"edited_last_time", [](auto &l, auto &) { set_time(l[5]); }, 6, "line 6 was altered"},
    {"trailing_space_on_last", [](auto &l, auto &) { l[5] += " "; }, 6, "line 6 was altered"},
    {"deleted_last_record", [](auto &l, auto &) { l.pop_back(); }, 6,
     "record 6 is missing at the end of the log"},
    {"deleted_last_three", [](auto &l, auto &) { l.resize(3); }, 4,
     "records 4 to 6 are missing at the end of the log"},
    {"emptied_file", [](auto &l, auto &) { l.clear(); }, 1,
     "records 1 to 6 are missing at the end of the log"},
    {"chain_recomputed_without_the_key",
     [](auto &l, auto &) {
         set_detail(l[2], 99);
         relink(l, 3);
     },
     3, "line 3 was altered (its signature does not verify)"},
    {"signed_again_with_another_key",
     [](auto &l, auto &log) {
         // Everything from line 3 on, and the head beside the case, by someone else's key.
         set_detail(l[2], 99);
         const auto key = foreign_key();
         for (std::size_t i = 2; i < l.size(); ++i)
             sign_again(l[i], *key, sha256_hex(l[i - 1]), i == 2);
         Json head = {{"format", "vtcasemire-case-log-head"},
                      {"records", 6},
                      {"sha256", sha256_hex(l[5])},
                      {"key", key->fingerprint()},
                      {"public_key", key->public_key_base64()}};
         head["sig"] = base64_encode(key->sign(dump_json(head, -1)));
         test::write_file(CustodyLog(log.string()).head_path(), dump_json(head, -1) + "\n");
     },
     6, "line 6 is not the record the head in the case file names", true},
};

class CustodyLogEndTampering : public ::testing::TestWithParam<EndTampering>
{
};

TEST_P(CustodyLogEndTampering, IsReportedWithTheRecordItNames)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 6);
    const std::optional<CustodyHead> saved = log.read_head(); // as a save puts it in the case
    ASSERT_TRUE(saved);
    std::vector<std::string> lines = lines_of(log.path());
    GetParam().edit(lines, fs::path(log.path()));
    write_lines(log.path(), lines);

    std::vector<std::pair<std::string, CustodyHead>> heads;
    if (GetParam().with_case_file_head)
        heads.emplace_back("the head in the case file", *saved);
    const ChainReport report = log.verify(heads);

    EXPECT_EQ(report.status, ChainReport::Status::Broken) << report.describe();
    EXPECT_EQ(report.first_bad_line, GetParam().first_bad_line) << report.problem;
    EXPECT_NE(report.problem.find(GetParam().problem), std::string::npos) << report.problem;
    EXPECT_FALSE(report.all_clear());
}

INSTANTIATE_TEST_SUITE_P(Edits, CustodyLogEndTampering, ::testing::ValuesIn(END_TAMPERINGS),
                         [](const auto &info) { return std::string(info.param.label); });

// A last record that lost only its line break is whole: it is no tampering, no interrupted
// write either, and the next record keeps it rather than cutting it away.
TEST(CustodyLog, ALastRecordWithoutItsLineBreakIsKept)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 6);
    std::string data = test::read_file(log.path());
    data.pop_back();
    test::write_file(log.path(), data);

    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact) << report.describe();
    EXPECT_EQ(report.records, 6);
    EXPECT_TRUE(report.last_line_break_missing);
    EXPECT_FALSE(report.incomplete_tail);
    EXPECT_NE(report.describe().find("line break is missing"), std::string::npos);

    const AppendResult next = log.append("note", Json{{"n", 7}});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.seq, 7);
    EXPECT_EQ(next.discarded_fragment_bytes, 0);
    EXPECT_EQ(test::read_file(log.path()).substr(0, data.size() + 1), data + "\n");
    const ChainReport after = log.verify();
    EXPECT_TRUE(after.all_clear()) << after.describe();
    EXPECT_EQ(after.records, 7);
}

// Records lost at the end while the case is open (a power cut, a hand edit): the next record
// does not take a lost one's number, and says which are missing.
TEST(CustodyLog, RecordsLostAtTheEndKeepTheirNumbers)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 6);
    std::vector<std::string> lines = lines_of(log.path());
    lines.resize(3);
    write_lines(log.path(), lines);

    const AppendResult next = log.append("note", Json{{"n", 7}});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.seq, 7);
    const Json last = parse_json(lines_of(log.path()).back());
    EXPECT_EQ(last["missing_records"]["from"], 4);
    EXPECT_EQ(last["missing_records"]["to"], 6);
    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Broken);
    EXPECT_EQ(report.first_bad_line, 4);
    EXPECT_NE(report.problem.find("records 4 to 6 are missing (line 4 holds record 7)"),
              std::string::npos)
        << report.problem;
}

// The end of the log is found from its head, whatever the length of the last line: a log with a
// line of megabytes (written before records were capped) costs a read of it once, then no more.
TEST(CustodyLog, TheEndIsFoundWithoutReadingALongLastLine)
{
    TempDir dir;
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
    // Two records as an older version wrote them: unsigned, no head, the second one huge.
    const std::string blob(8 << 20, 'p');
    Json first = {{"seq", 1},
                  {"time", "2024-01-01T00:00:00Z"},
                  {"user", "old"},
                  {"app_version", "0.9"},
                  {"action", "note"},
                  {"details", Json::object()},
                  {"prev", CUSTODY_GENESIS_HASH}};
    const std::string first_line = dump_line(first);
    Json second = first;
    second["seq"] = 2;
    second["details"] = {{"parameters", blob}};
    second["prev"] = sha256_hex(first_line);
    write_lines(log.path(), {first_line, dump_line(second)});

    const AppendResult once = log.append("note");
    ASSERT_TRUE(once.ok) << once.error;
    EXPECT_EQ(once.seq, 3);
    EXPECT_GT(once.tail_bytes_read, static_cast<std::int64_t>(blob.size()));
    const AppendResult again = log.append("note");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.seq, 4);
    EXPECT_LE(again.tail_bytes_read, 64 * 1024);

    const ChainReport report = log.verify();
    EXPECT_TRUE(report.intact()) << report.describe();
    EXPECT_EQ(report.unsigned_records, 2);
    EXPECT_NE(report.describe().find("records 1 to 2 were written before records were signed"),
              std::string::npos)
        << report.describe();
}

// What a record carries is bounded: a huge or deeply nested value from a result file becomes a
// note of its size and hash, and the log stays readable.
TEST(CustodyLog, ARecordCarriesAtMostItsBound)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 1);
    const std::string huge(2 << 20, 'x');
    Json deep = Json::array();
    for (int level = 0; level < 600; ++level)
        deep = Json::array({std::move(deep)});
    ASSERT_TRUE(
        log.append("imported", Json{{"parameters", huge}, {"polygons", deep}, {"note", "kept"}})
            .ok);

    const std::vector<std::string> lines = lines_of(log.path());
    EXPECT_LT(lines.back().size(), MAX_RECORD_BYTES + 4096);
    const ChainReport report = log.verify();
    EXPECT_TRUE(report.all_clear()) << report.describe();
    const Json details = log.read().back().details;
    EXPECT_EQ(details["note"], "kept");
    EXPECT_EQ(details["parameters"]["omitted"], "too large for the case log");
    EXPECT_EQ(details["parameters"]["sha256"], sha256_hex(dump_json(Json(huge), -1)));
    EXPECT_EQ(details["parameters"]["bytes"], static_cast<std::int64_t>(huge.size() + 2));
    EXPECT_LE(json_depth(details), MAX_VALUE_DEPTH);
    EXPECT_NE(dump_json(details, -1).find("nested too deep for the case log"), std::string::npos);
}

// Without the examiner key no record is written at all: an unsigned one would read as tampering.
TEST(CustodyLog, NoRecordWithoutTheKey)
{
    TempDir home;
    test::write_file(home / ".config", "a file where the configuration folder should be");
    const test::ScopedEnv env("HOME", home.str().c_str());
    const CustodyLog log = CustodyLog::for_project((home / "case.vtvproj").string());
    const AppendResult result = log.append("note");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("Cannot sign"), std::string::npos) << result.error;
    EXPECT_FALSE(log.exists());
}

// What an examiner writes down reads back in the forms it is likely to take.
TEST(CustodyHead, ReadsAHeadWrittenDown)
{
    const std::string sha = sha256_hex("x");
    std::string upper = sha;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string &text : {"record 57, SHA-256 " + sha, "57 " + sha, "57:" + sha,
                                    sha + " (record 57)", "  record 57\n  SHA-256: " + upper}) {
        const auto head = CustodyHead::parse_text(text);
        ASSERT_TRUE(head) << text;
        EXPECT_EQ(head->records, 57) << text;
        EXPECT_EQ(head->sha256, sha) << text;
    }
    EXPECT_EQ(CustodyHead::parse_text(CustodyHead{57, sha}.text())->records, 57);
    EXPECT_FALSE(CustodyHead::parse_text("record 57"));
    EXPECT_FALSE(CustodyHead::parse_text(sha));
    EXPECT_FALSE(CustodyHead::parse_text("57 " + sha.substr(0, 40)));
}

// ---- Crashes and concurrent writers -------------------------------------------------------------

TEST(CustodyLog, WriterKilledInTheMiddleOfARecordLeavesEarlierLinesValid)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 5);
    const std::string before = test::read_file(log.path());

    // The child may write only half of its next record: the kernel cuts the write at the limit
    // and kills the process (SIGXFSZ) when our write loop tries to go on.
    const std::string blob(200000, 'x');
    // The limits are set in the child alone, since they would otherwise hold for the rest of the
    // test run.
    const int status = in_child([&] {
        // SIGXFSZ dumps core by default; a limit of zero keeps the child from leaving a core file.
        const struct rlimit no_core
        {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &no_core);
        // The limit applies to the size of the file, not to a single write, so the bytes already
        // there are added to the 100000 that may still go in.
        const auto limit = static_cast<rlim_t>(before.size() + blob.size() / 2);
        const struct rlimit size_limit
        {
            limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &size_limit);
        log.append("big", Json{{"blob", blob}});
    });
    // Had append returned, in_child would have ended the process with exit code 0. Death by signal
    // proves that it was stopped inside append.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    // Half a record is on disk after the five whole ones, which are untouched and still valid.
    const std::string torn = test::read_file(log.path());
    ASSERT_EQ(torn.size(), before.size() + blob.size() / 2);
    EXPECT_EQ(torn.substr(0, before.size()), before);
    // A last line without its newline counts neither as a record nor as a break: the chain stays
    // intact and the fragment is reported separately with its size.
    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact);
    EXPECT_EQ(report.records, 5);
    EXPECT_TRUE(report.incomplete_tail);
    EXPECT_EQ(report.incomplete_tail_bytes, static_cast<std::int64_t>(blob.size() / 2));
    EXPECT_EQ(log.read().size(), 5u);

    // The next record replaces the fragment, says so, and continues the chain.
    const AppendResult next = log.append("note", Json{{"n", 6}});
    ASSERT_TRUE(next.ok) << next.error;
    // The fragment never counted as record 6, so that number is used again.
    EXPECT_EQ(next.seq, 6);
    EXPECT_EQ(next.discarded_fragment_bytes, static_cast<std::int64_t>(blob.size() / 2));
    const std::string repaired = test::read_file(log.path());
    EXPECT_EQ(repaired.substr(0, before.size()), before);
    const ChainReport after = log.verify();
    EXPECT_EQ(after.status, ChainReport::Status::Intact);
    EXPECT_FALSE(after.incomplete_tail);
    EXPECT_EQ(after.records, 6);
    // The loss is recorded in the log too, in a field beside `details`, with the same byte count
    // that append returned.
    const Json last = parse_json(lines_of(log.path()).back());
    EXPECT_EQ(last["discarded_fragment"]["bytes"], blob.size() / 2);
}

TEST(CustodyLog, WriterKilledAtAnyMomentLeavesEveryWholeLineValid)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 1);
    // The child sends one byte through this pipe after each append has returned, which tells the
    // parent how many records are surely complete.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const std::string blob(64 * 1024, 'y');
        // Numbering starts at 2 because make_log has already written record 1.
        for (int i = 2;; ++i) {
            log.append("note", Json{{"n", i}, {"blob", blob}});
            const char done = 1;
            if (::write(ready[1], &done, 1) != 1)
                ::_exit(1);
        }
    }
    ::close(ready[1]);
    // The child never ends by itself: it is killed however this test ends.
    struct Reaper
    {
        pid_t pid;
        int status = 0;
        bool reaped = false;
        // May be called more than once. After waitpid the system may give the pid to another
        // process, so `reaped` keeps a second call from sending a signal to it.
        int kill_and_wait()
        {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                reaped = true;
            }
            return status;
        }
        // A failed ASSERT returns from the test at once, and this destructor then stops the
        // endless child.
        ~Reaper() { kill_and_wait(); }
    } child{pid};
    // Wait until the child has written a few records, then kill it wherever it is.
    for (int seen = 0; seen < 4;) {
        char byte;
        // The parent has closed its own write end, so if the child dies early, read returns 0 and
        // the test fails instead of waiting forever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ++seen;
    }
    const int status = child.kill_and_wait();
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact) << report.describe();
    // One record from make_log and the four acknowledged ones. There may be more, as the child
    // kept writing until the signal arrived.
    EXPECT_GE(report.records, 5);
    const std::vector<CustodyRecord> records = log.read();
    ASSERT_EQ(static_cast<int>(records.size()), report.records);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].seq, static_cast<std::int64_t>(i + 1));

    // Whether or not the kill left a fragment, the next append must succeed and add exactly one
    // record.
    ASSERT_TRUE(log.append("note").ok);
    const ChainReport after = log.verify();
    EXPECT_EQ(after.status, ChainReport::Status::Intact);
    EXPECT_FALSE(after.incomplete_tail);
    EXPECT_EQ(after.records, report.records + 1);
}

TEST(CustodyLog, ConcurrentWritersKeepOneChain)
{
    TempDir dir;
    // The log does not exist yet, so the writers also compete for creating it and for writing
    // record 1.
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
    constexpr int THREADS = 3;
    constexpr int EACH = 30;

    // Another process writes at the same time as three threads of this one.
    const pid_t pid = ::fork();
    // The fork comes before the threads start. A fork copies only the calling thread, and a lock
    // held by another one at that moment would stay locked in the child.
    if (pid == 0) {
        // A failed expectation in the child would not reach the parent's test result, so failure
        // is passed on as exit code 1.
        for (int i = 0; i < EACH; ++i)
            if (!log.append("from_process").ok)
                ::_exit(1);
        ::_exit(0);
    }
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop goes on changing it. `log` is shared by reference
    // and outlives the threads, which are joined below.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < EACH; ++i)
                EXPECT_TRUE(log.append("from_thread", Json{{"thread", t}, {"i", i}}).ok);
        });
    for (auto &thread : threads)
        thread.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact) << report.describe();
    // (3 + 1) * 30 = 120 records. Two writers that built on the same last line would repeat a
    // sequence number and a link, and the chain would not be intact.
    EXPECT_EQ(report.records, (THREADS + 1) * EACH);
}

// ---- Fingerprint look-up -----------------------------------------------------------------------

TEST(CustodyLog, LatestFingerprintOfAVideo)
{
    TempDir dir;
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
    // The time is the same for each record, so hash and size tell which one was picked.
    const auto fingerprint = [](const char *id, const char *path, const char *sha, int size) {
        return Json{{"video_id", id},
                    {"path", path},
                    {"size", size},
                    {"mtime", "2025-01-01T00:00:00Z"},
                    {"sha256", sha}};
    };
    ASSERT_TRUE(log.append(custody_action::VIDEO_ADDED, fingerprint("v1", "/a.mp4", "aa", 1)).ok);
    ASSERT_TRUE(log.append(custody_action::VIDEO_ADDED, fingerprint("v2", "/b.mp4", "bb", 2)).ok);
    ASSERT_TRUE(
        log.append(custody_action::VIDEO_FINGERPRINTED, fingerprint("v1", "/a.mp4", "a2", 3)).ok);
    // Records that are not fingerprints never count, whatever they carry.
    ASSERT_TRUE(log.append(custody_action::CLIP_EXPORTED,
                           Json{{"video_id", "v1"}, {"path", "/a.mp4"}, {"sha256", "zz"}})
                    .ok);
    // The newest record for this video, with all the fields of a fingerprint: only its action can
    // rule it out.
    ASSERT_TRUE(log.append(custody_action::FILE_CHANGED, fingerprint("v1", "/a.mp4", "cc", 4)).ok);

    const auto a = log.latest_fingerprint("/a.mp4");
    ASSERT_TRUE(a);
    // The third record wins over the first because it is later in the log.
    EXPECT_EQ(a->sha256, "a2");
    EXPECT_EQ(a->size, 3);
    EXPECT_EQ(a->mtime, "2025-01-01T00:00:00Z");
    // By id: a case moved elsewhere has other paths but the same videos.
    const auto b = log.latest_fingerprint("/moved/b.mp4", "v2");
    ASSERT_TRUE(b);
    // No record holds the moved path, so the match can come only from the id.
    EXPECT_EQ(b->sha256, "bb");
    EXPECT_FALSE(log.latest_fingerprint("/c.mp4"));
    // Once an id is given, a matching path is not enough: /a.mp4 is in the log, but not for v3.
    EXPECT_FALSE(log.latest_fingerprint("/a.mp4", "v3"));
}

// ---- Save As -----------------------------------------------------------------------------------

TEST(CustodyLog, CarriedToANewCaseFileContinuesTheChainThere)
{
    TempDir dir;
    const CustodyLog old_log = make_log(dir, 3);
    const std::string old_bytes = test::read_file(old_log.path());
    const fs::path new_case = dir / "elsewhere" / "Renamed.vtvproj";
    fs::create_directories(new_case.parent_path());

    // The return value is the error text, and empty means success.
    ASSERT_EQ(old_log.carry_to(new_case.string()), "");

    const CustodyLog new_log = CustodyLog::for_project(new_case.string());
    // The log is copied, not moved, and the old one gets no record about it.
    EXPECT_EQ(test::read_file(old_log.path()), old_bytes);
    const std::string new_bytes = test::read_file(new_log.path());
    EXPECT_EQ(new_bytes.substr(0, old_bytes.size()), old_bytes);
    const ChainReport report = new_log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact);
    // Three carried records and the one that notes the move.
    EXPECT_EQ(report.records, 4);
    const CustodyRecord saved_as = new_log.read().back();
    EXPECT_EQ(saved_as.action, custody_action::CASE_SAVED_AS);
    // Both ends are named by case file, not by log file.
    EXPECT_EQ(saved_as.details["from"], (dir / "case.vtvproj").string());
    EXPECT_EQ(saved_as.details["to"], new_case.string());
    EXPECT_EQ(saved_as.details["carried_records"], 3);
    // The hash covers the whole old log, newlines included, so the copied part can later be
    // checked against it.
    EXPECT_EQ(saved_as.details["carried_sha256"], sha256_hex(old_bytes));
}

TEST(CustodyLog, CarryingKeepsALogAlreadyAtTheTarget)
{
    TempDir dir;
    const CustodyLog old_log = make_log(dir, 2);
    const fs::path target = dir / "other" / "Other.vtvproj";
    fs::create_directories(target.parent_path());
    const CustodyLog other = CustodyLog::for_project(target.string());
    ASSERT_TRUE(other.append("other case").ok);
    const std::string other_bytes = test::read_file(other.path());

    ASSERT_EQ(old_log.carry_to(target.string()), "");

    std::vector<fs::path> kept;
    for (const auto &entry : fs::directory_iterator(target.parent_path()))
        if (entry.path().filename().string().starts_with(
                "Other.vtvproj.custody.jsonl.superseded-") &&
            !entry.path().string().ends_with(".head.json"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(kept[0]), other_bytes);
    // With its own head beside it, which still matches it.
    const ChainReport superseded = CustodyLog(kept[0].string()).verify();
    EXPECT_TRUE(superseded.intact()) << superseded.describe();
    ASSERT_EQ(superseded.heads.size(), 1u);
    EXPECT_TRUE(superseded.heads[0].matches);
    EXPECT_EQ(other.verify().records, 3);
}

TEST(CustodyLog, NothingToCarryWithoutALog)
{
    TempDir dir;
    const CustodyLog none = CustodyLog::for_project((dir / "case.vtvproj").string());
    // Having no log is a success, not an error, and no empty log is created at the target.
    EXPECT_EQ(none.carry_to((dir / "new.vtvproj").string()), "");
    EXPECT_FALSE(fs::exists(dir / "new.vtvproj.custody.jsonl"));

    // Saving onto itself neither copies nor adds a record.
    const CustodyLog log = make_log(dir, 2);
    EXPECT_EQ(log.carry_to((dir / "case.vtvproj").string()), "");
    EXPECT_EQ(log.verify().records, 2);
}

} // namespace
} // namespace casemire
