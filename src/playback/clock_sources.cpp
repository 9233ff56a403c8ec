/*
 * Resolves a wall clock for a video by one of four routes, chosen by the request's source. Two
 * routes build it from stored data, the case log or the container's creation time; the other two
 * first turn picture numbers into file times through the frame index. Each route hands its inputs
 * to a clock_from_ function, and a missing input ends the request early with a reason in place of
 * a clock.
 */
#include "playback/clock_sources.h"

#include "core/custody_log.h"
#include "playback/frame_index.h"
#include "playback/media_tags.h"

namespace casemire {

namespace {

// The camera's own reading of the first picture, for the offset: the clock's reading it has, else
// the container's creation time.
std::optional<double> camera_reading(const ClockRequest &request)
{
    if (request.current && request.current->camera_start_utc_ms)
        return request.current->camera_start_utc_ms;
    if (const auto tag = media::container_creation_time(request.path))
        if (const auto clock = clock_from_creation_time(request.video_id, *tag).clock)
            return clock->start_utc_ms;
    return std::nullopt;
}

} // namespace

std::optional<double> picture_seconds(const std::string &path, int frame)
{
    // A finished index is cached, so repeated calls for an unchanged file usually skip the scan; a
    // failed build is not cached and is scanned again on each call.
    const FrameIndexBuild build = frame_index_for(path);
    // The range check must come first, because FrameIndex::seconds clamps: with 10 pictures, frame
    // 10 would silently get the time of picture 9.
    if (!build.index || frame < 0 || frame >= build.index->count())
        return std::nullopt;
    return build.index->seconds(frame);
}

ClockReading resolve_clock(const ClockRequest &request)
{
    switch (request.source) {
    case ClockSource::RecorderImport: {
        if (request.case_file.empty())
            return {std::nullopt, "the case has no file, so no case log"};
        // The latest acquisition record of this video.
        const auto records = CustodyLog::for_project(request.case_file).read();
        // Walks from the back, so with two matching records the one later in the log wins.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            if (it->action != custody_action::RECORDER_IMPORT)
                continue;
            const auto id = it->details.find("video_id");
            if (id == it->details.end() || !id->is_string() || *id != request.video_id)
                continue;
            // The records are const, so the sequence number is added to a copy.
            Json details = it->details;
            details["seq"] = it->seq;
            return clock_from_recorder_record(request.video_id, details);
        }
        return {std::nullopt, "no recorder import record of the case log names this video"};
    }
    case ClockSource::CreationTime: {
        const auto tag = media::container_creation_time(request.path);
        if (!tag)
            return {std::nullopt, "the file has no creation time"};
        return clock_from_creation_time(request.video_id, *tag);
    }
    case ClockSource::Typed: {
        const auto seconds = picture_seconds(request.path, request.frame);
        if (!seconds)
            return {std::nullopt, "the video has no picture " + std::to_string(request.frame)};
        auto reading = clock_from_typed(request.video_id, request.typed_text, request.zone,
                                        *seconds, camera_reading(request));
        if (reading.clock)
            reading.clock->evidence["frame"] = request.frame;
        return reading;
    }
    case ClockSource::ReferenceEvent: {
        if (!request.reference)
            return {std::nullopt, "the reference video has no wall clock"};
        std::vector<ReferenceMark> marks;
        // A mark (10, 25) looks up picture 10 in the reference file and picture 25 in this video;
        // one failed lookup rejects the whole request, not just that mark.
        for (const auto &[reference_frame, target_frame] : request.marks) {
            const auto r = picture_seconds(request.reference_path, reference_frame);
            const auto t = picture_seconds(request.path, target_frame);
            if (!r)
                return {std::nullopt,
                        "the reference video has no picture " + std::to_string(reference_frame)};
            if (!t)
                return {std::nullopt, "the video has no picture " + std::to_string(target_frame)};
            marks.push_back({reference_frame, *r, target_frame, *t});
        }
        return clock_from_reference_marks(request.video_id, *request.reference, marks,
                                          camera_reading(request));
    }
    }
    // Reached only by a source value outside the four cases, since each case returns.
    return {std::nullopt, "unknown source"};
}

} // namespace casemire
