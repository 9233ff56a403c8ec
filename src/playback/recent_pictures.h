#pragma once

// The pictures a frame reader's decoder passed most recently, as the decoder gave them. Internal
// to the playback library.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include <opencv2/core.hpp>

#include "playback/media_decoder.h"

namespace casemire::detail {

// Decoded pictures a reader passed on its way to the pictures it was asked for (the run-up of a
// seek from its keyframe, the pictures of sequential reading), held by reference (no copy of the
// pixels, no conversion) within a memory budget, newest kept. Reading one of them back converts
// it then. A seek decodes a whole keyframe group to reach its target; keeping the pictures below
// the target lets stepping and playing backwards from there start at once, instead of decoding
// that group a second time first. Safe from any thread: it has its own lock and its own
// converter, so it is read while the reader's decoder is busy elsewhere.
class RecentPictures
{
public:
    // How a picture becomes BGR: as the media layer converts it, or with the colours OpenCV's
    // capture gives it (see PictureConverter::convert_as_capture).
    enum class Colours { Standard, AsCapture };

    // Two thirds of a second of 1080p at 30 pictures a second: backward playback shows these
    // while the feeder decodes the rest of their keyframe group.
    static constexpr std::size_t DEFAULT_BUDGET_BYTES = 64u << 20;
    static constexpr std::size_t MAX_PICTURES = 120;

    explicit RecentPictures(Colours colours, std::size_t budget_bytes = DEFAULT_BUDGET_BYTES);
    RecentPictures(const RecentPictures &) = delete;
    RecentPictures &operator=(const RecentPictures &) = delete;

    // Keeps a reference to `frame` as picture `number` of the current numbering, turned upright
    // by `rotation` when converted; `coded` is the decoder's coded size (AsCapture only). The
    // oldest pictures go once the budget is passed. A number already held keeps its picture.
    void keep(int number, const AVFrame *frame, int rotation, cv::Size coded = {});
    // Picture `number` as a fresh 8-bit BGR image, or absent when it is not held (or cannot be
    // converted).
    std::optional<cv::Mat> image(int number);
    bool contains(int number) const;
    // The lowest number from which every picture up to `number` is held; number + 1 when
    // `number` itself is not.
    int run_start(int number) const;
    int size() const;
    // Drops every picture (a new file or a new numbering).
    void clear();

private:
    struct Entry
    {
        int number = 0;
        media::FramePtr frame;
        int rotation = 0;
        cv::Size coded;
        std::size_t bytes = 0;
    };
    const Entry *_find(int number) const;

    const Colours colours_;
    const std::size_t budget_bytes_;
    mutable std::mutex mutex_;
    // Oldest first.
    std::deque<Entry> entries_;
    std::size_t bytes_ = 0;
    // Used under its own lock, so a conversion never holds up keep() on the decoding thread.
    std::mutex convert_mutex_;
    media::PictureConverter converter_;
};

} // namespace casemire::detail
