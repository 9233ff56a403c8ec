// The case log: record form and chain, tampering found at the right line, a writer killed in the
// middle of a record, concurrent writers, fingerprint look-up and carrying the log to a new case
// file.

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
    return value.dump(-1, ' ', true);
}

// A log of `count` records whose details are {"n": <record number>}.
CustodyLog make_log(const TempDir &dir, int count)
{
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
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
        std::vector<std::string> expected{"seq",     "time", "user", "app_version", "action",
                                          "details", "prev", "key"};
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
        test::write_file(dir / "signed.txt", lines[i].substr(0, lines[i].size() - sig_member.size()) + "}");
        test::write_file(dir / "sig.bin", *base64_decode(record["sig"].get<std::string>()));
        const std::string key = ExaminerKey::for_user()->path();
        ASSERT_EQ(test::run_command("openssl pkey -in " + test::shell_quote(key) + " -pubout -out " +
                                    test::shell_quote((dir / "pub.pem").string())),
                  0);
        EXPECT_EQ(test::run_command("openssl pkeyutl -verify -pubin -inkey " +
                                    test::shell_quote((dir / "pub.pem").string()) +
                                    " -rawin -in " + test::shell_quote((dir / "signed.txt").string()) +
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

    ASSERT_TRUE(log.append("note", Json{{"text", "line\nbreak and \u00e9"}}).ok);

    const std::string after = test::read_file(log.path());
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(after.substr(0, before.size()), before);
    // One more line, pure ASCII, however the details read.
    EXPECT_EQ(lines_of(log.path()).size(), 5u);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_EQ(log.read().back().details["text"], "line\nbreak and \u00e9");
}

TEST(CustodyLog, RefusesWhatItCannotWrite)
{
    TempDir dir;
    const CustodyLog nowhere((dir / "no such folder" / "case.vtvproj.custody.jsonl").string());
    const AppendResult missing_folder = nowhere.append("note");
    EXPECT_FALSE(missing_folder.ok);
    EXPECT_FALSE(missing_folder.error.empty());

    const CustodyLog log = make_log(dir, 1);
    const std::string before = test::read_file(log.path());
    const AppendResult not_an_object = log.append("note", Json::array({1, 2}));
    EXPECT_FALSE(not_an_object.ok);
    EXPECT_EQ(test::read_file(log.path()), before);

    EXPECT_EQ(CustodyLog((dir / "absent.jsonl").string()).verify().status,
              ChainReport::Status::NoLog);
}

// ---- Tampering ------------------------------------------------------------------------------

struct Tampering
{
    const char *label;
    // Changes the lines of a six-record log.
    void (*edit)(std::vector<std::string> &lines);
    int first_bad_line;
    const char *problem; // part of the report's sentence
};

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
    GetParam().edit(lines);
    write_lines(log.path(), lines);

    const ChainReport report = log.verify();

    EXPECT_EQ(report.status, ChainReport::Status::Broken);
    EXPECT_EQ(report.first_bad_line, GetParam().first_bad_line) << report.problem;
    EXPECT_NE(report.problem.find(GetParam().problem), std::string::npos) << report.problem;
    EXPECT_NE(report.describe().find("broken at line " + std::to_string(GetParam().first_bad_line)),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Edits, CustodyLogTampering, ::testing::ValuesIn(TAMPERINGS),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- Crashes and concurrent writers -------------------------------------------------------------

TEST(CustodyLog, WriterKilledInTheMiddleOfARecordLeavesEarlierLinesValid)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 5);
    const std::string before = test::read_file(log.path());

    // The child may write only half of its next record: the kernel cuts the write at the limit
    // and kills the process (SIGXFSZ) when our write loop tries to go on.
    const std::string blob(200000, 'x');
    const int status = in_child([&] {
        const struct rlimit no_core
        {
            0, 0
        };
        ::setrlimit(RLIMIT_CORE, &no_core);
        const auto limit = static_cast<rlim_t>(before.size() + blob.size() / 2);
        const struct rlimit size_limit
        {
            limit, limit
        };
        ::setrlimit(RLIMIT_FSIZE, &size_limit);
        log.append("big", Json{{"blob", blob}});
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    // Half a record is on disk after the five whole ones, which are untouched and still valid.
    const std::string torn = test::read_file(log.path());
    ASSERT_EQ(torn.size(), before.size() + blob.size() / 2);
    EXPECT_EQ(torn.substr(0, before.size()), before);
    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact);
    EXPECT_EQ(report.records, 5);
    EXPECT_TRUE(report.incomplete_tail);
    EXPECT_EQ(report.incomplete_tail_bytes, static_cast<std::int64_t>(blob.size() / 2));
    EXPECT_EQ(log.read().size(), 5u);

    // The next record replaces the fragment, says so, and continues the chain.
    const AppendResult next = log.append("note", Json{{"n", 6}});
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.seq, 6);
    EXPECT_EQ(next.discarded_fragment_bytes, static_cast<std::int64_t>(blob.size() / 2));
    const std::string repaired = test::read_file(log.path());
    EXPECT_EQ(repaired.substr(0, before.size()), before);
    const ChainReport after = log.verify();
    EXPECT_EQ(after.status, ChainReport::Status::Intact);
    EXPECT_FALSE(after.incomplete_tail);
    EXPECT_EQ(after.records, 6);
    const Json last = parse_json(lines_of(log.path()).back());
    EXPECT_EQ(last["discarded_fragment"]["bytes"], blob.size() / 2);
}

TEST(CustodyLog, WriterKilledAtAnyMomentLeavesEveryWholeLineValid)
{
    TempDir dir;
    const CustodyLog log = make_log(dir, 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const std::string blob(64 * 1024, 'y');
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
        int kill_and_wait()
        {
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                reaped = true;
            }
            return status;
        }
        ~Reaper() { kill_and_wait(); }
    } child{pid};
    // Wait until the child has written a few records, then kill it wherever it is.
    for (int seen = 0; seen < 4;) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ++seen;
    }
    const int status = child.kill_and_wait();
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    const ChainReport report = log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact) << report.describe();
    EXPECT_GE(report.records, 5);
    const std::vector<CustodyRecord> records = log.read();
    ASSERT_EQ(static_cast<int>(records.size()), report.records);
    for (std::size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].seq, static_cast<std::int64_t>(i + 1));

    ASSERT_TRUE(log.append("note").ok);
    const ChainReport after = log.verify();
    EXPECT_EQ(after.status, ChainReport::Status::Intact);
    EXPECT_FALSE(after.incomplete_tail);
    EXPECT_EQ(after.records, report.records + 1);
}

TEST(CustodyLog, ConcurrentWritersKeepOneChain)
{
    TempDir dir;
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
    constexpr int THREADS = 3;
    constexpr int EACH = 30;

    // Another process writes at the same time as three threads of this one.
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0; i < EACH; ++i)
            if (!log.append("from_process").ok)
                ::_exit(1);
        ::_exit(0);
    }
    std::vector<std::thread> threads;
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
    EXPECT_EQ(report.records, (THREADS + 1) * EACH);
}

// ---- Fingerprint look-up -----------------------------------------------------------------------

TEST(CustodyLog, LatestFingerprintOfAVideo)
{
    TempDir dir;
    const CustodyLog log = CustodyLog::for_project((dir / "case.vtvproj").string());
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
    ASSERT_TRUE(log.append(custody_action::FILE_CHANGED, fingerprint("v1", "/a.mp4", "cc", 4)).ok);

    const auto a = log.latest_fingerprint("/a.mp4");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->sha256, "a2");
    EXPECT_EQ(a->size, 3);
    EXPECT_EQ(a->mtime, "2025-01-01T00:00:00Z");
    // By id: a case moved elsewhere has other paths but the same videos.
    const auto b = log.latest_fingerprint("/moved/b.mp4", "v2");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->sha256, "bb");
    EXPECT_FALSE(log.latest_fingerprint("/c.mp4"));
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

    ASSERT_EQ(old_log.carry_to(new_case.string()), "");

    const CustodyLog new_log = CustodyLog::for_project(new_case.string());
    EXPECT_EQ(test::read_file(old_log.path()), old_bytes);
    const std::string new_bytes = test::read_file(new_log.path());
    EXPECT_EQ(new_bytes.substr(0, old_bytes.size()), old_bytes);
    const ChainReport report = new_log.verify();
    EXPECT_EQ(report.status, ChainReport::Status::Intact);
    EXPECT_EQ(report.records, 4);
    const CustodyRecord saved_as = new_log.read().back();
    EXPECT_EQ(saved_as.action, custody_action::CASE_SAVED_AS);
    EXPECT_EQ(saved_as.details["from"], (dir / "case.vtvproj").string());
    EXPECT_EQ(saved_as.details["to"], new_case.string());
    EXPECT_EQ(saved_as.details["carried_records"], 3);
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
        if (entry.path().filename().string().starts_with("Other.vtvproj.custody.jsonl.superseded-") &&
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
    EXPECT_EQ(none.carry_to((dir / "new.vtvproj").string()), "");
    EXPECT_FALSE(fs::exists(dir / "new.vtvproj.custody.jsonl"));

    // Saving onto itself neither copies nor adds a record.
    const CustodyLog log = make_log(dir, 2);
    EXPECT_EQ(log.carry_to((dir / "case.vtvproj").string()), "");
    EXPECT_EQ(log.verify().records, 2);
}

} // namespace
} // namespace casemire
