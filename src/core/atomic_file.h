#pragma once

#include <string>
#include <string_view>

namespace casemire {

// Replaces the file at `path` with `data` so that a crash or power loss at any moment leaves
// either the old content or the new one, never a mix: the data goes to a temporary file in the
// same directory, is flushed to disk, and is renamed over the target. Returns an empty text on
// success, else the reason; on failure the target is untouched and the temporary file removed.
std::string write_file_atomically(const std::string &path, std::string_view data);

} // namespace casemire
