/*
 * Runs two readers, one for analysis results and one for case logs, on arbitrary bytes and aborts
 * as soon as a rule they must keep is broken. set_work_dir has to come first: it builds a video,
 * its fingerprint, a signing key and a signed log, and keeps them in one shared Work that both
 * targets and both seed makers use. Each target writes its input to a fixed path in that folder,
 * passes it through the reader and checks the outcome. Because the paths are reused, two runs must
 * not use one folder at the same time.
 */
#include "fuzz_readers.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "core/analysis_import.h"
#include "core/custody_log.h"
#include "core/examiner_key.h"
#include "core/fingerprint.h"
#include "core/json_format.h"

namespace casemire::fuzz {
namespace {

namespace fs = std::filesystem;

// What a failed check does: the same as a crash, so both drivers stop on it with the input.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

// Unlike assert this stays active in release builds. The do and while wrapper makes it a single
// statement, so it can stand under an if without braces, as the targets below use it.
#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            fail(#condition);                                                                      \
    } while (false)

struct Work
{
    fs::path dir;
    std::vector<ImportCandidate> candidates;
    FileFingerprint video;
    std::shared_ptr<const ExaminerKey> key;
    std::string seed_log;
    std::string seed_head;
};

std::unique_ptr<Work> &work_slot()
{
    static std::unique_ptr<Work> work;
    return work;
}

void write_bytes(const fs::path &path, std::string_view data)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        fail("cannot write a work file");
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size())
        fail("cannot write a work file");
    std::fclose(f);
}

// A file that cannot be read gives an empty string, which the size comparison after an append then
// rejects.
std::string read_bytes(const fs::path &path)
{
    try {
        return read_text_file(path.string());
    } catch (const std::exception &) {
        return {};
    }
}

Work &work()
{
    if (!work_slot())
        fail("set_work_dir was not called");
    return *work_slot();
}

// Checks length and characters, not where the hyphens stand. That is enough to keep slashes and
// dots out: x/../../outside fails on both counts, with 15 characters instead of 36.
bool is_case_uuid(const std::string &id)
{
    return id.size() == 36 && id.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

} // namespace

void set_work_dir(const std::string &dir)
{
    auto w = std::make_unique<Work>();
    w->dir = dir;
    for (const char *sub : {"results/door-thumbnails", "thumbs", "log", "seed"})
        fs::create_directories(w->dir / sub);
    // The case video the results are matched to, and the thumbnails beside the result.
    std::string bytes(4096, '\0');
    // A fixed pattern, so the video has the same hash on every run: the first bytes are 7, 138
    // and, from 269 cut to eight bits, 13.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    write_bytes(w->dir / "door.mp4", bytes);
    const FingerprintResult print = fingerprint_file((w->dir / "door.mp4").string());
    if (!print.ok())
        fail("cannot fingerprint the work video");
    w->video = print.fingerprint;
    w->candidates = {{"0b7f3c2e-1d4a-4e8b-9c6f-2a5d7e9b1c3f", w->video.path, w->video, {}}};
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30)), jpeg);
    write_bytes(w->dir / "results" / "door-thumbnails" / "event_a.jpg",
                std::string(jpeg.begin(), jpeg.end()));
    // Begins with the three bytes of a JPEG signature but holds no image, for the seed event that
    // names it as thumbnail.
    write_bytes(w->dir / "results" / "fake.jpg", "\xFF\xD8\xFF not a picture");

    w->key = ExaminerKey::load_or_create((w->dir / "key.pem").string());
    if (!w->key)
        fail("cannot create the work key");
    // A log as the application writes it: a few records of the kinds a case holds.
    const CustodyLog seed((w->dir / "seed" / "case.vtvproj.custody.jsonl").string(), w->key);
    seed.append(custody_action::CASE_CREATED, Json{{"name", "Case"}});
    // The byte E9 alone is not valid UTF-8, so the log has to carry a path that JSON text cannot
    // hold directly. case_log_reader looks up this same path.
    seed.append(custody_action::VIDEO_ADDED, Json{{"video_id", "v1"},
                                                  {"path", "/cases/caf\xe9.mp4"},
                                                  {"size", 4096},
                                                  {"mtime", "2025-01-01T00:00:00Z"},
                                                  {"sha256", w->video.sha256}});
    seed.append(custody_action::ANALYSIS_RUN,
                Json{{"video_id", "v1"},
                     {"parameters", {{"motion", {{"threshold", 500}}}}},
                     {"events", 3}});
    seed.append(custody_action::CASE_SAVED,
                Json{{"path", "/cases/Case.vtvproj"}, {"sha256", std::string(64, 'a')}});
    w->seed_log = read_bytes(seed.path());
    w->seed_head = read_bytes(seed.head_path());
    work_slot() = std::move(w);
}

bool result_reader(const std::uint8_t *data, std::size_t size)
{
    Work &w = work();
    const fs::path result = w.dir / "results" / "door.json";
    write_bytes(result, std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string thumbs = (w.dir / "thumbs").string();
    const AnalysisImportRead read = read_analysis_result(result.string(), w.candidates, thumbs);
    if (!read.import) {
        FUZZ_CHECK(!read.error.empty());
        return false;
    }
    // What may be stored: the case's own ids, thumbnails only in the case's folder, values
    // a case file and its log can hold.
    const AnalysisImport &import = *read.import;
    FUZZ_CHECK(import.fingerprint.sha256 == w.video.sha256);
    for (const Event &e : import.events) {
        FUZZ_CHECK(is_case_uuid(e.id));
        FUZZ_CHECK(e.video_id == w.candidates[0].video_id);
        FUZZ_CHECK(json_depth(e.metadata) <= MAX_VALUE_DEPTH);
        // An event may have no thumbnail. Otherwise the file must lie directly in the folder: for
        // thumbs/../a.jpg the parent is thumbs/.., which is not equal and fails.
        if (!e.thumbnail.empty())
            FUZZ_CHECK(fs::path(e.thumbnail).parent_path() == fs::path(thumbs));
    }
    const Json record = analysis_import_record(import, static_cast<int>(import.events.size()));
    FUZZ_CHECK(json_depth(record) <= MAX_VALUE_DEPTH + 1);
    discard_analysis_import(import);
    return true;
}

bool case_log_reader(const std::uint8_t *data, std::size_t size, bool with_head, bool append)
{
    Work &w = work();
    const CustodyLog log((w.dir / "log" / "case.vtvproj.custody.jsonl").string(), w.key);
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    write_bytes(log.path(), bytes);
    std::error_code ec;
    // Written anew each time, because an append in an earlier run leaves a different head behind.
    if (with_head)
        write_bytes(log.head_path(), w.seed_head);
    else
        fs::remove(log.head_path(), ec);

    const ChainReport report = log.verify();
    FUZZ_CHECK(!report.describe().empty());
    const std::vector<CustodyRecord> records = log.read();
    if (report.intact())
        FUZZ_CHECK(static_cast<int>(records.size()) == report.records);
    // The seed's bytes with its own head are the one input that must verify whole.
    if (with_head && bytes == w.seed_log)
        FUZZ_CHECK(report.all_clear());
    // The results of these two calls are dropped: they only have to get through any input without
    // a crash. The head parser sees at most the first 4096 bytes.
    CustodyLog::latest_fingerprint_in(records, "/cases/caf\xe9.mp4", "v1");
    CustodyHead::parse_text(bytes.substr(0, 4096));

    if (!append)
        return report.intact();
    const AppendResult appended = log.append("fuzz", Json{{"n", 1}});
    FUZZ_CHECK(appended.ok);
    // Earlier bytes stay as they were, but for a cut-off fragment the append took away.
    const std::string after = read_bytes(log.path());
    // With 1000 bytes of input and a 40 byte fragment removed, kept is 960: the new file must be
    // longer than that and begin with the same 960 bytes. A fragment count above size would wrap
    // to a huge value and fail the check too.
    const std::size_t kept = size - static_cast<std::size_t>(appended.discarded_fragment_bytes);
    FUZZ_CHECK(after.size() > kept && after.compare(0, kept, bytes.substr(0, kept)) == 0);
    // The record written is whole and signed, the last line, and what the head now names.
    const std::vector<CustodyRecord> now = log.read();
    FUZZ_CHECK(!now.empty() && now.back().line_sha256 == appended.line_sha256);
    FUZZ_CHECK(now.back().key == w.key->fingerprint());
    FUZZ_CHECK(
        ExaminerKey::verify(w.key->public_key(), now.back().signed_text, now.back().signature));
    const std::optional<CustodyHead> head = log.read_head();
    FUZZ_CHECK(head && head->signature_valid && head->sha256 == appended.line_sha256 &&
               head->records == appended.seq);
    // The report dates from before the append, so the answer is about the input and not about the
    // extended log.
    return report.intact();
}

std::vector<std::string> result_seeds()
{
    const Work &w = work();
    Json detections = {{"type", "detections"},
                       {"scale", Json::array({320, 240})},
                       {"items", Json::array({{{"class", "person"},
                                               {"score", 0.91},
                                               {"xyxy", Json::array({10, 20, 60, 120})}}})}};
    Json events = Json::array();
    // The thumbnail path lies outside the work folder, but its last folder and file name match the
    // picture that set_work_dir placed beside the result.
    events.push_back({{"id", "1c3e5a7b-9d2f-4a6c-8e0b-2d4f6a8c0e1f"},
                      {"video_id", "remote"},
                      {"frame", 12},
                      {"timestamp", 0.48},
                      {"type", "rfdetr"},
                      {"confidence", 0.91},
                      {"thumbnail", "/scratch/door-thumbnails/event_a.jpg"},
                      {"metadata", detections}});
    // An id shaped like a path, a false picture and notes that are not UTF-8. The seed is still
    // expected to import, so the reader has to deal with these without refusing the whole result.
    events.push_back({{"id", "x/../../outside"},
                      {"video_id", "remote"},
                      {"frame", 40},
                      {"timestamp", 1.6},
                      {"type", "motion"},
                      {"confidence", 0.5},
                      {"thumbnail", "fake.jpg"},
                      {"notes", "caf\xe9"},
                      {"metadata", {{"type", "motion_regions"}, {"regions", Json::array()}}}});
    const Json result = {
        {"format", "vtcasemire-analysis-result"},
        {"version", 1},
        {"video",
         {{"path", "/evidence/door.mp4"},
          {"name", "door.mp4"},
          {"size", w.video.size},
          {"mtime", w.video.mtime},
          {"sha256", w.video.sha256}}},
        {"analytics", Json::array({"motion", "rfdetr"})},
        {"parameters",
         {{"motion", {{"threshold", 500}}}, {"rfdetr", {{"classes", Json::array({"person"})}}}}},
        {"polygons",
         Json::array({{{"name", "Door"},
                       {"points", Json::array({Json::array({0.1, 0.2}), Json::array({0.9, 0.2}),
                                               Json::array({0.5, 0.9})})}}})},
        {"frame_range", Json::array({0, 99})},
        {"frames_read", 100},
        {"outcome", "completed"},
        {"app_version", "0.1.0"},
        {"events", events}};
    return {dump_json(result), dump_json(result, -1)};
}

std::vector<std::string> case_log_seeds()
{
    const Work &w = work();
    std::string no_break = w.seed_log;
    no_break.pop_back();
    // Three lines as versions before signing wrote them.
    std::string legacy;
    // The chain starts from the genesis hash; each later prev is the hash of the line before it,
    // taken without its line break.
    std::string prev = CUSTODY_GENESIS_HASH;
    for (int seq = 1; seq <= 3; ++seq) {
        const std::string line = dump_json(Json{{"seq", seq},
                                                {"time", "2024-01-01T00:00:00Z"},
                                                {"user", "old"},
                                                {"app_version", "0.9"},
                                                {"action", "note"},
                                                {"details", {{"n", seq}}},
                                                {"prev", prev}},
                                           -1);
        legacy += line + "\n";
        prev = sha256_hex(line);
    }
    // The order matters: the test verifies the first two entries by index. The last one puts a
    // signed log after unsigned lines, so its first signed record does not link to the line before
    // it.
    return {w.seed_log, no_break, legacy, legacy + w.seed_log};
}

} // namespace casemire::fuzz
