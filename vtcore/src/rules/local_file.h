#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// Local files of vtcore-rules (its configuration, password files, its state file), read through
// one reader that caps their size and nesting and never follows a final symbolic link.
namespace vtcore::rules::detail {

inline constexpr std::size_t MAX_LOCAL_FILE_BYTES = 4u * 1024 * 1024;
inline constexpr int MAX_JSON_DEPTH = 64;

enum class Privacy {
    Any,     // any regular file
    Private, // a regular file of this user that no one else can read or write
};

// The file's bytes; absent when it does not exist and `missing_ok`. Throws ConfigError naming
// `what` and the path for anything else: a link, not a regular file, another user's or (Private)
// open to others, larger than `max_bytes`, unreadable.
std::optional<std::string> read_local_file(const std::string &path, const std::string &what,
                                           Privacy privacy, bool missing_ok = false,
                                           std::size_t max_bytes = MAX_LOCAL_FILE_BYTES);

// JSON text nested at most MAX_JSON_DEPTH deep; throws ConfigError naming `what` otherwise.
nlohmann::json parse_local_json(const std::string &text, const std::string &what);

// Replaces `path` with `data` so that a crash leaves the old file or the new one: a private
// temporary file beside it, flushed, renamed over it, the folder flushed. The folder is made
// (private) when missing; an existing `path` must be a regular file of this user. Throws
// vtcore::Error with the reason.
void write_private_file(const std::string &path, const std::string &data);

} // namespace vtcore::rules::detail
