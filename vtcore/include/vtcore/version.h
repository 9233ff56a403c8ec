#pragma once

namespace vtcore {

// Version of the device library, reported in the User-Agent of every request.
inline constexpr const char *VERSION = "0.1.0";

} // namespace vtcore
