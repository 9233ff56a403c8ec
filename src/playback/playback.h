#pragma once

// The playback package in one include: both frame readers behind the FrameReader interface the
// playback engine uses, their metadata records and caches, and whether the FFmpeg-based reader
// can be used on this machine.

#include "playback/av_video_reader.h"
#include "playback/video_reader.h"

#if __has_include("playback/playback_engine.h")
#include "playback/playback_engine.h"
#endif

namespace casemire {

// True when the container-aware reader (AVVideoReader) can be constructed here; when false,
// constructing one throws and callers use VideoReader.
inline const bool HAS_FFMPEG = is_ffmpeg_available();

} // namespace casemire
