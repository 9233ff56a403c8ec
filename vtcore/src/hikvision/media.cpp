#include "vtcore/hikvision/media.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "vtcore/error.h"
#include "vtcore/http/http_client.h"

namespace vtcore::hikvision {
namespace {

bool pack_start_at(std::string_view head, std::size_t at)
{
    return head.size() >= at + 4 && head[at] == 0 && head[at + 1] == 0 && head[at + 2] == 1 &&
           static_cast<unsigned char>(head[at + 3]) == 0xBA;
}

std::string av_message(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

struct InputCloser
{
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct OutputCloser
{
    void operator()(AVFormatContext *c) const
    {
        if (c && c->pb && !(c->oformat->flags & AVFMT_NOFILE))
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct PacketFree
{
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;

Input open_piece(const std::filesystem::path &piece)
{
    AVFormatContext *raw = nullptr;
    const int rc = avformat_open_input(&raw, piece.c_str(), nullptr, nullptr);
    if (rc < 0)
        throw Error("Could not read the recording file " + piece.filename().string() + ": " +
                    av_message(rc));
    Input in(raw);
    if (const int info = avformat_find_stream_info(in.get(), nullptr); info < 0)
        throw Error("Could not read the recording file " + piece.filename().string() + ": " +
                    av_message(info));
    return in;
}

} // namespace

std::size_t imkh_header_size(std::string_view head)
{
    if (head.size() < 4 || head.substr(0, 4) != "IMKH")
        return 0;
    for (const std::size_t usual : {std::size_t{40}, std::size_t{64}})
        if (pack_start_at(head, usual))
            return usual;
    // Another header length: the program stream starts at the first pack header.
    for (std::size_t at = 4; at + 4 <= std::min<std::size_t>(head.size(), 1024); ++at)
        if (pack_start_at(head, at))
            return at;
    return std::min<std::size_t>(head.size(), 40);
}

std::string muxer_for(std::string_view extension)
{
    std::string e(extension);
    if (!e.empty() && e.front() == '.')
        e.erase(0, 1);
    for (auto &c : e)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == "mp4" || e == "mov")
        return "mp4";
    if (e == "avi")
        return "avi";
    if (e == "mpg" || e == "mpeg" || e == "ps")
        return "mpeg";
    return "matroska";
}

void join_recordings(const std::vector<std::filesystem::path> &pieces,
                     const std::filesystem::path &output, const std::string &muxer,
                     std::stop_token stop)
{
    if (pieces.empty())
        throw Error("No recording to write");
    av_log_set_level(AV_LOG_ERROR);
    Input first = open_piece(pieces.front());

    AVFormatContext *out_raw = nullptr;
    if (const int rc =
            avformat_alloc_output_context2(&out_raw, nullptr, muxer.c_str(), output.c_str());
        rc < 0 || !out_raw)
        throw Error("Could not create " + output.filename().string() + ": " + av_message(rc));
    std::unique_ptr<AVFormatContext, OutputCloser> out(out_raw);

    // Output streams follow the first piece's video and audio streams; later pieces are matched
    // by kind and order.
    std::vector<AVMediaType> kinds;
    for (unsigned i = 0; i < first->nb_streams; ++i) {
        const AVCodecParameters *par = first->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        // 0 is a definite no; a muxer without a codec table answers with an error and is tried.
        if (avformat_query_codec(out->oformat, par->codec_id, FF_COMPLIANCE_NORMAL) == 0)
            continue;
        AVStream *s = avformat_new_stream(out.get(), nullptr);
        if (!s || avcodec_parameters_copy(s->codecpar, par) < 0)
            throw Error("Could not create " + output.filename().string());
        s->codecpar->codec_tag = 0;
        s->time_base = first->streams[i]->time_base;
        kinds.push_back(par->codec_type);
    }
    if (std::find(kinds.begin(), kinds.end(), AVMEDIA_TYPE_VIDEO) == kinds.end())
        throw Error("The recording file " + pieces.front().filename().string() +
                    " holds no video that can be written as " + muxer);
    if (const int rc = avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE); rc < 0)
        throw Error("Could not create " + output.filename().string() + ": " + av_message(rc));
    if (const int rc = avformat_write_header(out.get(), nullptr); rc < 0)
        throw Error("Could not write " + output.filename().string() + ": " + av_message(rc));

    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    // End of what was written so far, in microseconds on the output's time line.
    std::int64_t written_end = 0;
    std::vector<std::int64_t> last_dts(kinds.size(), std::numeric_limits<std::int64_t>::min());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        Input in = p == 0 ? std::move(first) : open_piece(pieces[p]);
        // Map the piece's streams onto the output's.
        std::map<int, int> map;
        std::vector<bool> used(kinds.size(), false);
        for (unsigned i = 0; i < in->nb_streams; ++i)
            for (std::size_t o = 0; o < kinds.size(); ++o)
                if (!used[o] && in->streams[i]->codecpar->codec_type == kinds[o]) {
                    map[static_cast<int>(i)] = static_cast<int>(o);
                    used[o] = true;
                    break;
                }
        // The piece's own start, so that it follows the previous one without a gap or overlap.
        std::int64_t piece_start = std::numeric_limits<std::int64_t>::max();
        std::int64_t piece_end = written_end;
        bool first_packet = true;
        std::map<int, std::int64_t> next_dts;
        for (unsigned i = 0; i < in->nb_streams; ++i)
            next_dts[static_cast<int>(i)] = AV_NOPTS_VALUE;
        while (true) {
            if (stop.stop_requested())
                throw http::HttpError(http::HttpError::Kind::Cancelled, "Transfer cancelled");
            const int rc = av_read_frame(in.get(), pkt.get());
            if (rc == AVERROR_EOF)
                break;
            if (rc < 0)
                throw Error("Could not read the recording file " + pieces[p].filename().string() +
                            ": " + av_message(rc));
            const auto it = map.find(pkt->stream_index);
            if (it == map.end()) {
                av_packet_unref(pkt.get());
                continue;
            }
            const AVStream *is = in->streams[pkt->stream_index];
            // Program streams stamp only some packets; the others follow their predecessor by
            // one frame duration. Device footage carries no reordered (B) pictures, so the
            // presentation time equals the decoding time where only one is known.
            if (pkt->duration <= 0 && is->avg_frame_rate.num > 0)
                pkt->duration = av_rescale_q(1, av_inv_q(is->avg_frame_rate), is->time_base);
            auto &next = next_dts[pkt->stream_index];
            if (pkt->dts == AV_NOPTS_VALUE && pkt->pts == AV_NOPTS_VALUE) {
                if (next == AV_NOPTS_VALUE) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                pkt->dts = pkt->pts = next;
            } else if (pkt->dts == AV_NOPTS_VALUE) {
                pkt->dts = pkt->pts;
            } else if (pkt->pts == AV_NOPTS_VALUE) {
                pkt->pts = pkt->dts;
            }
            // A program stream's time stamp belongs to the first picture that starts in its
            // packet, and the demuxer may hand it to the picture before: a stamp within two
            // frames of where the picture is due is read as due, so pictures keep their order and
            // spacing; a larger step is a real gap in the recording and is kept.
            if (next != AV_NOPTS_VALUE && pkt->duration > 0 &&
                std::llabs(pkt->dts - next) <= 2 * pkt->duration) {
                const std::int64_t reorder = pkt->pts - pkt->dts;
                pkt->dts = next;
                pkt->pts = next + reorder;
            }
            next = pkt->dts + std::max<std::int64_t>(pkt->duration, 0);
            if (first_packet) {
                // The piece's start: its declared start time, else its first timestamp.
                piece_start = in->start_time != AV_NOPTS_VALUE
                                  ? in->start_time
                                  : av_rescale_q(pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts,
                                                 is->time_base, AV_TIME_BASE_Q);
                first_packet = false;
            }
            AVStream *os = out->streams[it->second];
            const std::int64_t shift = written_end - piece_start; // microseconds
            auto move_ts = [&](std::int64_t ts) {
                if (ts == AV_NOPTS_VALUE)
                    return ts;
                return av_rescale_q(ts, is->time_base, os->time_base) +
                       av_rescale_q(shift, AV_TIME_BASE_Q, os->time_base);
            };
            const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            const std::int64_t end_us = av_rescale_q(pts + std::max<std::int64_t>(pkt->duration, 0),
                                                     is->time_base, AV_TIME_BASE_Q) +
                                        shift;
            piece_end = std::max(piece_end, end_us);
            pkt->pts = move_ts(pkt->pts);
            pkt->dts = move_ts(pkt->dts);
            pkt->duration = av_rescale_q(pkt->duration, is->time_base, os->time_base);
            pkt->stream_index = it->second;
            pkt->pos = -1;
            // Timestamps must grow within a stream; a device's stray packet is dropped.
            if (pkt->dts != AV_NOPTS_VALUE) {
                if (pkt->dts <= last_dts[it->second]) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                last_dts[it->second] = pkt->dts;
            }
            if (const int w = av_interleaved_write_frame(out.get(), pkt.get()); w < 0)
                throw Error("Could not write " + output.filename().string() + ": " + av_message(w));
        }
        written_end = piece_end;
    }
    if (const int rc = av_write_trailer(out.get()); rc < 0)
        throw Error("Could not write " + output.filename().string() + ": " + av_message(rc));
}

} // namespace vtcore::hikvision
