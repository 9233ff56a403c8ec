#pragma once

#include <string>

namespace casemire {

// A random (version 4) UUID as 36 lower-case characters with hyphens.
std::string new_uuid();

// The current UTC time as "2025-03-01T14:05:09.123456Z", or "2025-03-01T14:05:09Z" when the
// microseconds are zero.
std::string utc_now_iso();

} // namespace casemire
