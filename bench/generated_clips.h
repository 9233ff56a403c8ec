#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

#include "support/media_fixtures.h"
#include "support/test_support.h"

// Footage the benchmarks generate on first use and keep in the test-data cache (VT_TEST_DATA).

// 60 s of 1080p30 H.264 with motion in every picture (a moving test pattern, as a busy scene
// gives); empty when ffmpeg cannot make it.
inline std::filesystem::path continuous_motion_clip_1080p()
{
    namespace fs = std::filesystem;
    // Absolute: a case stores it, and resolves relative paths against its own folder.
    const fs::path dir = fs::absolute(casemire::test::clip_cache_dir());
    fs::create_directories(dir);
    const fs::path path = dir / "bench_analysis_1080p30_60s.mp4";
    if (fs::exists(path))
        return path;
    // Written under a name of its own and renamed, so a run killed half-way leaves no clip that
    // looks whole.
    const fs::path tmp =
        dir / (".tmp-" + std::to_string(::getpid()) + "-" + path.filename().string());
    const std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi -i "
                            "testsrc2=size=1920x1080:rate=30 -t 60 -c:v libx264 -preset veryfast "
                            "-pix_fmt yuv420p -g 60 " +
                            casemire::test::shell_quote(tmp.string());
    if (casemire::test::run_command(cmd) != 0)
        return {};
    fs::rename(tmp, path);
    return path;
}
