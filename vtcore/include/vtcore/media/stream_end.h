#pragma once

#include <filesystem>
#include <string_view>

// Whether a download that ended when the connection closed is whole. Recorders send exports
// without a length and end them by closing the connection, so a connection cut half-way looks
// like a normal end to HTTP; only the file's own container can tell, where it declares the sizes
// of its parts.
namespace vtcore::media {

enum class StreamEnd {
    Whole,     // every part the container declares arrived in full
    Cut,       // the container declares more than arrived: the answer was cut
    Unchecked, // the container declares no sizes (MPEG program and transport streams), or is
               // not one of those read here
};
// "whole", "cut", "unchecked".
std::string_view stream_end_name(StreamEnd end);

// Walks the parts of a Matroska/WebM, MP4/MOV or AVI file as far as their declared sizes go,
// without decoding: Cut when a part (a cluster, box or chunk, or the whole segment or RIFF list)
// declares more bytes than the file holds, or a fragment's header has no data after it. A file
// that ends exactly at a part's boundary is Whole, as far as any container can tell. Parts of
// unknown size (streamed Matroska segments and clusters, streamed AVI lists) are walked into.
StreamEnd check_stream_end(const std::filesystem::path &file);

} // namespace vtcore::media
