#pragma once

// A disclosure package as one archive file (ZIP through libarchive): written from the package's
// folder, and unpacked for verification into a folder of our own without ever following or
// creating a link, or writing outside it.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace casemire::disclosure {

inline constexpr const char *ARCHIVE_EXTENSION = ".zip";

struct ArchiveResult
{
    bool ok = false;
    bool cancelled = false;
    std::string error;
    std::int64_t bytes = 0; // of the archive written
    std::string sha256;     // of the archive, taken as it was written
};

// Called with the bytes stored so far and in all.
using ArchiveProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes every regular file under `folder` into the ZIP archive `archive_path` (stored, not
// compressed: footage does not shrink), each under "<folder name>/<path>". The archive is written
// to a temporary file and renamed into place when complete; an existing file is never replaced.
ArchiveResult write_package_archive(const std::string &folder, const std::string &archive_path,
                                    std::stop_token stop = {},
                                    const ArchiveProgress &progress = {});

struct ExtractResult
{
    bool ok = false;   // the archive could be read to its end
    std::string error; // why not
    std::string root;  // the folder that holds the package (inside `into`)
    // Entries that were not unpacked: links, devices, paths leading outside, entries repeated.
    std::vector<std::pair<std::string, std::string>> refused; // entry name -> reason
};

// Unpacks a ZIP or tar archive into the empty folder `into`. Only plain files and folders are
// unpacked; anything else is listed in `refused`. When everything lies in one top folder, `root`
// is that folder.
ExtractResult extract_package_archive(const std::string &archive_path, const std::string &into);

} // namespace casemire::disclosure
