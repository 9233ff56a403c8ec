#pragma once

#include <string>
#include <string_view>

namespace casemire {

// Replaces the file at `path` with `data` so that a crash or power loss at any moment leaves
// either the old content or the new one, never a mix: the data goes to a temporary file in the
// same directory, is flushed to disk, and is renamed over the target. Returns an empty text on
// success, else the reason; on failure the target is untouched and the temporary file removed.
// A symbolic link is saved through to the file it points at (the link stays a link), and a file
// the user may not write (read-only permissions) is refused rather than replaced, as is anything
// that is not a regular file (a device, a FIFO, a folder: see refuse_non_regular_target).
std::string write_file_atomically(const std::string &path, std::string_view data);

// Whether an output may be written at `path`: empty when nothing is there yet or, after
// following links, a regular file is; else the reason it is refused. Renaming a new file over a
// device node or a FIFO would replace it (as root, /dev/null itself), and writing into one would
// block or go nowhere, so every output of the application is checked with this first.
std::string refuse_non_regular_target(const std::string &path);

// The file a save of `path` replaces: symbolic links followed; `path` itself when it does not
// resolve.
std::string resolve_save_target(const std::string &path);

// Removes temporary files that a write_file_atomically of `path` left behind when the process was
// killed during the write, if they are older than STALE_TEMPORARY_SECONDS (a younger one may
// belong to a save still under way in another process). Returns how many were removed.
int remove_stale_temporaries(const std::string &path);
inline constexpr int STALE_TEMPORARY_SECONDS = 120;

// The hidden name beside `output` under which a long output (a clip) is written before it is
// renamed into place: ".<name>.part-<8 hex digits>", unique to one write.
std::string part_path_for(const std::string &output);

// Removes what writes under part_path_for names left in `dir` when the process was killed
// mid-way: files of that form older than STALE_TEMPORARY_SECONDS (a younger one may be an export
// still under way). Returns how many were removed.
int remove_stale_part_files(const std::string &dir);

} // namespace casemire
