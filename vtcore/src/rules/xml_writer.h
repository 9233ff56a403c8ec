#pragma once

#include <string>

#include "vtcore/xml/xml.h"

namespace vtcore::rules::detail {

// Writes a parsed element back as XML text: each element's namespace as a default namespace
// declaration where it changes, attributes and text escaped. Mixed content keeps its text before
// the children, which is all the device documents handled here have.
std::string write_element(const xml::Element &element, const std::string &parent_ns = {});

// Trimmed copy.
std::string trim(const std::string &text);

} // namespace vtcore::rules::detail
