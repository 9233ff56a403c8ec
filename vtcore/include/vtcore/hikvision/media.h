#pragma once

#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The footage Hikvision devices send: MPEG program streams, often behind a 40- or 64-byte "IMKH"
// header of the vendor, whatever the file is called. Readers do not expect that header, and
// several recording files of one export have to become one file.
namespace vtcore::hikvision {

// Bytes of a leading IMKH header in `head` (the first bytes of a download, at least 1 KiB when
// the download is that long); 0 when there is none.
std::size_t imkh_header_size(std::string_view head);

// libavformat muxer for a file extension or format word: "mkv" -> "matroska", "mp4", "avi",
// "mpg"/"ps" -> "mpeg"; "matroska" for anything else.
std::string muxer_for(std::string_view extension);

// Copies the packets of `pieces` (in order) into one file of the given muxer, without decoding:
// the pictures are the device's own. Each piece's timestamps continue where the previous piece
// ended. Throws vtcore::Error naming the piece that could not be read; a stop request throws
// http::HttpError (Cancelled).
void join_recordings(const std::vector<std::filesystem::path> &pieces,
                     const std::filesystem::path &output, const std::string &muxer,
                     std::stop_token stop = {});

} // namespace vtcore::hikvision
