#pragma once

// The FFmpeg side of the media layer, shared by the frame readers and by every tool that decodes
// video (analysis, clip export, enhancement): the demuxer, the decoder, the conversion of decoded
// pictures to upright BGR images (full size or scaled straight to a smaller size), and the
// recognition of decoded pictures against a FrameIndex, so everything numbers frames alike.
// FFmpeg's own headers stay out of this header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "playback/frame_index.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace casemire {

// True when the FFmpeg libraries present at run time are the major versions this program was
// built against.
bool is_ffmpeg_available();

namespace media {

struct FrameDeleter
{
    void operator()(AVFrame *frame) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
// Throws std::bad_alloc when FFmpeg cannot allocate.
FramePtr make_frame();

std::string av_error_text(int error);

// Sends FFmpeg's own messages to the "media.ffmpeg" logger instead of standard error: errors and
// warnings as such, its information lines (an encoder's settings and statistics on every clip)
// at debug level only. Done once per process; every user of the libraries calls it first.
void route_ffmpeg_log();

// A path as FFmpeg should see it: a relative name with a colon ("concat:a|b", "http:x") would
// otherwise be taken as a protocol rather than a local file.
std::string local_media_path(const std::string &path);

// What a video stream says about itself.
struct StreamInfo
{
    // Picture size as shown: the rotation applied (a phone video held upright is taller than wide).
    int width = 0;
    int height = 0;
    // Picture size as stored.
    int coded_width = 0;
    int coded_height = 0;
    // Clockwise quarter turns, in degrees (0, 90, 180, 270), that make a stored picture upright.
    int rotation = 0;
    // Average and base frame rates (0 when the stream does not say).
    double average_fps = 0.0;
    double base_fps = 0.0;
    // The demuxer's guess at the rate (0 when it has none).
    double guessed_fps = 0.0;
    // Frame count of the stream header (0 when absent).
    std::int64_t header_frames = 0;
    // Stream duration in time-base units (0 when absent) and container duration in seconds.
    std::int64_t duration_pts = 0;
    double container_duration = 0.0;
    // The container's duration was read from its header, not estimated from timestamps or the
    // bit rate; it covers every stream of the file, and the video is the file's only stream.
    bool duration_from_header = false;
    bool sole_stream = false;
    // The stream's length as its DURATION tag states it (Matroska writes one per track), in
    // seconds; 0 without one.
    double tagged_duration = 0.0;
    std::pair<int, int> time_base{1, 1};
    // First timestamp of the stream (0 when the stream does not say).
    std::int64_t start_pts = 0;
    std::string codec_name;
    // Every frame is a keyframe (MJPEG and the like).
    bool intra_only = false;
};

// How long the container says the video lasts, from what its header states: the stream's
// duration (else its DURATION tag, else the container's own when read from the header and the
// video is the only stream), or the header's picture count at the stream's frame rate when that
// is longer (an AVI cut short recomputes its durations from what is left, but keeps the count).
// Absent when the header states none of these. A file whose pictures stop well short of it was
// cut or damaged.
std::optional<double> promised_seconds(const StreamInfo &info);

// Opens `path` for demuxing (local files only: the path never makes the demuxer open a network
// address or another protocol), reads its stream information and selects its first video stream
// (attached cover pictures aside); every other stream is discarded. Empty on success, else why the
// file cannot be read; `*format` is then null.
std::string open_video_input(const std::string &path, AVFormatContext **format, int *stream_index);

// Whether `path` is footage the media layer can show: a local file with a video stream whose first
// picture decodes, that is neither text rendered as pictures nor a still image. Empty when it is,
// else why not, in words for the user ("not a video file: ...", "no picture could be decoded").
std::string check_video_file(const std::string &path);

// Rotation (clockwise degrees, a multiple of 90) that makes the stream's pictures upright, from its
// display matrix; 0 without one.
int stream_rotation(const AVStream *stream);

// What damage decoding met: packets the demuxer marked corrupt or the decoder refused, and
// pictures that failed to decode and were passed over. (Pictures a decoder gives with errors
// concealed are not counted: with frame threads the decoder's mark on them comes and goes
// between runs over the same file, and a count must not.)
struct DecodingDamage
{
    std::int64_t damaged_packets = 0;
    std::int64_t lost_pictures = 0;

    bool any() const { return damaged_packets > 0 || lost_pictures > 0; }
};

// Demuxer and decoder of the first video stream of one local file. Not thread-safe: its owner
// serialises every call.
class VideoDecoder
{
public:
    struct Options
    {
        // Decoder threads (0: as many as the machine has) and whether whole frames are decoded in
        // parallel (throughput) or only slices (lowest latency).
        int thread_count = 0;
        bool frame_threads = true;
    };

    // What the first packet read after the last seek was: a reader checks where a seek landed.
    struct Landing
    {
        std::int64_t pts = 0;
        std::int64_t dts = 0;
        std::int64_t pos = -1;
        bool keyframe = false;
        bool valid = false;
    };

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;

    // Empty on success, else why the file cannot be decoded. Only local regular files open: the
    // path never makes the demuxer open a network address or another protocol.
    std::string open(const std::string &path);
    std::string open(const std::string &path, const Options &options);
    void close();

    bool is_open() const { return dec_ != nullptr; }
    const StreamInfo &info() const { return info_; }
    AVFormatContext *format() const { return fmt_; }
    AVStream *stream() const { return stream_; }
    AVCodecContext *codec() const { return dec_; }
    std::int64_t start_pts() const { return info_.start_pts; }
    // Every frame is a keyframe (MJPEG and the like).
    bool intra_only() const { return info_.intra_only; }

    // Seconds from the start of the stream: recordings cut from a longer stream (MPEG-TS above
    // all) start at a large timestamp.
    double seconds(std::int64_t pts) const;
    std::int64_t pts_at(double seconds) const;

    // The next picture in presentation order: 0, AVERROR_EOF at the end of the stream, or an error.
    // A picture that fails to decode is passed over; more than MAX_FAILED_PICTURES of them in a
    // row end the stream with the error.
    int next(AVFrame *frame);
    static constexpr int MAX_FAILED_PICTURES = 64;
    // A picture the decoder can give without reading another packet, else AVERROR(EAGAIN).
    int receive(AVFrame *frame);
    // The damage next() met since the file was opened.
    const DecodingDamage &damage() const { return damage_; }

    // Backward seek to the keyframe at or before `pts` (absolute, stream time base).
    int seek(std::int64_t pts);
    // To the packet at byte `pos`.
    int seek_bytes(std::int64_t pos);
    // Back to the first picture.
    int seek_to_start();
    const Landing &landing() const { return landing_; }

private:
    void reset_after_seek();
    std::string fail(std::string why);
    int feed();

    AVFormatContext *fmt_ = nullptr;
    AVCodecContext *dec_ = nullptr;
    AVStream *stream_ = nullptr;
    AVPacket *packet_ = nullptr;
    int index_ = -1;
    bool draining_ = false;
    bool pending_ = false;
    bool watch_landing_ = false;
    Landing landing_;
    StreamInfo info_;
    DecodingDamage damage_;
    // The packet being fed was marked corrupt by the demuxer (and counted as such).
    bool corrupt_packet_ = false;
};

// Decoded pictures to 8-bit BGR with libswscale, upright, into a fresh image each time: at full
// size, or scaled straight to a smaller size in the same pass (an analyzer working at 320x240
// never converts a full 1080p picture).
class PictureConverter
{
public:
    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter &) = delete;
    PictureConverter &operator=(const PictureConverter &) = delete;

    // `size`: the upright size wanted, (0, 0) for the picture's own size. `rotation`: clockwise
    // degrees (see StreamInfo::rotation).
    bool convert(const AVFrame *frame, cv::Mat &out, int rotation = 0, cv::Size size = {});
    // The grey picture (8-bit, one channel) a BGR conversion with the default colour matrix would
    // give after a BGR-to-grey conversion: the luma, area-averaged to `size` and stretched to full
    // range, without making the colour picture at all. Pictures without a luma plane are
    // converted to BGR and then to grey.
    bool convert_grey(const AVFrame *frame, cv::Mat &out, int rotation = 0, cv::Size size = {});

    // At the picture's own size, with the colours OpenCV's capture gives it: the default matrix
    // whatever the picture is tagged with, the range only its pixel format names, bicubic
    // filtering, over the decoder's whole coded picture `coded` (so the chroma of the last rows
    // is filtered against the rows below them, as the capture does) and then cut to the picture.
    // The OpenCV reader decodes some pictures itself and must give the same pixels for them.
    bool convert_as_capture(const AVFrame *frame, cv::Size coded, cv::Mat &out, int rotation = 0);

private:
    struct RowShrink;

    SwsContext *ctx_ = nullptr;
    SwsContext *grey_ctx_ = nullptr;
    SwsContext *capture_ctx_ = nullptr;
    int colorspace_ = -1;
    int full_range_ = -1;
    // A strong shrink first averages whole rows of the planes (cheap, exact area averaging), so
    // libswscale only narrows a picture already at the target height.
    std::unique_ptr<RowShrink> shrink_;
};

// Turns a stored picture upright: `rotation` clockwise degrees (see StreamInfo::rotation), a
// multiple of 90; `out` is `image` itself when there is nothing to turn.
void turn_upright(const cv::Mat &image, cv::Mat &out, int rotation);

// Turns an upright size into the size of the stored picture (width and height swapped for a
// quarter turn).
cv::Size stored_size(cv::Size upright, int rotation);

// Recognises decoded pictures against a FrameIndex: which picture number a frame coming out of
// the decoder is. Call landed() after every seek and identify() for every frame in turn.
class PictureLocator
{
public:
    explicit PictureLocator(FrameIndexPtr index = nullptr)
        : index_(std::move(index))
    {
    }

    const FrameIndexPtr &index() const { return index_; }
    void set_index(FrameIndexPtr index);
    // After a seek that landed on keyframe `keyframe` (index into FrameIndex::keyframes), or after
    // opening (keyframe 0).
    void landed(int keyframe);
    // The picture number of the next decoded frame. `pts` is the frame's own presentation
    // timestamp, `completing_dts` the decoding timestamp of the packet that completed it
    // (AV_NOPTS_VALUE when unknown).
    int identify(std::int64_t pts, std::int64_t completing_dts);
    // The picture identified last (-1 before any).
    int last() const { return last_; }
    // Identifies a decoded frame (its own timestamp and that of the packet that completed it).
    int identify(const AVFrame *frame);

private:
    FrameIndexPtr index_;
    int last_ = -1;
    // Keyframe the decoder restarted at; its picture comes out first.
    int landed_picture_ = 0;
    bool first_after_landing_ = true;
    // DecodeOrder: how many packets the decoder holds before a picture comes out.
    int delay_ = 0;
};

// Seeks `decoder` to the keyframe at or before picture `target` of the locator's index and decodes
// the first picture there into `frame`, with the locator told where the decoder restarted. Returns
// that picture's number (at most `target`), or absent when no keyframe before the target could be
// reached. A landing after the target (a demuxer whose index holds other timestamps, a keyframe
// the index knows but the demuxer does not) is retried from earlier keyframes, then from the
// start.
std::optional<int> seek_to_picture(VideoDecoder &decoder, PictureLocator &locator, int target,
                                   AVFrame *frame);

// One decoded picture in presentation order.
struct DecodedPicture
{
    // Frame number (see FrameIndex).
    int number = 0;
    // Seconds from the first picture.
    double seconds = 0.0;
    bool keyframe = false;
    // Upright 8-bit BGR at the size asked for.
    cv::Mat image;
};

// Sequential decoding of a whole file (or from a frame on) for tools that look at every picture:
// the analyzer, the clip exporter. Pictures come out with the frame numbers and times every reader
// gives them, converted straight to the size asked for, with threaded decoding. Not thread-safe.
class SequentialDecoder
{
public:
    struct Options
    {
        // Upright size of the images (0, 0: the picture's own).
        cv::Size size;
        VideoDecoder::Options decoder;
        // The file's index (FrameIndexCache or build_frame_index); without one, pictures are
        // numbered in the order they come out of the decoder from the start and timed by their
        // timestamps.
        FrameIndexPtr index;
    };

    SequentialDecoder();
    ~SequentialDecoder();
    SequentialDecoder(const SequentialDecoder &) = delete;
    SequentialDecoder &operator=(const SequentialDecoder &) = delete;

    // Empty on success, else why the file cannot be decoded.
    std::string open(const std::string &path, const Options &options);
    void close();
    bool is_open() const;
    const StreamInfo &info() const;

    // The next picture; absent at the end of the stream or when decoding fails.
    std::optional<DecodedPicture> next();
    // The damage decoding met since the file was opened (a file read to its end with none, and
    // with its pictures reaching the end its container promises, is whole).
    const DecodingDamage &damage() const;
    // The next picture without its image (empty `image`): a caller that looks at only some
    // pictures, or at some of them at another size, converts those with convert_current().
    // `size` gives the picture's upright size. Absent at the end or when decoding fails.
    std::optional<DecodedPicture> next_unconverted(cv::Size *size = nullptr);
    // The picture last given by next_unconverted() as upright BGR at `size` ((0, 0): its own
    // size), into a fresh image. Each size keeps its own conversion context, so alternating
    // between a small and the full size costs no set-up. False when there is no such picture.
    bool convert_current(cv::Mat &out, cv::Size size = {});
    // A new reference to the picture last given by next_unconverted() (no copy of its data), for
    // converting it on another thread with a PictureConverter of its own; null when there is none.
    FramePtr current_frame_ref() const;
    // Continues at picture `number` (the next call of next() returns it): needs the index.
    bool seek(int number);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace media
} // namespace casemire
