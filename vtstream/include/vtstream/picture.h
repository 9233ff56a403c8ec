#pragma once

#include <opencv2/core.hpp>

namespace vtstream {

// One picture handed to the frame rule (TriggerBase::examine) in the sizes the triggers need.
// The caller implements it, so a picture that only motion triggers look at is never converted to
// full size. Header-only and noexcept: it crosses the run-time boundary of the library, where
// no exception may pass; a picture that cannot be converted comes back null.
class PictureSource
{
public:
    // Size of the picture as decoded; a change of it is a change of resolution.
    virtual cv::Size picture_size() const noexcept = 0;
    // The picture at a trigger's processing resolution, or the full picture when the source
    // cannot scale (the trigger then scales it itself); null when it cannot be converted.
    virtual const cv::Mat *scaled(cv::Size size) noexcept = 0;
    // The full picture; null when it cannot be converted.
    virtual const cv::Mat *full() noexcept = 0;

protected:
    ~PictureSource() = default;
};

// A full-size picture already in memory: every trigger receives the picture itself.
class MatPicture final : public PictureSource
{
public:
    explicit MatPicture(const cv::Mat &frame)
        : frame_(frame)
    {
    }
    cv::Size picture_size() const noexcept override { return frame_.size(); }
    const cv::Mat *scaled(cv::Size) noexcept override { return &frame_; }
    const cv::Mat *full() noexcept override { return &frame_; }

private:
    const cv::Mat &frame_;
};

} // namespace vtstream
