#include "nvr/export_probe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "playback/av_video_reader.h"

namespace casemire::nvr {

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

    std::mutex mutex;
    std::condition_variable counted;
    bool count_done = false;
    AVVideoReader reader(2);
    reader.on_frame_count_complete = [&](int) {
        {
            std::lock_guard lock(mutex);
            count_done = true;
        }
        counted.notify_all();
    };
    if (!reader.open(path, true)) {
        result.error = "it is not a video file";
        return result;
    }
    bool was_counted = false;
    {
        // Counting decodes the whole file; wake now and then to notice a cancel or a count that
        // ended without reporting (a decoding failure).
        std::unique_lock lock(mutex);
        while (!count_done && reader.is_counting_frames() && !cancel)
            counted.wait_for(lock, std::chrono::milliseconds(200));
        was_counted = count_done;
    }
    if (cancel) {
        reader.close();
        result.error = "the check was cancelled";
        return result;
    }
    const auto md = reader.av_metadata();
    if (!md || md->width <= 0 || md->height <= 0 || md->total_frames <= 0 || md->fps <= 0) {
        reader.close();
        result.error = "it holds no video frames";
        return result;
    }
    result.frames = md->total_frames;
    double covered = md->duration > 0 ? md->duration : md->total_frames / md->fps;
    if (md->frame_count_estimated || !was_counted) {
        // The count and duration come from a header written before the data, which can promise
        // more than arrived: the footage ends at the last frame that can really be reached. A seek
        // lands on a keyframe, so reaching the last group of pictures counts as reaching the end.
        const double last_time = std::max(0.0, covered - 1.0 / md->fps);
        const auto last = reader.read_frame_at_timestamp(last_time);
        if (!last)
            covered = 0.0;
        else if (last->frame_num + md->keyframe_interval < md->total_frames - 1)
            covered = std::min(covered, (last->frame_num + 1) / md->fps);
    }
    reader.close();
    if (covered <= 0.0) {
        result.error = "none of its frames can be decoded";
        return result;
    }
    result.is_video = true;
    result.covered_seconds = covered;
    return result;
}

} // namespace casemire::nvr
