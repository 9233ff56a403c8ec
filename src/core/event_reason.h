#pragma once

#include <string>
#include <vector>

#include "core/json_format.h"

namespace casemire {

// Why an event fired, in words, from the detection metadata the analysis stored with it: the
// share of the analysed area that changed against the threshold's, the lighting change that was
// discounted (and what it alone would have changed), and, for an object behind a motion gate,
// the motion that confirmed it and why that motion fired. One line per statement; only what the
// metadata holds is said (events recorded before reasons were stored say their counts alone).
std::vector<std::string> event_reason_lines(const Json &metadata);

} // namespace casemire
