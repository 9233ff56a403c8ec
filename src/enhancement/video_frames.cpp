/*
 * Walks two ascending sequences side by side, the requested picture numbers and the pictures the
 * decoder delivers, and keeps the pictures whose numbers match. The index is fetched first because
 * both the decoder's options and the seek depend on it. Cancellation yields no pictures, while a
 * decoder that stops early leaves those already kept, with no error set.
 */
#include "enhancement/video_frames.h"

#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.frames");
    return log;
}

} // namespace

CollectedVideoFrames collect_video_frames(const FrameRequest &request,
                                          const std::atomic<bool> *cancel,
                                          const FrameCollectProgress &progress)
{
    CollectedVideoFrames out;
    const std::vector<int> &wanted = request.frame_numbers;
    const auto is_cancelled = [&] { return cancel && cancel->load(); };
    if (wanted.empty())
        return out;

    const FrameIndexBuild build = frame_index_for(request.video_path, cancel);
    // Tested before the missing index is reported, so a cancelled build isn't logged as a damaged
    // file.
    if (build.cancelled || is_cancelled()) {
        out.cancelled = true;
        return out;
    }
    if (!build.index)
        logger()->warn("No frame index for '{}' ({}): frames are counted as decoded",
                       request.video_path, build.problem);

    media::SequentialDecoder decoder;
    media::SequentialDecoder::Options options;
    options.index = build.index;
    if (const std::string why = decoder.open(request.video_path, options); !why.empty()) {
        logger()->warn("Cannot open '{}': {}", request.video_path, why);
        out.error = "Cannot open video: " + request.video_path;
        return out;
    }
    const int first = wanted.front();
    // A seek needs the index; without one the pictures before the first wanted are decoded and
    // passed over below.
    if (first > 0 && build.index && first < build.index->count() && !decoder.seek(first))
        logger()->warn("Seek to frame {} of '{}' failed: decoding from the start", first,
                       request.video_path);

    // Counts every requested number, so progress ends below this total when pictures are left out.
    const int total = static_cast<int>(wanted.size());
    std::size_t next_wanted = 0;
    while (next_wanted < wanted.size()) {
        if (is_cancelled()) {
            out.cancelled = true;
            // Drops the partial set so that a cancelled result is never stacked as a short one.
            out.frames.clear();
            return out;
        }
        std::optional<media::DecodedPicture> picture = decoder.next();
        if (!picture)
            break;
        // A picture the decoder skipped (damage) is left out, as a reader that cannot supply it.
        while (next_wanted < wanted.size() && wanted[next_wanted] < picture->number)
            ++next_wanted;
        // With 3, 5, 5, 9 wanted, picture 4 is passed over and picture 5 kept once; picture 6 then
        // moves past the second 5.
        if (next_wanted == wanted.size() || wanted[next_wanted] != picture->number)
            continue;
        out.frames.push_back({picture->number, std::move(picture->image), picture->seconds});
        ++next_wanted;
        if (progress)
            progress(static_cast<int>(out.frames.size()), total);
    }
    return out;
}

} // namespace casemire
