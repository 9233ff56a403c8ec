/*
 * Feeds pictures from a callback as raw video to an ffmpeg process and returns the finished clip,
 * or an existing one without drawing anything. Output goes to a temporary name and takes its final
 * one only after ffmpeg succeeds. The time function and the encoder's timestamp filter compute the
 * same formula, so change both together.
 */
#include "picture_clips.h"

#include <csignal>
#include <cstdio>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace casemire::test {

namespace fs = std::filesystem;

double picture_clip_time(const PictureClipSpec &spec, int n)
{
    // With slow_from 10 at 30 fps, picture 12 starts at (10 + 2 * 2) / 30, about 0.467 s.
    if (spec.slow_from < 0 || n <= spec.slow_from)
        return static_cast<double>(n) / spec.fps;
    return static_cast<double>(spec.slow_from + 2 * (n - spec.slow_from)) / spec.fps;
}

fs::path encode_picture_clip(const fs::path &dir, const PictureClipSpec &spec,
                             const std::function<cv::Mat(int)> &draw, std::string *error)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path target = dir / spec.file_name;
    // Only the name is compared: a changed drawing or spec under an old name still gets the old
    // clip.
    if (fs::exists(target, ec) && fs::file_size(target, ec) > 0)
        return target;
    // The process id keeps concurrent encoders apart; the name stays last so ffmpeg still sees its
    // extension.
    const fs::path tmp = dir / (".tmp-" + std::to_string(::getpid()) + "-" + spec.file_name);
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

    // If ffmpeg exits early, fwrite then fails instead of the signal ending the process; the
    // setting stays in force afterwards.
    std::signal(SIGPIPE, SIG_IGN);
    FILE *pipe = ::popen(cmd.str().c_str(), "w");
    if (!pipe) {
        if (error)
            *error = "cannot start ffmpeg";
        return {};
    }
    bool ok = true;
    for (int n = 0; n < spec.frame_count && ok; ++n) {
        const cv::Mat frame = draw(n);
        const size_t bytes = frame.total() * frame.elemSize();
        // Raw video has no frame boundaries, so a picture of another size would shift all that
        // follow.
        ok = frame.size() == spec.size && frame.type() == CV_8UC3 && frame.isContinuous() &&
             std::fwrite(frame.data, 1, bytes, pipe) == bytes;
    }
    // Waits for ffmpeg to exit, so the log is complete when read.
    const int status = ::pclose(pipe);
    const std::string log_text = read_file(log);
    fs::remove(log, ec);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(tmp, ec)) {
        fs::remove(tmp, ec);
        if (error)
            *error = "ffmpeg failed for " + spec.file_name + ": " + log_text;
        return {};
    }
    fs::rename(tmp, target, ec);
    // A failed rename is fine when another process has already placed the clip.
    if (ec && !fs::exists(target)) {
        if (error)
            *error = "cannot place " + target.string();
        return {};
    }
    return target;
}

} // namespace casemire::test
