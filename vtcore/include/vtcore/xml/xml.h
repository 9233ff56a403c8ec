#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Namespace-aware reading of device XML answers. Parsing never touches the network, never expands
// entities, refuses documents that declare a document type (where entity tricks live) and copies
// the result into plain values, so nothing of the parser outlives the call.
namespace vtcore::xml {

struct Element
{
    // Local name and namespace URI ("" when the element has none).
    std::string name;
    std::string ns;
    // The element's own text (text and CDATA children joined), untrimmed.
    std::string text;
    // Attributes by local name.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Element> children;

    // First child with this local name (and namespace, when one is given); null when none.
    const Element *child(std::string_view local_name,
                         std::optional<std::string_view> ns = {}) const;
    // Every child with this local name (and namespace, when one is given), in document order.
    std::vector<const Element *> children_named(std::string_view local_name,
                                                std::optional<std::string_view> ns = {}) const;
    // Trimmed text of the first matching child, or `fallback` when there is none.
    std::string child_text(std::string_view local_name, std::string_view fallback = {}) const;
    std::optional<std::string> attribute(std::string_view local_name) const;
    // First element at any depth (this one included) with this local name; null when none.
    const Element *find(std::string_view local_name) const;
};

// Parses one XML document and returns its root element. Malformed, truncated, empty or HTML
// answers and documents with a DOCTYPE throw vtcore::ParseError naming `what`.
Element parse(std::string_view document, std::string_view what);

// Escapes &, <, >, " and ' so `text` can stand in XML text or an attribute value: outside text
// (names, identifiers, device addresses) never changes the shape of a request body.
std::string escape(std::string_view text);

} // namespace vtcore::xml
