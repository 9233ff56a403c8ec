#pragma once

#include <string>

namespace casemire {

// A time within a video (seconds from its first picture) as the application shows and writes it
// everywhere, in the player's transport, the events list, captions, burned-in overlays and
// provenance files: "H:MM:SS.mmm" ("0:01:05.250", "12:00:00.000"). Rounded to the millisecond
// before it is split, so 59.9996 s reads "0:01:00.000" and never "0:00:60.000". Negative or not
// finite: "0:00:00.000". Wall-clock times, which carry their zone, are format_wall_ms's.
std::string media_time_text(double seconds);

} // namespace casemire
