#pragma once

// Cameras of generated clips at different rates and start times for the synchronised review:
// camera A at 25 fps, camera B at a variable rate, camera C as two recordings with a gap between
// them in which no camera has footage.

#include <string>
#include <vector>

#include "playback/sync_timeline.h"
#include "support/media_fixtures.h"

namespace casemire::test {

struct SyncClip
{
    ClipSpec spec;
    // Where on the wall clock its first picture is, in ms after the scene's origin.
    double start_ms = 0.0;
    int camera = 0;
};

// 2025-03-01T14:05:00Z.
inline constexpr double SYNC_ORIGIN_MS = 1740837900000.0;

inline std::vector<SyncClip> sync_scene_clips()
{
    ClipSpec a;
    a.fps_num = 25;
    a.frame_count = 50; // 2 s
    a.gop = 10;
    ClipSpec b;
    b.fps_num = 30;
    b.frame_count = 60; // 30 pictures at 30 fps then 30 at 15 fps: 3 s
    b.frame_units = two_rate_stretches();
    b.gop = 12;
    ClipSpec c1;
    c1.fps_num = 15;
    c1.frame_count = 15; // 1 s
    c1.gop = 5;
    c1.b_frames = 0;
    ClipSpec c2 = c1;
    c2.fps_num = 12;
    c2.frame_count = 12; // 1 s
    return {{a, 0.0, 0}, {b, 510.0, 1}, {c1, 205.0, 2}, {c2, 5000.0, 2}};
}

inline VideoClock clock_at(const std::string &id, double start_ms)
{
    VideoClock c;
    c.video_id = id;
    c.source = ClockSource::Typed;
    c.start_utc_ms = SYNC_ORIGIN_MS + start_ms;
    return c;
}

// The scene as camera sources (clips made on first use).
inline std::vector<SyncCameraSource> sync_scene_sources(std::string *error)
{
    std::vector<SyncCameraSource> cameras(3);
    const char *names[] = {"Door", "Hall", "Car park"};
    for (int i = 0; i < 3; ++i)
        cameras[static_cast<std::size_t>(i)].name = names[i];
    int k = 0;
    for (const SyncClip &clip : sync_scene_clips()) {
        const auto path = make_clip(clip_cache_dir(), clip.spec, error);
        if (path.empty())
            return {};
        const std::string id = "v" + std::to_string(k++);
        cameras[static_cast<std::size_t>(clip.camera)].videos.push_back(
            {id, path.string(), clock_at(id, clip.start_ms)});
    }
    return cameras;
}

// The scene placed on the wall clock; null (and `error` set) when its clips cannot be made.
inline SyncTimelinePtr sync_scene_timeline(std::string *error)
{
    const auto sources = sync_scene_sources(error);
    if (sources.empty())
        return nullptr;
    return build_sync_timeline(sources).timeline;
}

} // namespace casemire::test
