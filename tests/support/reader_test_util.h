#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "playback/playback.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"
#include "utils/logging.h"

namespace casemire::test {

enum class ReaderKind { OpenCV, FFmpeg };

inline const char *reader_name(ReaderKind kind)
{
    return kind == ReaderKind::OpenCV ? "OpenCV" : "FFmpeg";
}

inline std::unique_ptr<FrameReader> make_reader(ReaderKind kind, int cache_size)
{
    if (kind == ReaderKind::OpenCV)
        return std::make_unique<VideoReader>(cache_size);
    return std::make_unique<AVVideoReader>(cache_size);
}

// The forms of footage investigators meet, as tiny clips with the frame number burned in.
enum class ClipForm {
    H264LongGop,        // MP4, 4-second GOP, B-frames
    H265,               // MP4 (HEVC), B-frames
    MjpegAvi,           // every frame a keyframe
    Matroska,           // H.264 in Matroska: no frame count in the header, 1 ms timestamps
    MatroskaVfr,        // variable frame rate (see clip_frame_time), 1 ms timestamps, B-frames
    MatroskaStreamed,   // written through a pipe: no frame count, no duration, no seek index
    MpegTs,             // no frame count, stream starts at a large timestamp
    Mp4TwoRates,        // stretches at two rates, B-frames
    Mp4RandomDurations, // every picture shown for its own time, B-frames
    MpegTsVfr,          // variable rate, starting late, B-frames
    AviMpeg4BFrames,    // MPEG-4 part 2 with B-frames in AVI: no presentation times, delay 1
    AviH264BFrames,     // H.264 with B-frames in AVI: no presentation times, delay 2
    RotatedMp4,         // phone video: stored sideways with a display rotation
};

inline const char *clip_form_name(ClipForm form)
{
    switch (form) {
    case ClipForm::H264LongGop:
        return "H264LongGop";
    case ClipForm::H265:
        return "H265";
    case ClipForm::MjpegAvi:
        return "MjpegAvi";
    case ClipForm::Matroska:
        return "Matroska";
    case ClipForm::MatroskaVfr:
        return "MatroskaVfr";
    case ClipForm::MatroskaStreamed:
        return "MatroskaStreamed";
    case ClipForm::MpegTs:
        return "MpegTs";
    case ClipForm::Mp4TwoRates:
        return "Mp4TwoRates";
    case ClipForm::Mp4RandomDurations:
        return "Mp4RandomDurations";
    case ClipForm::MpegTsVfr:
        return "MpegTsVfr";
    case ClipForm::AviMpeg4BFrames:
        return "AviMpeg4BFrames";
    case ClipForm::AviH264BFrames:
        return "AviH264BFrames";
    case ClipForm::RotatedMp4:
        return "RotatedMp4";
    }
    return "?";
}

inline ClipSpec clip_spec(ClipForm form)
{
    ClipSpec s;
    switch (form) {
    case ClipForm::H264LongGop:
        s.frame_count = 300;
        s.gop = 120;
        s.b_frames = 3;
        break;
    case ClipForm::H265:
        s.codec = "libx265";
        s.frame_count = 120;
        s.gop = 48;
        s.b_frames = 3;
        break;
    case ClipForm::MjpegAvi:
        s.codec = "mjpeg";
        s.container = "avi";
        s.frame_count = 90;
        break;
    case ClipForm::Matroska:
        s.container = "mkv";
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        break;
    case ClipForm::MatroskaVfr:
        s.container = "mkv";
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        s.frame_units = alternating_rates();
        break;
    case ClipForm::MatroskaStreamed:
        s.container = "mkv";
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        s.streamed = true;
        break;
    case ClipForm::MpegTs:
        s.container = "ts";
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        break;
    case ClipForm::Mp4TwoRates:
        s.frame_count = 150;
        s.gop = 40;
        s.b_frames = 3;
        s.frame_units = two_rate_stretches();
        break;
    case ClipForm::Mp4RandomDurations:
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        s.frame_units = random_durations();
        break;
    case ClipForm::MpegTsVfr:
        s.container = "ts";
        s.frame_count = 120;
        s.gop = 30;
        s.b_frames = 2;
        s.frame_units = alternating_rates();
        break;
    case ClipForm::AviMpeg4BFrames:
        s.codec = "mpeg4";
        s.container = "avi";
        s.frame_count = 90;
        s.gop = 15;
        s.b_frames = 1;
        break;
    case ClipForm::AviH264BFrames:
        s.container = "avi";
        s.frame_count = 90;
        s.gop = 30;
        s.b_frames = 3;
        break;
    case ClipForm::RotatedMp4:
        s.width = 120;
        s.height = 160;
        s.frame_count = 90;
        s.gop = 30;
        s.b_frames = 2;
        s.rotation = 90;
        break;
    }
    return s;
}

// The clip's path, generated on first use; fails the test when ffmpeg cannot make it.
inline std::string clip_path(const ClipSpec &spec)
{
    std::string error;
    const auto p = make_clip(clip_cache_dir(), spec, &error);
    EXPECT_FALSE(p.empty()) << error;
    return p.string();
}

// Counts the seeks either reader makes while it lives: the OpenCV reader announces each one with a
// "DIAG seek" line, the container-aware reader with a debug line, so the log level is lowered to
// DEBUG for the counter's lifetime.
class SeekCounter
{
public:
    SeekCounter() { logging::set_level(spdlog::level::debug); }
    ~SeekCounter() { logging::set_level(spdlog::level::info); }
    SeekCounter(const SeekCounter &) = delete;
    SeekCounter &operator=(const SeekCounter &) = delete;

    int seeks() const
    {
        int n = 0;
        for (const auto &line : logs_.lines())
            if (line.find("DIAG seek: frame_num=") != std::string::npos ||
                line.find("Seeking for frame ") != std::string::npos)
                ++n;
        return n;
    }

private:
    LogCapture logs_;
};

// Waits until background counting and indexing have ended; false on time-out.
inline bool wait_counting_done(const FrameReader &reader,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (reader.is_counting_frames() || reader.is_indexing()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace casemire::test
