#pragma once

#include <string>
#include <string_view>

namespace casemire {

// A text made safe to place in HTML, as element content or as a quoted attribute value: & < > "
// and ' are written as entities, every other byte as it is.
std::string html_escape(std::string_view text);

} // namespace casemire
