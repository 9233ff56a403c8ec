/*
 * Turns a parsed element tree back into markup by recursion, handing each child its parent's
 * namespace, and strips outer whitespace from strings.
 */
#include "xml_writer.h"

#include "vtcore/axis/client.h"

namespace vtcore::rules::detail {

std::string write_element(const xml::Element &element, const std::string &parent_ns)
{
    const auto escape = [](const std::string &t) { return axis::AxisClient::xml_escape(t); };
    std::string out = "<" + element.name;
    // An element without a namespace inside a namespaced parent gets xmlns="", which cancels the
    // default it would otherwise inherit.
    if (element.ns != parent_ns)
        out += " xmlns=\"" + escape(element.ns) + "\"";
    for (const auto &[name, value] : element.attributes)
        out += " " + name + "=\"" + escape(value) + "\"";
    if (element.children.empty() && element.text.empty())
        return out + "/>";
    out += ">" + escape(element.text);
    for (const auto &child : element.children)
        out += write_element(child, element.ns);
    return out + "</" + element.name + ">";
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here, since substr throws when its start is npos.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace vtcore::rules::detail
