#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include "support/media_fixtures.h"
#include "support/test_support.h"

// Footage the benchmarks generate on first use and keep in the test-data cache (VT_TEST_DATA).

// A clip made by ffmpeg from `source` (a lavfi graph) encoded as H.264, cached under `name`;
// empty when ffmpeg cannot make it.
inline std::filesystem::path generated_clip(const std::string &name, const std::string &source,
                                            double seconds, int gop)
{
    namespace fs = std::filesystem;
    // Absolute: a case stores it, and resolves relative paths against its own folder.
    const fs::path dir = fs::absolute(casemire::test::clip_cache_dir());
    fs::create_directories(dir);
    const fs::path path = dir / name;
    if (fs::exists(path))
        return path;
    // Written under a name of its own and renamed, so a run killed half-way leaves no clip that
    // looks whole.
    const fs::path tmp =
        dir / (".tmp-" + std::to_string(::getpid()) + "-" + path.filename().string());
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i " +
                            casemire::test::shell_quote(source) + " -t " + std::to_string(seconds) +
                            " -c:v libx264 -preset veryfast -pix_fmt yuv420p -g " +
                            std::to_string(gop) + " " + casemire::test::shell_quote(tmp.string());
    if (casemire::test::run_command(cmd) != 0)
        return {};
    fs::rename(tmp, path);
    return path;
}

// 60 s of 1080p30 H.264 with motion in every picture (a moving test pattern, as a busy scene
// gives); empty when ffmpeg cannot make it.
inline std::filesystem::path continuous_motion_clip_1080p()
{
    return generated_clip("bench_analysis_1080p30_60s.mp4", "testsrc2=size=1920x1080:rate=30", 60,
                          60);
}

// 60 s of 1080p30 of a still scene that something crosses for 3 s in every 20 (15% of the
// pictures move), as most fixed-camera footage is.
inline std::filesystem::path sparse_motion_clip_1080p()
{
    return generated_clip(
        "bench_analysis_1080p30_sparse_60s.mp4",
        "smptehdbars=size=1920x1080:rate=30[bg];color=c=0x2050a0:size=160x360:rate=30[box];"
        "[bg][box]overlay=x='if(between(mod(t,20),10,13),(mod(t,20)-10)*560,-400)':y=560",
        60, 60);
}

// 60 s of 720p25, a road camera's size and rate, motion in every picture.
inline std::filesystem::path road_clip_720p()
{
    return generated_clip("bench_analysis_720p25_60s.mp4", "testsrc2=size=1280x720:rate=25", 60,
                          50);
}

// 20 s of 4K30 (3840x2160), motion in every picture.
inline std::filesystem::path clip_4k()
{
    return generated_clip("bench_analysis_2160p30_20s.mp4", "testsrc2=size=3840x2160:rate=30", 20,
                          60);
}
