#pragma once

// A mosaic clip of several cameras on one wall clock: each picture of the clip is one instant,
// each tile that camera's own picture at or before it (as the synchronised player shows it), with
// the camera's name, its picture's number and file time and the corrected wall-clock time burned
// in. A sidecar beside the clip names every source with its SHA-256, the pictures used and the
// clock correction applied.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json_format.h"
#include "playback/sync_timeline.h"

namespace casemire {

struct MosaicExportRequest
{
    SyncTimelinePtr timeline;
    // Cameras of the timeline, in tile order (empty: all, at most nine).
    std::vector<int> cameras;
    // The range on the wall clock (UTC ms), inclusive of the start.
    double start_instant = 0.0;
    double end_instant = 0.0;
    // Pictures per second of the clip (one instant each); 0 takes the fastest camera's nominal
    // rate, at most 30.
    double fps = 0.0;
    // Size of one tile; pictures are fitted into it, keeping their shape.
    int tile_width = 640;
    int tile_height = 360;
    std::string output_path;
    // Zone the corrected times are burned in.
    std::string zone = "UTC";
    std::string case_name;
    // SHA-256 of each source (video id -> digest) from the case log, named in the sidecar.
    std::map<std::string, std::string> source_sha256;
};

// One source video as the mosaic used it.
struct MosaicSourceUse
{
    int tile = 0;
    std::string camera;
    std::string video_id;
    std::string path;
    std::string sha256;
    int first_frame = -1;
    int last_frame = -1;
    VideoClock clock;
};

struct MosaicExportResult
{
    bool success = false;
    bool cancelled = false;
    std::string error;
    std::string output_path;
    std::string sidecar_path;
    std::string output_sha256;
    std::int64_t frames_written = 0;
    double fps = 0.0;
    int columns = 0;
    int rows = 0;
    int width = 0;
    int height = 0;
    std::vector<MosaicSourceUse> sources;

    // The case-log details of the export (also the sidecar's content).
    Json details(const MosaicExportRequest &request) const;
};

// (pictures written, pictures in the range).
using MosaicProgress = std::function<void(std::int64_t written, std::int64_t total)>;

// Columns and rows of a grid for `tiles` tiles (2: 2x1, 3-4: 2x2, 5-6: 3x2, 7-9: 3x3).
std::pair<int, int> mosaic_grid(int tiles);
// The instant of picture `k` of a mosaic from `start` at `fps`.
double mosaic_instant(double start, double fps, std::int64_t k);

// Writes the clip and its sidecar "<output>.json". Never throws; a failed or cancelled export
// leaves neither file. Runs on the caller's thread (a worker).
MosaicExportResult export_mosaic(const MosaicExportRequest &request,
                                 const MosaicProgress &progress = {},
                                 const std::atomic<bool> *cancel = nullptr);

} // namespace casemire
