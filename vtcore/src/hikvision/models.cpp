/*
 * Reads the text of a child element by tag, returning the fallback when the child is absent or its
 * text is empty.
 */
#include "vtcore/hikvision/models.h"

namespace vtcore::hikvision {

std::string parse_xml_text(const xml::Element &element, std::string_view tag,
                           std::string_view fallback)
{
    const xml::Element *child = element.child(tag);
    if (!child)
        return std::string(fallback);
    std::string text = element.child_text(tag);
    return text.empty() ? std::string(fallback) : text;
}

} // namespace vtcore::hikvision
