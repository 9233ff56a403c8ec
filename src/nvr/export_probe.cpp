#include "nvr/export_probe.h"

#include <algorithm>
#include <filesystem>

#include "playback/av_video_reader.h"
#include "playback/frame_index.h"

namespace casemire::nvr {
namespace {

// Without an index (the packets show damage), the reader's own account: a file it opens whose
// first picture decodes is video, covering what its container declares.
ProbeResult probe_by_reader(const std::string &path, const std::string &why)
{
    ProbeResult result;
    AVVideoReader reader(2);
    if (!reader.open(path, false)) {
        result.error = "it is not a video file";
        return result;
    }
    const auto md = reader.av_metadata();
    const auto first = reader.read_frame_at_timestamp(0.0);
    reader.close();
    if (!md || md->width <= 0 || md->height <= 0 || !first) {
        result.error = "none of its frames can be decoded";
        return result;
    }
    result.is_video = true;
    result.frames = std::max(0, md->total_frames);
    result.covered_seconds = std::max(0.0, md->duration);
    result.indexed = false;
    result.note = "no frame index (" + why + "); the length is the container's";
    return result;
}

} // namespace

ProbeResult probe_export(const std::string &path, const std::atomic<bool> &cancel)
{
    ProbeResult result;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) {
        result.error = "the file is empty";
        return result;
    }
    if (!is_ffmpeg_available()) {
        result.error = "no video decoder is available to check it";
        return result;
    }
    // The same index the player numbers the file's pictures by (and then finds in its cache):
    // what the file covers is from its first picture to the end of its last, whatever the
    // keyframe distance and whatever a header written before the data promised.
    const FrameIndexBuild build = frame_index_for(path, &cancel);
    if (cancel || build.cancelled) {
        result.error = "the check was cancelled";
        return result;
    }
    if (!build.index || build.index->count() == 0)
        return probe_by_reader(path, build.problem.empty() ? "no pictures found" : build.problem);
    result.is_video = true;
    result.indexed = true;
    result.frames = build.index->count();
    result.covered_seconds = build.index->duration();
    return result;
}

} // namespace casemire::nvr
