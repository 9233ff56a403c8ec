#include "core/analysis_import.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include <fcntl.h>
#include <opencv2/imgcodecs.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "core/motion_index.h"
#include "core/unique_fd.h"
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
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A JPEG that decodes as one: its signature alone is no proof (any file can start FF D8 FF).
bool is_jpeg_picture(const std::string &bytes)
{
    if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
        static_cast<unsigned char>(bytes[1]) != 0xD8 ||
        static_cast<unsigned char>(bytes[2]) != 0xFF)
        return false;
    try {
        const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char *>(bytes.data()));
        return !cv::imdecode(raw, cv::IMREAD_COLOR).empty();
    } catch (const cv::Exception &) {
        return false;
    }
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The case's own form of an id (a random UUID, lower-case with hyphens). Ids become parts of
// file names; anything else ("x/../../outside", a text with a NUL in it) is replaced.
bool is_case_uuid(const std::string &text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !is_lower_hex(text[i]))
            return false;
    }
    return true;
}

// A thumbnail the result names, as a JPEG picture: looked up by its file name only, in the
// result's own folder, its "<result>-thumbnails" folder or its "thumbnails" folder (a result and
// its thumbnails travel together from the machine that ran the job). The path the result records
// is never followed: it may be absolute or climb out with "..", and a result must not bring a
// file from anywhere else into the case. Nothing is opened through a symbolic link below the
// result's folder, and only what decodes as a picture is taken.
std::optional<std::string> thumbnail_from_result_folder(const std::string &recorded,
                                                        const fs::path &result_path)
{
    if (recorded.empty() || recorded.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string name = fs::path(recorded).filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const fs::path folder = result_path.parent_path();
    const UniqueFd base(
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0)
        return std::nullopt;
    const std::string subfolders[] = {result_path.stem().string() + "-thumbnails", "thumbnails",
                                      ""};
    for (const std::string &sub : subfolders) {
        std::optional<UniqueFd> inner;
        if (!sub.empty()) {
            inner.emplace(
                ::openat(base.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner->get() < 0)
                continue;
        }
        const UniqueFd file(::openat(inner ? inner->get() : base.get(), name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file.get() < 0)
            continue;
        try {
            std::string bytes = read_open_file(file.get(), name, MAX_THUMBNAIL_BYTES);
            if (is_jpeg_picture(bytes))
                return bytes;
        } catch (const JsonError &) {
            // Not a regular file, or too large for a thumbnail: not taken.
        }
    }
    return std::nullopt;
}

// The candidate's content now, hashed during this import: a recorded fingerprint is never taken
// on trust (footage replaced by other footage of the same size and time would pass for the
// original). A hash taken earlier in the same import counts while size and time are unchanged.
// Absent when the file is gone, unreadable or of another size than `wanted_size`.
std::optional<FileFingerprint> hash_now(ImportCandidate &candidate, std::int64_t wanted_size,
                                        std::stop_token stop, bool &cancelled)
{
    const auto stat = stat_file(candidate.path);
    if (!stat || stat->size != wanted_size)
        return std::nullopt;
    if (candidate.hashed && candidate.hashed->stat() == *stat)
        return candidate.hashed;
    const FingerprintResult hashed = fingerprint_file(candidate.path, stop);
    if (hashed.cancelled())
        cancelled = true;
    if (!hashed.ok())
        return std::nullopt;
    candidate.hashed = hashed.fingerprint;
    return candidate.hashed;
}

} // namespace

// Takes the motion indexes a result names from its folder (see read_analysis_result).
static void _stage_motion_indexes(AnalysisImport &import, const std::string &index_dir,
                                  const std::string &token)
{
    const Json listed = import.result.value("motion_indexes", Json::array());
    if (!listed.is_array())
        return;
    const fs::path result_path(import.result_path);
    const fs::path folder = result_path.parent_path();
    for (const Json &entry : listed) {
        const std::string analytic =
            entry.is_object() && entry.value("analytic", Json()).is_string()
                ? entry["analytic"].get<std::string>()
                : "";
        const std::string file = entry.is_object() && entry.value("file", Json()).is_string()
                                     ? entry["file"].get<std::string>()
                                     : "";
        const std::string sha = entry.is_object() && entry.value("sha256", Json()).is_string()
                                    ? entry["sha256"].get<std::string>()
                                    : "";
        const std::string name = fs::path(file).filename().string();
        const auto problem = [&](const std::string &why) {
            import.motion_index_problems.push_back(
                "the motion index " + (name.empty() ? std::string("listed") : name) + " " + why);
        };
        if (analytic.empty() || name.empty() || name == "." || name == ".." ||
            name.find('\0') != std::string::npos ||
            analytic.find_first_of("/\\") != std::string::npos || !is_hex_digest(sha)) {
            problem("is listed without its analytic, file name or SHA-256");
            continue;
        }
        const UniqueFd base(
            ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd fd(
            base.get() < 0 ? -1
                           : ::openat(base.get(), name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) {
            problem("is not beside the result (or is a link)");
            continue;
        }
        std::string bytes;
        try {
            bytes = read_open_file(fd.get(), name, MAX_MOTION_INDEX_BYTES);
        } catch (const JsonError &e) {
            problem(std::string("cannot be read: ") + e.what());
            continue;
        }
        if (sha256_hex(bytes) != sha) {
            problem("is not the one the result names (its SHA-256 differs)");
            continue;
        }
        MotionIndex header;
        try {
            header = MotionIndex::read_header(bytes, name);
        } catch (const MotionIndexError &e) {
            problem(std::string("was refused: ") + e.what());
            continue;
        }
        if (header.source.analytic != analytic) {
            problem("is of '" + header.source.analytic + "', not '" + analytic + "'");
            continue;
        }
        if (header.source.video_sha256 != import.fingerprint.sha256) {
            problem("was made from other footage than the video it is imported for");
            continue;
        }
        AnalysisImport::MotionIndexFile staged;
        staged.analytic = analytic;
        staged.target = motion_index_path_in(index_dir, import.video_id, analytic);
        staged.staged = staged.target + ".import-" + token;
        staged.sha256 = sha;
        staged.pictures = header.picture_count;
        const std::string error = write_motion_index(staged.staged, bytes);
        if (!error.empty()) {
            problem("cannot be copied into the case: " + error);
            continue;
        }
        import.motion_indexes.push_back(std::move(staged));
    }
}

AnalysisImportRead read_analysis_result(const std::string &result_path,
                                        std::vector<ImportCandidate> &candidates,
                                        const std::optional<std::string> &thumbnails_dir,
                                        std::stop_token stop,
                                        const std::optional<std::string> &motion_index_dir)
{
    AnalysisImportRead out;
    const std::string shown = file_name(result_path);
    const auto fail = [&](std::string message) {
        out.error = std::move(message);
        logger()->warn("Analysis result {} not imported: {}", result_path, out.error);
        return out;
    };

    // The whole file is read and checked before anything is stored or logged. A result is a few
    // levels deep; the bound keeps each of its values within what a case file and a case-log
    // record can hold around it.
    std::string text;
    try {
        text = read_text_file(result_path, MAX_RESULT_BYTES);
    } catch (const std::exception &e) {
        return fail("Cannot read the analysis result " + shown + " (" + e.what() + ").");
    }
    Json data;
    try {
        data = parse_json(text, MAX_VALUE_DEPTH);
    } catch (const std::exception &e) {
        return fail(shown + " is not an analysis result (it is not valid JSON: " + e.what() + ").");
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
    // Incidents and tracks likewise: a result that holds them damaged is not half imported.
    std::optional<VideoTracks> tracks;
    if (const auto it = data.find("tracks"); it != data.end() && !it->is_null()) {
        try {
            tracks = VideoTracks::from_json(*it);
        } catch (const std::exception &e) {
            return fail(shown + " holds incidents and tracks that cannot be read: " + e.what());
        }
    }
    // Ids are the case's keys and parts of thumbnail names: only the case's own form is kept,
    // and two events never share one.
    std::unordered_set<std::string> ids;
    for (auto &e : parsed)
        if (!is_case_uuid(e.id) || !ids.insert(e.id).second) {
            e.id = new_uuid();
            ids.insert(e.id);
        }

    // The case video it was made from, by content hashed now. Videos whose recorded fingerprint
    // names the result's video are tried first: usually the one hash this import needs.
    std::vector<ImportCandidate *> order;
    for (auto &candidate : candidates)
        order.push_back(&candidate);
    std::stable_partition(order.begin(), order.end(), [&](const ImportCandidate *c) {
        return c->recorded && c->recorded->sha256 == result_sha;
    });
    const ImportCandidate *match = nullptr;
    FileFingerprint matched_print;
    const ImportCandidate *same_name = nullptr;
    std::optional<FileFingerprint> same_name_print;
    const ImportCandidate *changed = nullptr; // recorded as the result's video, no longer it
    for (ImportCandidate *candidate : order) {
        if (stop.stop_requested()) {
            out.cancelled = true;
            return out;
        }
        bool cancelled = false;
        const auto print = hash_now(*candidate, result_size, stop, cancelled);
        if (cancelled) {
            out.cancelled = true;
            return out;
        }
        if (print && print->sha256 == result_sha) {
            match = candidate;
            matched_print = *print;
            break;
        }
        if (!changed && candidate->recorded && candidate->recorded->sha256 == result_sha)
            changed = candidate;
        if (!same_name && !result_video_name.empty() &&
            file_name(candidate->path) == result_video_name) {
            same_name = candidate;
            same_name_print = print ? print : candidate->recorded;
        }
    }
    if (!match) {
        if (changed)
            return fail(shown + " was made from " + file_name(changed->path) +
                        " as it was fingerprinted (SHA-256 " + short_hash(result_sha) +
                        "), but that file's content has changed since. Nothing was imported.");
        if (same_name) {
            std::string found = same_name_print ? "SHA-256 " + short_hash(same_name_print->sha256)
                                                : "a different size";
            return fail(shown + " was made from a different file than " +
                        file_name(same_name->path) +
                        " in this case (the result's video has SHA-256 " + short_hash(result_sha) +
                        ", the case's has " + found + "). Nothing was imported.");
        }
        return fail("No video of this case matches " + shown + " (made from " + source_shown +
                    ", SHA-256 " + short_hash(result_sha) + "). Nothing was imported.");
    }

    AnalysisImport import;
    import.result_path = fs::absolute(result_path).string();
    import.result_sha256 = sha256_hex(text);
    import.video_id = match->video_id;
    import.video_path = match->path;
    import.fingerprint = matched_print;
    data.erase("events");
    data.erase("tracks");
    import.result = std::move(data);
    if (tracks) {
        tracks->video_id = import.video_id;
        Json run = std::move(tracks->source);
        tracks->source = {{"made_by", "import"},
                          {"result_path", import.result_path},
                          {"result_sha256", import.result_sha256},
                          {"run", std::move(run)}};
        import.tracks = std::move(tracks);
    }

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
        const auto bytes = thumbnail_from_result_folder(recorded, import.result_path);
        if (!bytes)
            continue;
        const fs::path target =
            fs::path(*thumbnails_dir) /
            ("event_" + e.id + "_" + std::to_string(e.frame) + "_" + token + ".jpg");
        if (!write_file_atomically(target.string(), *bytes).empty())
            continue;
        e.thumbnail = target.string();
        import.copied_thumbnails.push_back(e.thumbnail);
    }
    import.events = std::move(parsed);
    if (motion_index_dir)
        _stage_motion_indexes(import, *motion_index_dir, token);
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
    for (const auto &index : import.motion_indexes)
        fs::remove(index.staged, ec);
}

void place_motion_indexes(const AnalysisImport &import)
{
    for (const auto &index : import.motion_indexes) {
        std::error_code ec;
        fs::rename(index.staged, index.target, ec);
        if (ec)
            logger()->error("Cannot put the motion index {} in place: {}", index.target,
                            ec.message());
    }
}

Json motion_index_list(const AnalysisImport &import)
{
    Json list = Json::array();
    for (const auto &index : import.motion_indexes)
        list.push_back({{"analytic", index.analytic},
                        {"path", index.target},
                        {"sha256", index.sha256},
                        {"pictures", index.pictures}});
    return list;
}

int store_analysis_import(Project &project, const AnalysisImport &import)
{
    const VideoPtr video = project.get_video(import.video_id);
    if (!video)
        return 0;
    project.clear_events_for_video(import.video_id);
    for (const auto &e : import.events)
        project.events.push_back(std::make_shared<Event>(e));
    store_import_tracks_and_indexes(project, import);
    video->analyzed = true;
    project.is_modified = true;
    return int(import.events.size());
}

void store_import_tracks_and_indexes(Project &project, const AnalysisImport &import)
{
    if (import.tracks)
        project.tracks[import.video_id] = std::make_shared<const VideoTracks>(*import.tracks);
    else
        project.tracks.erase(import.video_id);
    place_motion_indexes(import);
    project.is_modified = true;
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
        // A result of a damaged file keeps saying so in the case (older results say nothing).
        {"frames_promised", field("frames_promised")},
        {"damaged", field("damaged")},
        {"damage", field("damage")},
        {"analysed_with", field("app_version")},
        {"motion_indexes", motion_index_list(import)},
        {"motion_index_problems", import.motion_index_problems},
        {"events", events_stored},
        {"incidents", import.tracks ? Json(import.tracks->incidents.size()) : Json()},
        {"tracks", import.tracks ? Json(import.tracks->tracks.size()) : Json()},
        {"outcome", "imported"},
    };
}

} // namespace casemire
