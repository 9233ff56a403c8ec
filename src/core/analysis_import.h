#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/project.h"

namespace casemire {

// A result file of the headless analyzer, read and matched to a video of a case, ready to be
// stored. Reading and matching touch neither the case nor its folder: they run on a worker with
// a copy of what they need.
struct AnalysisImport
{
    std::string result_path;
    std::string result_sha256; // of the result file itself, for the case log
    std::string video_id;      // the case video the result belongs to
    std::string video_path;
    FileFingerprint fingerprint; // of the case video, as matched
    std::vector<Event> events;   // retargeted to video_id; thumbnails copied into the case
    // The run's incidents and tracks, retargeted to video_id; absent in a result made before
    // results carried them.
    std::optional<VideoTracks> tracks;
    std::vector<std::string> copied_thumbnails; // what the read wrote into the case folder
    Json result = Json::object();               // the file's own fields other than its events
    // The motion indexes the result names, checked and staged in the case's motion index folder
    // under names of this import's own; storing the import moves each into place.
    struct MotionIndexFile
    {
        std::string analytic;
        std::string staged; // where the read put it
        std::string target; // where the case keeps it
        std::string sha256;
        std::int64_t pictures = 0;
    };
    std::vector<MotionIndexFile> motion_indexes;
    // Why an index the result names was not taken (the events are imported all the same).
    std::vector<std::string> motion_index_problems;
};

struct AnalysisImportRead
{
    std::optional<AnalysisImport> import; // set on success
    std::string error;                    // why nothing can be imported
    bool cancelled = false;
};

// What the reader knows of one case video: its id, path and the fingerprint the case log holds
// for it (absent when it was never hashed), and the fingerprint this import took of it.
struct ImportCandidate
{
    std::string video_id;
    std::string path;
    std::optional<FileFingerprint> recorded;
    std::optional<FileFingerprint> hashed{};
};

// Reads a result file of the headless analyzer, checks it whole (JSON nesting within
// MAX_VALUE_DEPTH, every event readable) and finds the case video it was made from, by the
// SHA-256 of its content now: every case video of the result's size is hashed (those whose
// recorded fingerprint names the result's video first), since a file can be replaced by other
// footage of the same size and time. The hash is kept in the candidate (`hashed`), so that the
// next result file of the same import does not hash that video again while it is unchanged. A
// result that is not a completed run, that no case video matches, or that another file of the
// same name in the case contradicts, is refused with a message naming the files concerned.
// Event ids that are not the case's own form (a UUID) are replaced. Event thumbnails are taken
// by file name only from the result's own folder or its "<result>-thumbnails" and "thumbnails"
// folders, never through a symbolic link, and only when they decode as JPEG pictures; they are
// copied into `thumbnails_dir` under names of their own, so that replacing the video's earlier
// events (which may carry the same ids) never removes them; without a folder, or when none is
// found, an event has no thumbnail.
//
// With `motion_index_dir` (the case's folder for motion indexes), each motion index the result
// names ("motion_indexes": analytic, file, sha256) is taken by file name from the result's own
// folder, never through a symbolic link, when its bytes have the SHA-256 the result names, it
// reads as a whole motion index of that analytic and it was made from the matched video; it is
// staged there until the import is stored. An index that fails any of this is left behind with
// the reason in `motion_index_problems`.
AnalysisImportRead read_analysis_result(const std::string &result_path,
                                        std::vector<ImportCandidate> &candidates,
                                        const std::optional<std::string> &thumbnails_dir,
                                        std::stop_token stop = {},
                                        const std::optional<std::string> &motion_index_dir = {});

// Removes the thumbnails and staged motion indexes a read copied, for an import that is not
// stored after all.
void discard_analysis_import(const AnalysisImport &import);

// Stores an import in the case as a finished run of that video is stored: the video's earlier
// events (and their thumbnails in the case folder), incidents and tracks are replaced, its staged
// motion indexes replace the video's earlier ones (a rename) and the video is marked analysed.
// The incidents are those of the result; a caller that has the case's incident settings makes
// them again from the firing spans.
// Returns the number of events stored.
int store_analysis_import(Project &project, const AnalysisImport &import);

// Moves an import's staged motion indexes into place (replacing the video's earlier ones), for a
// caller that stores the import's events itself.
void place_motion_indexes(const AnalysisImport &import);
// The motion indexes of an import as its records name them: analytic, path, SHA-256, pictures.
Json motion_index_list(const AnalysisImport &import);
// What an import brings beside the events: the video's incidents and tracks (replaced; removed
// when the result has none) and its staged motion indexes (placed as place_motion_indexes does).
// For a caller that stores the events itself, as a batch does.
void store_import_tracks_and_indexes(Project &project, const AnalysisImport &import);

// The case-log details of an import.
Json analysis_import_record(const AnalysisImport &import, int events_stored);

} // namespace casemire
