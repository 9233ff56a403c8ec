#pragma once

// Tags a container carries about its recording, read through the media layer.

#include <optional>
#include <string>

namespace casemire::media {

// The "creation_time" the container (or, failing that, its first video stream) gives, as the
// file holds it (ISO 8601); absent when the file has none or cannot be read.
std::optional<std::string> container_creation_time(const std::string &path);

} // namespace casemire::media
