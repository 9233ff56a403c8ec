#include "core/analysis_import.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "utils/logging.h"

namespace fs = std::filesystem;

namespace casemire {

namespace {

auto logger()
{
    return logging::get_logger("core.analysis_import");
}

// The headless analyzer's own format name: a file of another kind is not taken for a result.
constexpr const char *RESULT_FORMAT = "vtcasemire-analysis-result";
// Result files stay small even for long videos (events, not pictures); a bound keeps a file of
// the wrong kind from being read whole into memory.
constexpr std::uintmax_t MAX_RESULT_BYTES = std::uintmax_t(512) << 20;
constexpr std::uintmax_t MAX_THUMBNAIL_BYTES = std::uintmax_t(16) << 20;

std::string file_name(const std::string &path)
{
    return fs::path(path).filename().string();
}

std::string short_hash(const std::string &sha)
{
    return sha.size() > 12 ? sha.substr(0, 12) + "..." : sha;
}

bool is_hex_digest(const std::string &text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A thumbnail the result names: at its recorded path, or by its file name beside the result (a
// result and its thumbnails usually travel together from the machine that ran the job).
std::optional<fs::path> find_thumbnail(const std::string &recorded, const fs::path &result_path)
{
    if (recorded.empty())
        return std::nullopt;
    const fs::path name = fs::path(recorded).filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const fs::path folder = result_path.parent_path();
    const std::vector<fs::path> places = {
        fs::path(recorded).is_absolute() ? fs::path(recorded) : folder / recorded,
        folder / (result_path.stem().string() + "-thumbnails") / name,
        folder / "thumbnails" / name,
        folder / name,
    };
    std::error_code ec;
    for (const auto &place : places) {
        if (fs::is_regular_file(place, ec) && fs::file_size(place, ec) <= MAX_THUMBNAIL_BYTES &&
            !ec)
            return place;
    }
    return std::nullopt;
}

bool is_jpeg(const std::string &bytes)
{
    return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

std::optional<std::string> read_small_file(const fs::path &path, std::uintmax_t limit)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof())
        return std::nullopt;
    return text.str();
}

// The fingerprint a candidate has now: the recorded one while the file keeps its size and time,
// else a fresh hash when the size could match at all.
std::optional<FileFingerprint> current_fingerprint(const ImportCandidate &candidate,
                                                   std::int64_t wanted_size, std::stop_token stop,
                                                   bool &cancelled)
{
    const auto stat = stat_file(candidate.path);
    if (!stat)
        return std::nullopt;
    if (candidate.recorded && candidate.recorded->stat() == *stat)
        return candidate.recorded;
    if (stat->size != wanted_size)
        return std::nullopt;
    const FingerprintResult hashed = fingerprint_file(candidate.path, stop);
    if (hashed.cancelled())
        cancelled = true;
    if (!hashed.ok())
        return std::nullopt;
    return hashed.fingerprint;
}

} // namespace

AnalysisImportRead read_analysis_result(const std::string &result_path,
                                        std::vector<ImportCandidate> &candidates,
                                        const std::optional<std::string> &thumbnails_dir,
                                        std::stop_token stop)
{
    AnalysisImportRead out;
    const std::string shown = file_name(result_path);
    const auto fail = [&](std::string message) {
        out.error = std::move(message);
        logger()->warn("Analysis result {} not imported: {}", result_path, out.error);
        return out;
    };

    const auto text = read_small_file(result_path, MAX_RESULT_BYTES);
    if (!text)
        return fail("Cannot read the analysis result " + shown + ".");
    Json data;
    try {
        data = Json::parse(*text);
    } catch (const std::exception &) {
        return fail(shown + " is not an analysis result (it is not valid JSON).");
    }
    if (!data.is_object() || data.value("format", Json()) != Json(RESULT_FORMAT))
        return fail(shown + " is not an analysis result of vtcasemire-analyze.");

    const Json video = data.value("video", Json());
    const Json sha = video.is_object() ? video.value("sha256", Json()) : Json();
    const Json size = video.is_object() ? video.value("size", Json()) : Json();
    if (!sha.is_string() || !is_hex_digest(sha.get<std::string>()) || !size.is_number_integer())
        return fail(shown + " does not name the fingerprint of the video it was made from.");
    const std::string result_sha = sha.get<std::string>();
    const std::int64_t result_size = size.get<std::int64_t>();
    const std::string result_video_name =
        video.value("name", Json()).is_string() ? video["name"].get<std::string>() : "";
    const std::string source_shown = result_video_name.empty() ? "its video" : result_video_name;

    const Json outcome = data.value("outcome", Json());
    if (outcome != Json("completed")) {
        const std::string how = outcome.is_string() ? outcome.get<std::string>() : "unfinished";
        return fail(shown + " holds a " + how + " analysis of " + source_shown +
                    ": only a completed run is imported.");
    }

    // Events first: a damaged list refuses the whole file rather than storing part of it.
    const Json events = data.value("events", Json());
    if (!events.is_array())
        return fail(shown + " holds no list of events.");
    std::vector<Event> parsed;
    parsed.reserve(events.size());
    try {
        for (const auto &item : events)
            parsed.push_back(Event::from_dict(item));
    } catch (const std::exception &e) {
        return fail(shown + " holds an event that cannot be read: " + e.what());
    }
    std::unordered_set<std::string> ids;
    for (auto &e : parsed)
        if (!ids.insert(e.id).second)
            e.id = new_uuid(); // ids are the case's keys: two events never share one

    // The case video it was made from, by content.
    const ImportCandidate *match = nullptr;
    FileFingerprint matched_print;
    const ImportCandidate *same_name = nullptr;
    std::optional<FileFingerprint> same_name_print;
    for (auto &candidate : candidates) {
        if (stop.stop_requested()) {
            out.cancelled = true;
            return out;
        }
        bool cancelled = false;
        const auto print = current_fingerprint(candidate, result_size, stop, cancelled);
        if (cancelled) {
            out.cancelled = true;
            return out;
        }
        if (print)
            candidate.recorded = print;
        if (print && print->sha256 == result_sha) {
            match = &candidate;
            matched_print = *print;
            break;
        }
        if (!same_name && !result_video_name.empty() &&
            file_name(candidate.path) == result_video_name) {
            same_name = &candidate;
            same_name_print = print ? print : candidate.recorded;
        }
    }
    if (!match) {
        if (same_name) {
            std::string found = same_name_print ? "SHA-256 " + short_hash(same_name_print->sha256)
                                                : "a different size";
            return fail(shown + " was made from a different file than " +
                        file_name(same_name->path) + " in this case (the result's video has SHA-256 " +
                        short_hash(result_sha) + ", the case's has " + found +
                        "). Nothing was imported.");
        }
        return fail("No video of this case matches " + shown + " (made from " + source_shown +
                    ", SHA-256 " + short_hash(result_sha) + "). Nothing was imported.");
    }

    AnalysisImport import;
    import.result_path = fs::absolute(result_path).string();
    import.result_sha256 = sha256_hex(*text);
    import.video_id = match->video_id;
    import.video_path = match->path;
    import.fingerprint = matched_print;
    data.erase("events");
    import.result = std::move(data);

    // Thumbnails under names of this import's own (the token), copied whole or not at all.
    const std::string token = new_uuid().substr(0, 8);
    std::error_code ec;
    if (thumbnails_dir)
        fs::create_directories(*thumbnails_dir, ec);
    for (auto &e : parsed) {
        e.video_id = import.video_id;
        const std::string recorded = e.thumbnail;
        e.thumbnail.clear();
        if (!thumbnails_dir || ec)
            continue;
        if (stop.stop_requested()) {
            discard_analysis_import(import);
            out.cancelled = true;
            return out;
        }
        const auto source = find_thumbnail(recorded, import.result_path);
        if (!source)
            continue;
        // Only pictures are taken: a result file names the path, and it must not bring any other
        // file the user can read into the case folder.
        const auto bytes = read_small_file(*source, MAX_THUMBNAIL_BYTES);
        if (!bytes || !is_jpeg(*bytes))
            continue;
        const fs::path target = fs::path(*thumbnails_dir) /
                                ("event_" + e.id + "_" + std::to_string(e.frame) + "_" + token +
                                 ".jpg");
        if (!write_file_atomically(target.string(), *bytes).empty())
            continue;
        e.thumbnail = target.string();
        import.copied_thumbnails.push_back(e.thumbnail);
    }
    import.events = std::move(parsed);
    logger()->info("Analysis result {} matches video {} ({} events)", result_path,
                   import.video_path, import.events.size());
    out.import = std::move(import);
    return out;
}

void discard_analysis_import(const AnalysisImport &import)
{
    std::error_code ec;
    for (const auto &path : import.copied_thumbnails)
        fs::remove(path, ec);
}

int store_analysis_import(Project &project, const AnalysisImport &import)
{
    const VideoPtr video = project.get_video(import.video_id);
    if (!video)
        return 0;
    project.clear_events_for_video(import.video_id);
    for (const auto &e : import.events)
        project.events.push_back(std::make_shared<Event>(e));
    video->analyzed = true;
    project.is_modified = true;
    return int(import.events.size());
}

Json analysis_import_record(const AnalysisImport &import, int events_stored)
{
    const Json &r = import.result;
    const auto field = [&](const char *key) { return r.value(key, Json()); };
    return {
        {"video_id", import.video_id},
        {"path", import.video_path},
        {"sha256", import.fingerprint.sha256},
        {"size", import.fingerprint.size},
        {"mtime", import.fingerprint.mtime},
        {"result_path", import.result_path},
        {"result_sha256", import.result_sha256},
        {"analysed_path", r.value("video", Json::object()).value("path", Json())},
        {"analytics", field("analytics")},
        {"parameters", field("parameters")},
        {"polygons", field("polygons")},
        {"detector_library", field("detector_library")},
        {"detector_model_sha256", field("detector_model_sha256")},
        {"frame_range", field("frame_range")},
        {"frames_read", field("frames_read")},
        {"analysed_with", field("app_version")},
        {"events", events_stored},
        {"outcome", "imported"},
    };
}

} // namespace casemire
