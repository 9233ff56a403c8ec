#pragma once

#include <string>
#include <string_view>

#include "vtcore/xml/xml.h"

namespace vtcore::hikvision {

// One channel of a Hikvision device as its ISAPI answers describe it.
struct HikvisionCamera
{
    std::string id;
    std::string name;
    std::string vendor = "Hikvision";
    std::string status = "online";
    std::string ip_address;

    const std::string &display_text() const { return name; }
};

// Text of the first direct child of `element` whose local name is `tag` (namespaces ignored, so
// answers with and without the ISAPI namespace read alike); `fallback` when there is no such
// child or it has no text. Grandchildren are not searched.
std::string parse_xml_text(const xml::Element &element, std::string_view tag,
                           std::string_view fallback = {});

} // namespace vtcore::hikvision
