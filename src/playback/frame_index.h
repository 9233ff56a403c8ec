#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace casemire {

// Where every picture of a video lies: one entry per picture of the first video stream, in
// presentation order, built from one pass over the stream's packets (no decoding). Frame number N
// is the N-th entry, in every reader and every tool that numbers frames. Immutable once built;
// shared between readers through FrameIndexCache.
class FrameIndex
{
public:
    // How a decoded picture is recognised.
    enum class Identity {
        // Every packet carries a presentation timestamp: a decoded picture is found by its own
        // timestamp (MP4, Matroska, MPEG-TS, AVI without B-frames).
        PresentationTime,
        // Packets carry only decoding times (AVI with B-frames): a decoded picture is found by the
        // decoding time of the packet that completed it, less the decoder's delay (see
        // PictureLocator). Times are the decoding time slots sorted, one per picture.
        DecodeOrder,
    };

    // How the readers reach a keyframe.
    enum class SeekMethod {
        // av_seek_frame by the keyframe's timestamp (containers with a seek index).
        Timestamp,
        // By the byte position of the keyframe's packet (MPEG-TS and program streams, which have
        // no index and whose timestamp search lands on any packet).
        Byte,
    };

    struct Keyframe
    {
        int picture = 0;
        // Presentation (or, for DecodeOrder, decoding) timestamp of its packet, stream time base.
        std::int64_t timestamp = 0;
        // Position of its packet in decoding order.
        int decode_index = 0;
        // Byte position of its packet in the file, -1 when unknown.
        std::int64_t pos = -1;
    };

    // Identity of the file the index describes.
    std::string path;
    std::uintmax_t file_size = 0;
    std::int64_t modified_ns = 0;

    Identity identity = Identity::PresentationTime;
    SeekMethod seek_method = SeekMethod::Timestamp;
    // (numerator, denominator) of the stream's time base.
    std::pair<int, int> time_base{1, 1};
    // The stream's start as its demuxer gives it (0 when it gives none).
    std::int64_t stream_start = 0;
    // Timestamp of every picture in presentation order (ascending), stream time base.
    std::vector<std::int64_t> timestamps;
    // DecodeOrder: decoding timestamp of every picture's packet in decoding order (ascending).
    std::vector<std::int64_t> decode_timestamps;
    // Ascending by picture.
    std::vector<Keyframe> keyframes;
    // How long the last picture is shown, stream time base.
    std::int64_t last_duration = 0;

    int count() const { return static_cast<int>(timestamps.size()); }
    // Seconds from the first picture to picture n (0 <= n < count()).
    double seconds(int n) const;
    // Length from the first picture to the end of the last one.
    double duration() const;
    // The picture shown at `seconds` from the first picture: the last one that starts at or before
    // it (0 before the first, the last picture after the end). Exact to the container's timestamps.
    int picture_at(double seconds) const;
    // Index into `keyframes` of the last keyframe at or before `picture` (0 when none).
    int keyframe_at_or_before(int picture) const;
    // Picture whose timestamp is exactly `timestamp`.
    std::optional<int> picture_with_timestamp(std::int64_t timestamp) const;
    // Picture whose timestamp lies within `tolerance` of `timestamp` (the nearest).
    std::optional<int> picture_near_timestamp(std::int64_t timestamp, std::int64_t tolerance) const;
    // DecodeOrder: position in decoding order of the packet with this decoding timestamp.
    std::optional<int> decode_index_of(std::int64_t decode_timestamp) const;
    // Average distance between keyframes in pictures (30 without two keyframes).
    int keyframe_interval() const;
    // Seconds per stream time-base unit.
    double time_base_seconds() const
    {
        return time_base.second != 0 ? static_cast<double>(time_base.first) / time_base.second
                                     : 0.0;
    }
};

using FrameIndexPtr = std::shared_ptr<const FrameIndex>;

// Outcome of one indexing pass.
struct FrameIndexBuild
{
    // Null when the pass was cancelled, the file could not be opened, or no usable index could be
    // made from it (`problem` says why).
    FrameIndexPtr index;
    bool cancelled = false;
    // Pictures seen before the pass ended.
    int pictures = 0;
    std::string problem;
    // Pictures at the end of a file cut short that the index leaves out (see build_frame_index).
    int left_out = 0;
};

// Called every `report_every` pictures with the number seen so far.
using FrameIndexProgress = std::function<void(int pictures)>;

// One pass over the packets of the first video stream of `path`: every picture's timestamp in
// presentation order, the keyframes and the exact count. No picture is decoded, so it reads at
// the speed of the file. Stops early when `cancel` is set (checked after every progress report
// and every few hundred packets). A file whose packets show damage (read errors, packets marked
// corrupt, repeated timestamps, or a constant-rate stream with pictures missing from its
// timestamps) gives no index: numbering it by pictures would move every picture after the damage
// away from the number its time gives, so such files keep numbering by time. The exception is a
// file cut short in a stream with B-frames, whose last few pictures show a gap because the cut lost
// pictures shown before ones decoded ahead of them: its index holds the pictures before the gap
// (`left_out` counts those after it), which are numbered as in the whole file. A cut inside the
// last packet read leaves it short and marked damaged; it holds no picture a decoder gives, and
// is left out like the packets after the cut.
FrameIndexBuild build_frame_index(const std::string &path, const std::atomic<bool> *cancel,
                                  const FrameIndexProgress &progress, int report_every);

// Indexes of files read recently, in memory, by path, size and modification time: the playback
// reader, the analyzer and the exporter opening the same file share one pass. Thread-safe.
class FrameIndexCache
{
public:
    static FrameIndexCache &shared();

    // The index for `path` if one was stored for the file as it is now (same size and
    // modification time).
    FrameIndexPtr find(const std::string &path) const;
    void store(const FrameIndexPtr &index);
    void clear();
    // Files kept; the least recently used go first. 0 keeps nothing.
    void set_capacity(int files);
    int capacity() const;

private:
    FrameIndexCache();
    ~FrameIndexCache();
    struct State;
    std::unique_ptr<State> state_;
    State &state() const { return *state_; }
};

// The index of `path` from FrameIndexCache, or built now (on the calling thread) and stored there:
// for tools that number the frames of a file they are about to decode anyway (analysis, export).
// The build's outcome says why there is none (damage, cancel).
FrameIndexBuild frame_index_for(const std::string &path, const std::atomic<bool> *cancel = nullptr,
                                const FrameIndexProgress &progress = {}, int report_every = 0);

// The identity of `path` on disk now: (size, modification time in ns); absent when it cannot be
// read.
std::optional<std::pair<std::uintmax_t, std::int64_t>> file_identity(const std::string &path);

} // namespace casemire
