/*
 * Draws each test frame from the scene settings and the frame number, so frames can be asked for
 * in any order. render_scene lays changes over a fixed background in a set order: shadow, object,
 * brightness step, gain, noise and last the number, whose digits thus stay unaltered. The gain
 * builders return functions that it calls with the frame number. Coordinates refer to a
 * 320-pixel-wide picture and are multiplied by width / 320.
 */
#include "support/synthetic_scene.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "support/test_support.h"

namespace casemire::test {

namespace {

cv::Mat background(const cv::Size &size, bool full_range)
{
    cv::Mat bg(size, CV_8UC3);
    // The formulas keep each channel below 256, so the casts cannot wrap: at 320x240 the
    // full-range green tops out at 30 + 189 + 19 = 238.
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            bg.at<cv::Vec3b>(y, x) =
                full_range ? cv::Vec3b(static_cast<uchar>(25 + (x * 200) / size.width),
                                       static_cast<uchar>(30 + (x * 190) / size.width +
                                                          (y * 20) / size.height),
                                       static_cast<uchar>(35 + (x * 180) / size.width))
                           : cv::Vec3b(static_cast<uchar>(60 + (x * 60) / size.width),
                                       static_cast<uchar>(70 + (y * 50) / size.height),
                                       static_cast<uchar>(80));
    const double s = size.width / 320.0;
    cv::rectangle(bg, cv::Rect(cv::Point(20 * s, 40 * s), cv::Size(50 * s, 30 * s)),
                  cv::Scalar(110, 120, 130), cv::FILLED);
    cv::circle(bg, cv::Point(250 * s, 180 * s), static_cast<int>(25 * s), cv::Scalar(90, 100, 70),
               cv::FILLED);
    return bg;
}

} // namespace

cv::Mat render_scene(const SceneSpec &spec, int n)
{
    cv::Mat frame = background(spec.size, spec.full_range);
    const double s = spec.size.width / 320.0;
    if (spec.shadow_frame >= 0 && n >= spec.shadow_frame) {
        // Applied before the object, which therefore keeps its own level inside the shadow. Unlike
        // the object's rectangle this one is not clipped, so it must fit the frame.
        const cv::Rect r(cv::Point(spec.shadow_rect.x * s, spec.shadow_rect.y * s),
                         cv::Size(spec.shadow_rect.width * s, spec.shadow_rect.height * s));
        frame(r).convertTo(frame(r), -1, spec.shadow_factor, 0);
    }
    if (spec.object_frame >= 0 && n >= spec.object_frame) {
        const int k = n - spec.object_frame;
        const int side = std::max(1, static_cast<int>(spec.object_size * s));
        const int height =
            spec.object_height > 0 ? std::max(1, static_cast<int>(spec.object_height * s)) : side;
        const cv::Point tl((spec.object_start.x + spec.object_velocity.x * k) * s,
                           (spec.object_start.y + spec.object_velocity.y * k) * s);
        const cv::Rect r = cv::Rect(tl, cv::Size(side, height)) & cv::Rect(cv::Point(), spec.size);
        if (!r.empty() && !spec.object_textured) {
            frame(r) += cv::Scalar::all(spec.object_contrast); // a faint, flat object
        } else if (!r.empty()) {
            const int base = 70;
            const int cell = std::max(1, static_cast<int>(6 * s));
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) {
                    // Counted from the unclipped corner, so the squares travel with the object
                    // even when its left or top is cut off. The default contrast gives levels 70
                    // and 230.
                    const bool dark = ((x - tl.x) / cell + (y - tl.y) / cell) % 2 == 0;
                    const int v = std::clamp(base + (dark ? 0 : spec.object_contrast), 0, 255);
                    frame.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
                }
        }
    }
    if (spec.brightness_frame >= 0 && n >= spec.brightness_frame)
        frame.convertTo(frame, -1, 1.0, spec.brightness_step);
    if (spec.gain) {
        const double g = spec.gain(n);
        if (g != 1.0)
            frame.convertTo(frame, -1, g, 0.0);
    }
    if (spec.noise_sigma > 0) {
        // Signed 16-bit values let negative noise survive the addition; the conversion back clips
        // to 0..255. Seeding by frame number gives a frame the same noise on each rendering.
        cv::Mat noise(spec.size, CV_16SC3);
        cv::RNG rng(static_cast<uint64_t>(1000 + n));
        rng.fill(noise, cv::RNG::NORMAL, 0, spec.noise_sigma);
        cv::Mat f16;
        frame.convertTo(f16, CV_16SC3);
        f16 += noise;
        f16.convertTo(frame, CV_8UC3);
    }
    const double strip = NUMBER_STRIP * s;
    cv::putText(frame, std::to_string(n), cv::Point(4, static_cast<int>(strip - 5 * s)),
                cv::FONT_HERSHEY_SIMPLEX, 0.4 * s, cv::Scalar(255, 255, 255), 1);
    return frame;
}

cv::Mat top_strip_mask(const cv::Size &size)
{
    cv::Mat mask(size, CV_8UC1, cv::Scalar(255));
    // Rounded up so that a partly covered row is left out too: at width 500, 31.25 rows become 32.
    const int strip = static_cast<int>(std::ceil(NUMBER_STRIP * size.width / 320.0));
    mask(cv::Rect(0, 0, size.width, strip)).setTo(0);
    return mask;
}

cv::Mat left_part_mask(const cv::Size &size, double share)
{
    cv::Mat mask = top_strip_mask(size);
    const int keep = static_cast<int>(size.width * share);
    mask(cv::Rect(keep, 0, size.width - keep, size.height)).setTo(0);
    return mask;
}

SceneSpec lane_crossing()
{
    SceneSpec spec;
    spec.noise_sigma = 4.0;
    spec.object_frame = 4;
    spec.object_size = 30;
    spec.object_height = 16;
    // The car's rows 152 to 167 lie within lane_mask's 150 to 169, and its right edge, 20 + 5 * 10
    // + 30, reaches the lane's start at x = 100 on frame 14.
    spec.object_start = {20, 152};
    spec.object_velocity = {5, 0};
    return spec;
}

cv::Mat lane_mask(const cv::Size &size)
{
    cv::Mat lane = cv::Mat::zeros(size, CV_8UC1);
    const double s = size.width / 320.0;
    lane(cv::Rect(cv::Point(100 * s, 150 * s), cv::Size(110 * s, 20 * s))).setTo(255);
    return lane;
}

std::function<double(int)> gain_change(int from, double to, int ramp_frames)
{
    return [=](int n) {
        if (n < from)
            return 1.0;
        if (ramp_frames <= 0 || n >= from + ramp_frames)
            return to;
        // The + 1 makes frame `from` change already: with from 10, to 2.0 and 4 ramp frames, frame
        // 10 gives 1.25 and frame 13 gives 2.0.
        return 1.0 + (to - 1.0) * (n - from + 1) / static_cast<double>(ramp_frames);
    };
}

std::function<double(int)> gain_flicker(int from, int end, double low)
{
    return [=](int n) { return n >= from && n < end && (n - from) % 2 == 0 ? low : 1.0; };
}

std::string detector_model_dir()
{
    namespace fs = std::filesystem;
    for (const fs::path &dir :
         {fs::path(source_dir() / "resources" / "models" / "detector"), reference_model_dir()}) {
        std::error_code ec;
        // An empty folder is skipped because the joined path would then be looked up in the
        // working directory.
        if (!dir.empty() && fs::is_regular_file(dir / "centernet_mb3_512.pb", ec))
            return dir.string();
    }
    return {};
}

} // namespace casemire::test
