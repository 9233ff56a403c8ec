/*
 * Passes cache lookups and stores to a locked LRU store that clones pixels both ways, so callers
 * never share image memory with it.
 */
#include "playback/frame_cache.h"

namespace casemire {

std::set<int> FrameCache::prefetch_range(int start, int end) const
{
    std::set<int> missing;
    // The lock is taken anew for each number, so the result is not one snapshot if another thread
    // stores or evicts meanwhile.
    for (int n = start; n < end; ++n)
        if (!store_.contains(n))
            missing.insert(n);
    return missing;
}

std::optional<std::pair<cv::Mat, double>> AVFrameCache::get(int frame_num)
{
    if (auto e = store_.get(frame_num))
        return std::make_pair(e->image, e->pts);
    return std::nullopt;
}

void AVFrameCache::put(int frame_num, const cv::Mat &frame, double pts)
{
    store_.put_with(frame_num, [&] { return Entry{frame.clone(), pts}; });
}

std::vector<TimedFrame> AVFrameCache::get_nearby(int frame_num, int range_size) const
{
    std::vector<TimedFrame> out;
    for (auto &[n, e] : store_.entries_between(frame_num - range_size, frame_num + range_size))
        out.push_back({n, std::move(e.image), e.pts});
    return out;
}

} // namespace casemire
