#include "motion_clips.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "support/synthetic_scene.h"
#include "support/test_support.h"

namespace casemire::test {

namespace fs = std::filesystem;

std::string MotionClipSpec::file_name() const
{
    std::ostringstream s;
    s << "motion_" << size.width << "x" << size.height << "_" << frame_count << "f_" << fps
      << "fps";
    for (const auto &[a, b] : bursts)
        s << "_b" << a << "-" << b;
    if (slow_from >= 0)
        s << "_slow" << slow_from;
    if (gain_from >= 0)
        s << "_gain" << gain_from << "x" << static_cast<int>(std::lround(gain * 100));
    s << "_" << codec << "." << container;
    return s.str();
}

cv::Mat motion_clip_frame(const MotionClipSpec &spec, int n)
{
    SceneSpec scene;
    scene.size = spec.size;
    if (spec.gain_from >= 0) {
        scene.full_range = true;
        scene.gain = gain_change(spec.gain_from, spec.gain);
    }
    for (const auto &[first, end] : spec.bursts) {
        if (n >= first && n < end) {
            scene.object_frame = first;
            break;
        }
    }
    return render_scene(scene, n);
}

double motion_clip_time(const MotionClipSpec &spec, int n)
{
    if (spec.slow_from < 0 || n <= spec.slow_from)
        return static_cast<double>(n) / spec.fps;
    return static_cast<double>(spec.slow_from + 2 * (n - spec.slow_from)) / spec.fps;
}

fs::path make_motion_clip(const fs::path &dir, const MotionClipSpec &spec, std::string *error)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path target = dir / spec.file_name();
    if (fs::exists(target, ec) && fs::file_size(target, ec) > 0)
        return target;
    const fs::path tmp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + spec.file_name());
    const fs::path log = dir / (tmp.filename().string() + ".log");
    std::ostringstream cmd;
    cmd << "ffmpeg -hide_banner -nostdin -loglevel error -y -f rawvideo -pix_fmt bgr24 -s "
        << spec.size.width << "x" << spec.size.height << " -framerate " << spec.fps
        << " -i pipe:0 ";
    if (spec.slow_from >= 0)
        cmd << "-vf "
            << shell_quote("setpts=if(lt(N\\," + std::to_string(spec.slow_from) + ")\\,N\\," +
                           std::to_string(spec.slow_from) + "+2*(N-" +
                           std::to_string(spec.slow_from) + "))/(" + std::to_string(spec.fps) +
                           "*TB)")
            << " -fps_mode passthrough ";
    cmd << "-c:v " << spec.codec << " ";
    if (spec.codec == "libx264")
        cmd << "-preset ultrafast -crf 12 -pix_fmt yuv420p ";
    else
        cmd << "-q:v 2 ";
    cmd << shell_quote(tmp.string()) << " 2> " << shell_quote(log.string());

    std::signal(SIGPIPE, SIG_IGN);
    FILE *pipe = ::popen(cmd.str().c_str(), "w");
    if (!pipe) {
        if (error)
            *error = "cannot start ffmpeg";
        return {};
    }
    bool ok = true;
    for (int n = 0; n < spec.frame_count && ok; ++n) {
        const cv::Mat frame = motion_clip_frame(spec, n);
        const size_t bytes = frame.total() * frame.elemSize();
        ok = std::fwrite(frame.data, 1, bytes, pipe) == bytes;
    }
    const int status = ::pclose(pipe);
    const std::string log_text = read_file(log);
    fs::remove(log, ec);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(tmp, ec)) {
        fs::remove(tmp, ec);
        if (error)
            *error = "ffmpeg failed for " + spec.file_name() + ": " + log_text;
        return {};
    }
    fs::rename(tmp, target, ec);
    if (ec && !fs::exists(target)) {
        if (error)
            *error = "cannot place " + target.string();
        return {};
    }
    return target;
}

} // namespace casemire::test
