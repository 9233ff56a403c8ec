#include "export/track_overlay.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "export/clip_exporter.h"

namespace casemire {

namespace {

cv::Point at(const std::array<double, 2> &p, const cv::Mat &image)
{
    return {static_cast<int>(std::lround(p[0] * image.cols)),
            static_cast<int>(std::lround(p[1] * image.rows))};
}

} // namespace

cv::Scalar track_colour(std::size_t n)
{
    // Bright, told apart on footage and through the encoder's half-size chroma.
    static const std::array<cv::Scalar, 6> colours = {
        cv::Scalar(255, 180, 0), cv::Scalar(60, 60, 255), cv::Scalar(0, 220, 255),
        cv::Scalar(255, 0, 200), cv::Scalar(80, 255, 80), cv::Scalar(255, 255, 255)};
    return colours[n % colours.size()];
}

void draw_track_marks(cv::Mat &image, const Track &track, const TrackMarks &marks,
                      const cv::Scalar &colour, bool numbered)
{
    // At least 3 px: thinner lines lose their colour to the encoder's half-size chroma.
    const int thickness = std::max(3, image.rows / 240);
    const double text_scale = std::clamp(image.rows / 900.0, 0.35, 1.5);
    std::vector<cv::Point> path;
    for (const auto &p : marks.path)
        path.push_back(at(p, image));
    if (path.size() > 1)
        cv::polylines(image, path, false, colour, thickness, cv::LINE_AA);
    for (std::size_t i = 0; i < path.size(); ++i) {
        cv::circle(image, path[i], thickness + 1, colour, cv::FILLED, cv::LINE_AA);
        if (numbered)
            burn_caption(image, std::to_string(i + 1), path[i] + cv::Point(thickness + 3, -3),
                         text_scale * 0.7, std::max(1, thickness / 2));
    }
    if (!marks.box)
        return;
    const cv::Point tl = at({marks.box->left, marks.box->top}, image);
    const cv::Point br = at({marks.box->right, marks.box->bottom}, image);
    cv::rectangle(image, tl, br, colour, thickness, cv::LINE_AA);
    burn_caption(image, track.label(), {tl.x + 2, std::max(tl.y - 6, 14)}, text_scale * 0.8,
                 std::max(1, thickness / 2));
}

bool burn_track_paths(cv::Mat &image, const std::vector<Track> &tracks, std::int64_t frame)
{
    bool seen = false;
    for (std::size_t n = 0; n < tracks.size(); ++n) {
        const auto marks = track_marks(tracks[n], frame, false);
        if (!marks)
            continue;
        draw_track_marks(image, tracks[n], *marks, track_colour(n));
        seen |= marks->box.has_value();
    }
    return seen;
}

cv::Mat track_still(const cv::Mat &picture, const Track &track)
{
    cv::Mat out = picture.clone();
    if (out.empty() || track.points.empty())
        return out;
    auto marks = track_marks(track, track.first_frame(), true);
    draw_track_marks(out, track, *marks, track_colour(0), true);
    const double text_scale = std::clamp(out.rows / 900.0, 0.35, 1.5);
    const int thickness = std::max(1, static_cast<int>(std::lround(out.rows / 400.0)));
    const std::string caption =
        fmt::format("{}: {} sightings, frames {} to {} ({:.3f} s to {:.3f} s); picture: frame {}",
                    track.label(), track.points.size(), track.first_frame(), track.last_frame(),
                    track.first_s(), track.last_s(), track.first_frame());
    // Smaller rather than cut off at the right edge on a narrow picture.
    const int room = out.cols - 16;
    const int width =
        cv::getTextSize(caption, cv::FONT_HERSHEY_SIMPLEX, text_scale, thickness, nullptr).width;
    const double fitted = width > room && room > 0 ? text_scale * room / width : text_scale;
    burn_caption(out, caption, {6, out.rows - 8}, fitted, thickness);
    return out;
}

} // namespace casemire
