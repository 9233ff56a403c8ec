/*
 * Holds decoded frames by reference in order of arrival and turns one into a BGR image only when
 * it is asked for. keep() appends at the back and evicts from the front, while image() finds its
 * entry under mutex_, then converts under convert_mutex_, and never holds both. _find() takes no
 * lock itself, so its callers must hold mutex_.
 */
#include "playback/recent_pictures.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

namespace casemire::detail {

namespace {

// What the picture really holds on to: its buffers, padding and all.
std::size_t bytes_of(const AVFrame *frame)
{
    std::size_t bytes = 0;
    for (const AVBufferRef *buf : frame->buf)
        if (buf)
            bytes += static_cast<std::size_t>(buf->size);
    return bytes;
}

} // namespace

RecentPictures::RecentPictures(Colours colours, std::size_t budget_bytes)
    : colours_(colours)
    , budget_bytes_(budget_bytes)
{
}

const RecentPictures::Entry *RecentPictures::_find(int number) const
{
    // Searched from the newest end: look-ups are for pictures just passed.
    const auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const Entry &e) { return e.number == number; });
    return it == entries_.rend() ? nullptr : &*it;
}

void RecentPictures::keep(int number, const AVFrame *frame, int rotation, cv::Size coded)
{
    // Without buf[0] the frame is not reference-counted, and av_frame_ref would copy its pixels.
    if (!frame || !frame->buf[0] || budget_bytes_ == 0)
        return;
    Entry entry;
    entry.number = number;
    entry.rotation = rotation;
    entry.coded = coded;
    entry.bytes = bytes_of(frame);
    // Let in, an oversized picture would evict every other one and then itself in the loop below.
    if (entry.bytes > budget_bytes_)
        return;
    std::lock_guard lock(mutex_);
    if (_find(number))
        return;
    entry.frame = media::make_frame();
    if (av_frame_ref(entry.frame.get(), frame) < 0)
        return;
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    // Eviction goes by arrival, not by number. With 64 MiB and 3,110,400 bytes a picture, 21 fit
    // and the 22nd pushes out the oldest.
    while (!entries_.empty() && (bytes_ > budget_bytes_ || entries_.size() > MAX_PICTURES)) {
        bytes_ -= entries_.front().bytes;
        entries_.pop_front();
    }
}

std::optional<cv::Mat> RecentPictures::image(int number)
{
    media::FramePtr frame;
    int rotation = 0;
    cv::Size coded;
    {
        std::lock_guard lock(mutex_);
        const Entry *entry = _find(number);
        if (!entry)
            return std::nullopt;
        // A reference of its own keeps the pixels alive if keep() or clear() drops the entry
        // during the conversion.
        frame = media::make_frame();
        if (av_frame_ref(frame.get(), entry->frame.get()) < 0)
            return std::nullopt;
        rotation = entry->rotation;
        coded = entry->coded;
    }
    cv::Mat out;
    std::lock_guard lock(convert_mutex_);
    const bool converted = colours_ == Colours::AsCapture
                               ? converter_.convert_as_capture(frame.get(), coded, out, rotation)
                               : converter_.convert(frame.get(), out, rotation);
    if (!converted || out.empty())
        return std::nullopt;
    return out;
}

bool RecentPictures::contains(int number) const
{
    std::lock_guard lock(mutex_);
    return _find(number) != nullptr;
}

int RecentPictures::run_start(int number) const
{
    std::lock_guard lock(mutex_);
    // With 5, 6 and 7 held, run_start(7) goes from 8 down to 5 and stops because 4 is missing.
    int first = number + 1;
    while (first > 0 && _find(first - 1))
        --first;
    return first;
}

int RecentPictures::size() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(entries_.size());
}

void RecentPictures::clear()
{
    // Declared outside the locked block, so the frames are released after mutex_ is free again.
    std::deque<Entry> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(entries_);
        bytes_ = 0;
    }
}

} // namespace casemire::detail
