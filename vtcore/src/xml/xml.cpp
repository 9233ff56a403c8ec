/*
 * Parses XML with libxml2 into a tree of plain Element values, offers lookups on that tree and
 * escapes text for output. The libxml2 document lives only during parse: convert copies names,
 * namespaces, attributes and text out of it before it is freed. Input that is empty, too large,
 * malformed, a web page or carries a document type ends in a ParseError that names what was being
 * read. Lookups return pointers into the tree, so they hold only while the tree is alive and
 * unchanged.
 */
#include "vtcore/xml/xml.h"

#include <cctype>
#include <limits>
#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "vtcore/error.h"

namespace vtcore::xml {
namespace {

void parser_init()
{
    static std::once_flag once;
    // Parses may start on several threads at once; call_once makes the others wait until the
    // library is set up.
    std::call_once(once, [] { xmlInitParser(); });
}

struct DocDeleter
{
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// libxml2 uses null for absent strings; constructing std::string from null would be undefined.
std::string text_of(const xmlChar *s)
{
    return s ? std::string(reinterpret_cast<const char *>(s)) : std::string();
}

std::string trimmed(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

Element convert(const xmlNode *node)
{
    Element e;
    e.name = text_of(node->name);
    if (node->ns)
        e.ns = text_of(node->ns->href);
    for (const xmlAttr *a = node->properties; a; a = a->next) {
        // An attribute's value can be spread over several nodes. This call joins them into a new
        // buffer that must be released with xmlFree.
        xmlChar *value = xmlNodeGetContent(reinterpret_cast<const xmlNode *>(a));
        e.attributes.emplace_back(text_of(a->name), text_of(value));
        xmlFree(value);
    }
    // Text pieces are joined in order whatever stands between them, so a<b/>c gives the text "ac"
    // and one child. Comments and processing instructions are dropped.
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            e.children.push_back(convert(c));
        else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            e.text += text_of(c->content);
    }
    return e;
}

// No namespace given matches elements in any namespace, while an empty one matches only elements
// that have none.
bool matches(const Element &e, std::string_view local_name, std::optional<std::string_view> ns)
{
    return e.name == local_name && (!ns || e.ns == *ns);
}

} // namespace

const Element *Element::child(std::string_view local_name, std::optional<std::string_view> ns) const
{
    for (const auto &c : children)
        if (matches(c, local_name, ns))
            return &c;
    return nullptr;
}

std::vector<const Element *> Element::children_named(std::string_view local_name,
                                                     std::optional<std::string_view> ns) const
{
    std::vector<const Element *> out;
    for (const auto &c : children)
        if (matches(c, local_name, ns))
            out.push_back(&c);
    return out;
}

// The fallback stands in only for an absent child; one that is present but blank gives an empty
// string.
std::string Element::child_text(std::string_view local_name, std::string_view fallback) const
{
    const Element *c = child(local_name);
    return c ? trimmed(c->text) : std::string(fallback);
}

std::optional<std::string> Element::attribute(std::string_view local_name) const
{
    for (const auto &[k, v] : attributes)
        if (k == local_name)
            return v;
    return std::nullopt;
}

// Searches depth first, starting with this element itself, so the first hit in document order
// wins.
const Element *Element::find(std::string_view local_name) const
{
    if (name == local_name)
        return this;
    for (const auto &c : children)
        if (const Element *hit = c.find(local_name))
            return hit;
    return nullptr;
}

Element parse(std::string_view document, std::string_view what)
{
    parser_init();
    const std::string context(what);
    // xmlReadMemory takes its length as an int, and the cast below would change a larger size.
    if (document.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw ParseError("Could not read " + context + ": the answer is too large");
    const auto first = document.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        throw ParseError("Could not read " + context + ": the device's answer is empty");
    // No network, no entity substitution, no DTD loading, no messages on standard error.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(
        document.data(), static_cast<int>(document.size()), "answer.xml", nullptr, options));
    if (!doc) {
        // The parse has already failed here; the search only picks the clearer message.
        const bool looks_html = document.find("<html") != std::string_view::npos ||
                                document.find("<HTML") != std::string_view::npos;
        throw ParseError("Could not read " + context + ": the device's answer is " +
                         (looks_html ? "a web page, not XML" : "not well-formed XML"));
    }
    // Entities are not substituted, and convert skips reference nodes, so text using entities
    // declared in a document type would silently lose content.
    if (doc->intSubset || doc->extSubset)
        throw ParseError("Could not read " + context +
                         ": the device's answer declares a document type, which is not accepted");
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (!root)
        throw ParseError("Could not read " + context + ": the device's answer has no element");
    // A login page or error page of the device's web server is well-formed XHTML at times; it is
    // never an answer of the API.
    std::string root_name = text_of(root->name);
    for (auto &ch : root_name)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (root_name == "html")
        throw ParseError("Could not read " + context +
                         ": the device's answer is a web page, not XML");
    return convert(root);
}

// Works character by character, so the ampersands it writes are not escaped again. Both quote
// kinds are covered, which makes the result fit attribute values in either quoting style.
std::string escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace vtcore::xml
