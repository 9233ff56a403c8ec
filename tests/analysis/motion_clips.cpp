/*
 * Turns a MotionClipSpec into a video whose pictures are rendered one by one from the spec and the
 * frame number. The encoder receives size, timing and codec, while bursts and gain reach the file
 * only through the rendered pictures.
 */
#include "motion_clips.h"

#include <cmath>
#include <sstream>

#include "support/picture_clips.h"
#include "support/synthetic_scene.h"

namespace casemire::test {

namespace fs = std::filesystem;

// A new spec field that changes the clip belongs in this name too, or differing clips would share
// one. Gain is rounded to hundredths: 1.5 from frame 40 gives `_gain40x150`.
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
        // The end is exclusive: burst {10, 20} covers frames 10 to 19, all with object_frame 10.
        if (n >= first && n < end) {
            scene.object_frame = first;
            break;
        }
    }
    return render_scene(scene, n);
}

double motion_clip_time(const MotionClipSpec &spec, int n)
{
    PictureClipSpec clip;
    // Timing fields set here must match those in make_motion_clip.
    clip.fps = spec.fps;
    clip.slow_from = spec.slow_from;
    return picture_clip_time(clip, n);
}

fs::path make_motion_clip(const fs::path &dir, const MotionClipSpec &spec, std::string *error)
{
    PictureClipSpec clip;
    clip.file_name = spec.file_name();
    clip.size = spec.size;
    clip.fps = spec.fps;
    clip.frame_count = spec.frame_count;
    clip.slow_from = spec.slow_from;
    clip.codec = spec.codec;
    return encode_picture_clip(
        dir, clip, [&spec](int n) { return motion_clip_frame(spec, n); }, error);
}

} // namespace casemire::test
