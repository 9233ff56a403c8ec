#include "playback/frame_index.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "playback/media_decoder.h"

namespace casemire {

namespace {

constexpr int DEFAULT_KEYFRAME_INTERVAL = 30;
// The limit counts files, not bytes: an index grows with its number of pictures.
constexpr int DEFAULT_CACHED_FILES = 64;
// Packets between two looks at the cancel flag when no progress is reported in between.
constexpr int CANCEL_CHECK_EVERY = 256;

// What is kept of a packet once its buffer is released. Records stay in decoding order, and pts or
// dts may be AV_NOPTS_VALUE.
struct PacketRecord
{
    std::int64_t pts;
    std::int64_t dts;
    std::int64_t pos;
    std::int64_t duration;
    bool key;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// FrameIndex

double FrameIndex::seconds(int n) const
{
    if (timestamps.empty())
        return 0.0;
    // Out-of-range numbers take the time of the nearest end. Times count from the first picture,
    // so picture 0 is at 0 s even when the stream's timestamps start elsewhere.
    n = std::clamp(n, 0, count() - 1);
    return static_cast<double>(timestamps[n] - timestamps.front()) * time_base_seconds();
}

double FrameIndex::duration() const
{
    if (timestamps.empty())
        return 0.0;
    // The difference of timestamps stops at the start of the last picture, so its own display time
    // is added: starts 0, 10, 20 with last_duration 10 give 30 units, not 20.
    return static_cast<double>(timestamps.back() - timestamps.front() + last_duration) *
           time_base_seconds();
}

int FrameIndex::picture_at(double seconds) const
{
    // NaN and infinity must be turned away here, because converting them to an integer below would
    // be undefined.
    if (timestamps.empty() || !std::isfinite(seconds) || seconds <= 0.0 || time_base.first <= 0)
        return 0;
    // Compared in whole time-base units: a time that names a picture's start exactly (up to the
    // floating-point error of the caller's arithmetic) gives that picture.
    const double units = seconds * time_base.second / time_base.first;
    // For example, 2.9999999 units still floors to 3.
    const auto limit = static_cast<std::int64_t>(std::floor(units + 1e-6));
    const std::int64_t target = timestamps.front() + limit;
    // The picture on screen is the one before the first start past the target. With starts 0, 10,
    // 20, target 15 gives picture 1, and any target from 20 on gives picture 2.
    const auto it = std::upper_bound(timestamps.begin(), timestamps.end(), target);
    return std::max(0, static_cast<int>(it - timestamps.begin()) - 1);
}

int FrameIndex::keyframe_at_or_before(int picture) const
{
    // The result is a position in keyframes, not a picture number: with keyframes at pictures 0,
    // 30 and 60, picture 45 gives 1.
    const auto it = std::upper_bound(keyframes.begin(), keyframes.end(), picture,
                                     [](int p, const Keyframe &k) { return p < k.picture; });
    return std::max(0, static_cast<int>(it - keyframes.begin()) - 1);
}

std::optional<int> FrameIndex::picture_with_timestamp(std::int64_t timestamp) const
{
    const auto it = std::lower_bound(timestamps.begin(), timestamps.end(), timestamp);
    if (it == timestamps.end() || *it != timestamp)
        return std::nullopt;
    return static_cast<int>(it - timestamps.begin());
}

std::optional<int> FrameIndex::picture_near_timestamp(std::int64_t timestamp,
                                                      std::int64_t tolerance) const
{
    if (timestamps.empty())
        return std::nullopt;
    const auto it = std::lower_bound(timestamps.begin(), timestamps.end(), timestamp);
    std::optional<int> best;
    // Starting one above the tolerance lets a distance equal to it still match.
    std::int64_t best_distance = tolerance + 1;
    // Only the two neighbours of the insertion point can be nearest. The later one is tried first
    // and the comparison is strict, so a tie goes to it: with timestamps 0 and 10, a search for 5
    // with tolerance 5 gives picture 1.
    for (auto candidate : {it, it == timestamps.begin() ? it : std::prev(it)}) {
        if (candidate == timestamps.end())
            continue;
        const std::int64_t distance = std::llabs(*candidate - timestamp);
        if (distance < best_distance) {
            best_distance = distance;
            best = static_cast<int>(candidate - timestamps.begin());
        }
    }
    return best;
}

std::optional<int> FrameIndex::decode_index_of(std::int64_t decode_timestamp) const
{
    // The builder fills decode_timestamps only for streams numbered in decoding order; for the
    // others this finds nothing.
    const auto it =
        std::lower_bound(decode_timestamps.begin(), decode_timestamps.end(), decode_timestamp);
    if (it == decode_timestamps.end() || *it != decode_timestamp)
        return std::nullopt;
    return static_cast<int>(it - decode_timestamps.begin());
}

int FrameIndex::keyframe_interval() const
{
    // Integer average: 300 pictures with 10 keyframes give 30. A single keyframe measures no
    // distance, hence the default.
    return keyframes.size() > 1 ? count() / static_cast<int>(keyframes.size())
                                : DEFAULT_KEYFRAME_INTERVAL;
}

std::optional<std::pair<std::uintmax_t, std::int64_t>> file_identity(const std::string &path)
{
    // The error_code overloads report a missing file as nullopt instead of throwing.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    // The file clock's epoch is left to the implementation, so this number serves for comparing
    // two readings, not as a date.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    return std::make_pair(size, static_cast<std::int64_t>(ns));
}

// ---------------------------------------------------------------------------------------------
// Building

namespace {

// Steps between consecutive timestamps that show pictures missing from a stream whose pictures
// otherwise come at one steady rate: a stream cut by damage, not a variable-rate recording. A
// variable-rate recording has many steps of other lengths; a damaged constant-rate stream has
// nearly all steps of one frame and a few of several.
int pictures_missing(const std::vector<std::int64_t> &timestamps, double nominal_step)
{
    // One step cannot show a steady rate. The negated comparison also turns away a NaN step.
    if (timestamps.size() < 3 || !(nominal_step > 0))
        return 0;
    std::size_t regular = 0;
    long long missing = 0;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const double step = static_cast<double>(timestamps[i] - timestamps[i - 1]);
        // With a nominal step of 10, steps of 7.5 to 12.5 are regular, and a step of 40 means 3
        // missing pictures. Steps in between or shorter add nothing to missing but count against
        // steadiness.
        if (step >= 0.75 * nominal_step && step <= 1.25 * nominal_step)
            ++regular;
        else if (step >= 1.5 * nominal_step)
            missing += std::llround(step / nominal_step) - 1;
    }
    const std::size_t steps = timestamps.size() - 1;
    // Of 100 steps, 95 regular and 5 of three frames report 10 missing; with only 80 regular the
    // stream passes as variable-rate and reports 0.
    if (regular < 0.9 * static_cast<double>(steps))
        return 0;
    // The cap keeps the narrowing to int in range.
    return static_cast<int>(std::min<long long>(missing, 1 << 30));
}

// How many pictures, from the first, lie before the missing ones of a stream cut short: the
// pictures before the first gap, when no more than `reorder_depth` pictures follow it. A cut in
// decoding order loses the last packets; with B-frames some of those are shown before pictures
// decoded ahead of them that survive, so the timestamps of a merely truncated file show a gap
// among its last few pictures. The pictures presented after the first lost one were all decoded
// before it, and a decoder holds at most its reorder depth of such pictures, so more of them
// than that means the loss lies within the stream, not at its end. 0 when the gaps are not of a
// cut file.
int pictures_before_cut(const std::vector<std::int64_t> &timestamps, double nominal_step,
                        int reorder_depth)
{
    if (reorder_depth <= 0 || !(nominal_step > 0))
        return 0;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        const double step = static_cast<double>(timestamps[i] - timestamps[i - 1]);
        if (step < 1.5 * nominal_step)
            continue;
        const std::size_t after = timestamps.size() - i;
        return after <= static_cast<std::size_t>(reorder_depth) ? static_cast<int>(i) : 0;
    }
    return 0;
}

} // namespace

FrameIndexBuild build_frame_index(const std::string &path, const std::atomic<bool> *cancel,
                                  const FrameIndexProgress &progress, int report_every)
{
    FrameIndexBuild result;
    auto cancelled = [&] { return cancel && cancel->load(); };
    const auto identity = file_identity(path);
    if (!identity) {
        result.problem = "not a readable file";
        return result;
    }
    AVFormatContext *fmt = nullptr;
    int stream_index = -1;
    result.problem = media::open_video_input(path, &fmt, &stream_index);
    if (!fmt)
        return result;
    struct CloseInput
    {
        AVFormatContext *&fmt;
        ~CloseInput() { avformat_close_input(&fmt); }
    } close_input{fmt};
    AVStream *stream = fmt->streams[stream_index];
    AVPacket *packet = av_packet_alloc();
    if (!packet) {
        result.problem = "cannot allocate a packet";
        return result;
    }
    struct FreePacket
    {
        AVPacket *&packet;
        ~FreePacket() { av_packet_free(&packet); }
    } free_packet{packet};

    std::vector<PacketRecord> packets;
    if (stream->nb_frames > 0 && stream->nb_frames < 100000000)
        packets.reserve(static_cast<std::size_t>(stream->nb_frames));
    int since_check = 0;
    int last_report = 0;
    // Pictures whose packets the demuxer marks damaged (the first, and how many).
    int first_damaged = -1;
    int damaged = 0;
    for (;;) {
        const int ret = av_read_frame(fmt, packet);
        if (ret == AVERROR(EAGAIN))
            continue;
        if (ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            result.problem = "read error after " + std::to_string(packets.size()) +
                             " pictures: " + media::av_error_text(ret);
            break;
        }
        const bool ours = packet->stream_index == stream_index;
        const PacketRecord record{packet->pts, packet->dts, packet->pos, packet->duration,
                                  (packet->flags & AV_PKT_FLAG_KEY) != 0};
        const bool corrupt = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        // Packets an edit list cuts away are decoded for reference only and never shown; empty
        // packets hold no picture.
        const bool shown = (packet->flags & AV_PKT_FLAG_DISCARD) == 0 && packet->size > 0;
        av_packet_unref(packet);
        if (!ours || !shown)
            continue;
        if (corrupt && damaged++ == 0)
            first_damaged = static_cast<int>(packets.size());
        packets.push_back(record);
        const int seen = static_cast<int>(packets.size());
        if (report_every > 0 && seen - last_report >= report_every) {
            last_report = seen;
            if (progress)
                progress(seen);
            if (cancelled())
                break;
        }
        if (++since_check >= CANCEL_CHECK_EVERY) {
            since_check = 0;
            if (cancelled())
                break;
        }
    }
    result.pictures = static_cast<int>(packets.size());
    if (cancelled()) {
        result.cancelled = true;
        return result;
    }
    if (!result.problem.empty())
        return result;
    // A file cut short ends inside its last packet, which the demuxer hands over short and marks
    // damaged: the decoder refuses it (its last unit is cut off), so that picture is lost like
    // the packets after the cut, and the index is of the pictures before it. Damage anywhere
    // else gives no index.
    if (damaged == 1 && first_damaged == static_cast<int>(packets.size()) - 1) {
        packets.pop_back();
    } else if (damaged > 0) {
        result.problem = "damaged packet at picture " + std::to_string(first_damaged);
        return result;
    }
    if (packets.empty()) {
        result.problem = "no pictures";
        return result;
    }
    if (file_identity(path) != identity) {
        result.problem = "the file changed while it was indexed";
        return result;
    }

    auto index = std::make_shared<FrameIndex>();
    index->path = path;
    index->file_size = identity->first;
    index->modified_ns = identity->second;
    index->time_base = {stream->time_base.num, stream->time_base.den};
    index->stream_start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    index->seek_method =
        (fmt->iformat->flags & AVFMT_TS_DISCONT) && !(fmt->iformat->flags & AVFMT_NO_BYTE_SEEK)
            ? FrameIndex::SeekMethod::Byte
            : FrameIndex::SeekMethod::Timestamp;
    const bool all_pts = std::all_of(packets.begin(), packets.end(),
                                     [](const PacketRecord &p) { return p.pts != AV_NOPTS_VALUE; });
    std::int64_t last_duration = 0;
    // PresentationTime: the packet (decoding order) of every picture.
    std::vector<int> packet_of_picture;
    if (all_pts) {
        index->identity = FrameIndex::Identity::PresentationTime;
        std::vector<std::pair<std::int64_t, int>> order; // (pts, decode index)
        order.reserve(packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i)
            order.emplace_back(packets[i].pts, static_cast<int>(i));
        std::sort(order.begin(), order.end());
        index->timestamps.reserve(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i > 0 && order[i].first == order[i - 1].first) {
                result.problem =
                    "two pictures share the timestamp " + std::to_string(order[i].first);
                return result;
            }
            index->timestamps.push_back(order[i].first);
        }
        for (std::size_t picture = 0; picture < order.size(); ++picture) {
            const PacketRecord &p = packets[order[picture].second];
            if (p.key)
                index->keyframes.push_back(
                    {static_cast<int>(picture), p.pts, order[picture].second, p.pos});
        }
        last_duration = packets[order.back().second].duration;
        packet_of_picture.reserve(order.size());
        for (const auto &entry : order)
            packet_of_picture.push_back(entry.second);
    } else {
        // No presentation times: pictures follow the decoding time slots. Every packet must then
        // carry a decoding time, in order.
        index->identity = FrameIndex::Identity::DecodeOrder;
        index->timestamps.reserve(packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::int64_t dts = packets[i].dts;
            if (dts == AV_NOPTS_VALUE || (i > 0 && dts <= index->timestamps.back())) {
                result.problem = "no usable timestamps";
                return result;
            }
            index->timestamps.push_back(dts);
        }
        index->decode_timestamps = index->timestamps;
        // Where each packet's picture is shown. The parser knows the times of B-pictures, which
        // run the decoder's delay behind the slots they are shown in; the other pictures are shown
        // in decoding order, in the slots left over. A keyframe's picture is then its place among
        // the shown slots: after a keyframe that leading B-pictures precede on screen (an open
        // group), it lies later than its place in decoding order.
        const std::size_t n = packets.size();
        const int delay = std::max(0, stream->codecpar->video_delay);
        std::vector<std::int64_t> shown_at(n, AV_NOPTS_VALUE);
        std::vector<bool> taken(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (packets[i].pts == AV_NOPTS_VALUE)
                continue;
            const auto at = index->decode_index_of(packets[i].pts);
            if (!at || *at < delay)
                continue;
            const auto slot = static_cast<std::size_t>(*at - delay);
            if (!taken[slot]) {
                taken[slot] = true;
                shown_at[i] = static_cast<std::int64_t>(slot);
            }
        }
        std::size_t free_slot = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (shown_at[i] != AV_NOPTS_VALUE)
                continue;
            while (free_slot < n && taken[free_slot])
                ++free_slot;
            shown_at[i] = static_cast<std::int64_t>(free_slot);
            if (free_slot < n)
                taken[free_slot] = true;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (packets[i].key)
                index->keyframes.push_back({static_cast<int>(std::min<std::int64_t>(
                                                shown_at[i], static_cast<std::int64_t>(n) - 1)),
                                            packets[i].dts, static_cast<int>(i), packets[i].pos});
        std::sort(index->keyframes.begin(), index->keyframes.end(),
                  [](const FrameIndex::Keyframe &a, const FrameIndex::Keyframe &b) {
                      return a.picture < b.picture;
                  });
        last_duration = packets.back().duration;
    }
    if (index->keyframes.empty() || index->keyframes.front().picture != 0) {
        // Decoding cannot start anywhere but at the first packet: treat it as the first keyframe.
        index->keyframes.insert(index->keyframes.begin(),
                                {0, index->timestamps.front(), 0, packets.front().pos});
    }
    const double tb = av_q2d(stream->time_base);
    const AVRational base = stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0
                                ? stream->r_frame_rate
                                : stream->avg_frame_rate;
    const double nominal_step =
        base.num > 0 && base.den > 0 && tb > 0 ? 1.0 / av_q2d(base) / tb : 0.0;
    if (last_duration <= 0) {
        if (index->timestamps.size() > 1)
            last_duration =
                index->timestamps.back() - index->timestamps[index->timestamps.size() - 2];
        else
            last_duration = std::max<std::int64_t>(1, std::llround(nominal_step));
    }
    index->last_duration = last_duration;
    if (const int missing = pictures_missing(index->timestamps, nominal_step); missing > 0) {
        // A file cut short keeps an index of the pictures before the loss: they are all there and
        // numbered as in the whole file. The few decoded ahead of the lost ones and shown after
        // them are left out, so no number ever names a picture later than its own.
        const int kept = index->identity == FrameIndex::Identity::PresentationTime
                             ? pictures_before_cut(index->timestamps, nominal_step,
                                                   std::max(0, stream->codecpar->video_delay))
                             : 0;
        if (kept <= 0) {
            result.problem = "timestamps show " + std::to_string(missing) + " pictures missing";
            return result;
        }
        result.left_out = index->count() - kept;
        index->timestamps.resize(static_cast<std::size_t>(kept));
        std::erase_if(index->keyframes,
                      [kept](const FrameIndex::Keyframe &k) { return k.picture >= kept; });
        // The last picture kept is shown until the next one that was recorded, which is lost.
        const std::int64_t shown = packets[packet_of_picture[kept - 1]].duration;
        index->last_duration =
            shown > 0 ? shown : std::max<std::int64_t>(1, std::llround(nominal_step));
    }
    result.index = std::move(index);
    return result;
}

FrameIndexBuild frame_index_for(const std::string &path, const std::atomic<bool> *cancel,
                                const FrameIndexProgress &progress, int report_every)
{
    // On a hit progress is never called and cancel is not consulted; the picture count comes from
    // the index.
    if (auto known = FrameIndexCache::shared().find(path)) {
        FrameIndexBuild found;
        found.index = known;
        found.pictures = known->count();
        return found;
    }
    // No cache lock is held while building, so two threads may index the same file at once; the
    // later store replaces the earlier.
    FrameIndexBuild build = build_frame_index(path, cancel, progress, report_every);
    // A failed build has a null index, which store ignores, so the next call tries again.
    FrameIndexCache::shared().store(build.index);
    return build;
}

// ---------------------------------------------------------------------------------------------
// FrameIndexCache

struct FrameIndexCache::State
{
    // Guards all the fields here. evict() does not lock and expects the caller to hold it.
    std::mutex mutex;
    int capacity = DEFAULT_CACHED_FILES;
    // Most recently used last.
    std::list<FrameIndexPtr> order;
    // List iterators stay valid while other nodes move or go, so the map can point straight into
    // order. Both must change together.
    std::unordered_map<std::string, std::list<FrameIndexPtr>::iterator> by_path;

    void evict()
    {
        while (static_cast<int>(order.size()) > capacity) {
            // The map entry goes first, because its key is read from the node that pop_front
            // destroys.
            by_path.erase(order.front()->path);
            order.pop_front();
        }
    }
};

FrameIndexCache &FrameIndexCache::shared()
{
    // Initialised once on first use, even when several threads arrive together.
    static FrameIndexCache cache;
    return cache;
}

FrameIndexCache::FrameIndexCache()
    : state_(std::make_unique<State>())
{
}

// Defined here because unique_ptr needs the complete State to destroy it.
FrameIndexCache::~FrameIndexCache() = default;

FrameIndexPtr FrameIndexCache::find(const std::string &path) const
{
    const auto identity = file_identity(path);
    if (!identity)
        return nullptr;
    State &s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.by_path.find(path);
    if (it == s.by_path.end())
        return nullptr;
    FrameIndexPtr index = *it->second;
    if (index->file_size != identity->first || index->modified_ns != identity->second) {
        // The file changed: its old index is of no use any more.
        s.order.erase(it->second);
        s.by_path.erase(it);
        return nullptr;
    }
    s.order.splice(s.order.end(), s.order, it->second);
    return index;
}

void FrameIndexCache::store(const FrameIndexPtr &index)
{
    if (!index)
        return;
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (const auto it = s.by_path.find(index->path); it != s.by_path.end()) {
        s.order.erase(it->second);
        s.by_path.erase(it);
    }
    if (s.capacity <= 0)
        return;
    s.order.push_back(index);
    s.by_path[index->path] = std::prev(s.order.end());
    s.evict();
}

void FrameIndexCache::clear()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Only the cache's references are dropped; indexes already handed out stay usable.
    s.order.clear();
    s.by_path.clear();
}

void FrameIndexCache::set_capacity(int files)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    // Negative values count as 0. A lower limit takes effect at once, dropping the least recently
    // used files first.
    s.capacity = std::max(0, files);
    s.evict();
}

int FrameIndexCache::capacity() const
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.capacity;
}

} // namespace casemire
