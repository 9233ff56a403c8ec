/*
 * Turns the manifest of a disclosure package, and the separate signature text, into JSON and back.
 * Reading is strict: from_json passes the fields through small helpers that check presence, type
 * and form, and the first value that does not fit ends the read with a JsonError, so a caller gets
 * a complete Manifest or none. Paths inside the package go through is_safe_package_path as they
 * are read. Writing checks nothing, so the fields must already have the form the reader accepts.
 * Where an empty value is written as null or left out, the reader turns it back into an empty one.
 */
#include "disclosure/manifest.h"

#include <algorithm>
#include <cctype>

namespace casemire::disclosure {

namespace {

// Never returns, so the helpers can use a value right after its check without an else branch.
[[noreturn]] void fail(const std::string &what)
{
    throw JsonError("not a valid manifest: " + what);
}

// The result refers into `object` and must not outlive it. A key holding null counts as present
// here; the type checks of the callers refuse it.
const Json &need(const Json &object, const char *key, const std::string &where)
{
    const auto it = object.find(key);
    if (it == object.end())
        fail(where + " has no \"" + key + "\"");
    return *it;
}

std::string need_text(const Json &object, const char *key, const std::string &where)
{
    const Json &v = need(object, key, where);
    if (!v.is_string())
        fail(where + ": \"" + key + "\" is not a text");
    return v.get<std::string>();
}

// Missing, null and empty text all come back as an empty string, so callers cannot tell them
// apart; a number or a list is still an error.
std::string optional_text(const Json &object, const char *key, const std::string &where)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        fail(where + ": \"" + key + "\" is not a text");
    return it->get<std::string>();
}

std::int64_t need_integer(const Json &object, const char *key, const std::string &where)
{
    const Json &v = need(object, key, where);
    if (!v.is_number_integer())
        fail(where + ": \"" + key + "\" is not a whole number");
    return v.get<std::int64_t>();
}

// `fallback` stands in only for a missing or null value; a number such as 12.5 still fails.
std::int64_t optional_integer(const Json &object, const char *key, const std::string &where,
                              std::int64_t fallback)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_number_integer())
        fail(where + ": \"" + key + "\" is not a whole number");
    return it->get<std::int64_t>();
}

// Upper-case digits are refused, so a hash has a single spelling and can be compared as plain
// text. cited_tokens lower-cases its hashes to the same form.
bool is_sha256(const std::string &text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f');
           });
}

std::string need_sha256(const Json &object, const char *key, const std::string &where)
{
    std::string v = need_text(object, key, where);
    if (!is_sha256(v))
        fail(where + ": \"" + key + "\" is not a SHA-256 in lower-case hexadecimal");
    return v;
}

// With `required`, an empty text fails too, because is_safe_package_path refuses it. Otherwise
// empty means that there is no such file, and the path check is skipped.
std::string package_path(const Json &object, const char *key, const std::string &where,
                         bool required)
{
    std::string v = required ? need_text(object, key, where) : optional_text(object, key, where);
    if ((required || !v.empty()) && !is_safe_package_path(v))
        fail(where + ": \"" + v + "\" is not a path inside the package");
    return v;
}

const Json &need_array(const Json &object, const char *key)
{
    const Json &v = need(object, key, "the manifest");
    if (!v.is_array())
        fail(std::string("\"") + key + "\" is not a list");
    return v;
}

Json text_or_null(const std::string &text)
{
    return text.empty() ? Json(nullptr) : Json(text);
}

} // namespace

// Looks at the text alone, never at the disk. Each part between slashes is judged by itself:
// `clips/../a.mp4` fails on its second part, while `clips/a..b.mp4` passes because only a part
// that is exactly `..` is refused.
bool is_safe_package_path(std::string_view path)
{
    // Windows takes a backslash as a separator, so `a\..\b` would otherwise pass the split below
    // as one harmless-looking part. A NUL byte would end the path early in C functions.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The `<=` gives the empty part after a final slash its turn: for `a/` start becomes 2, equal
    // to the size, and the empty part is refused. For `a/b` start ends at 4, past the size of 3,
    // and the loop stops.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// ---- Manifest ---------------------------------------------------------------------------------

Json Manifest::to_json() const
{
    Json j = Json::object();
    j["format"] = MANIFEST_FORMAT;
    j["version"] = MANIFEST_VERSION;
    j["created"] = created;
    j["created_by"] = created_by;
    j["application"] = application;
    j["case"] = Json{{"name", case_name},          {"number", case_number},
                     {"case_file", case_file},     {"case_log", case_log},
                     {"log_records", log_records}, {"log_head_sha256", log_head_sha256}};
    j["report"] = Json{{"html", report_html}, {"pdf", text_or_null(report_pdf)}};
    Json list = Json::array();
    for (const ManifestFile &f : files)
        list.push_back(
            Json{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}, {"role", f.role}});
    j["files"] = std::move(list);
    // The list was just moved from, so it needs a fresh array before it is filled again.
    list = Json::array();
    for (const ManifestSource &s : sources)
        list.push_back(Json{{"name", s.name},
                            {"original_path", s.original_path},
                            {"size", s.size},
                            {"sha256", text_or_null(s.sha256)},
                            {"included", text_or_null(s.included)}});
    j["sources"] = std::move(list);
    list = Json::array();
    for (const ManifestCitation &c : cited) {
        Json item = Json{{"sha256", c.sha256}, {"kind", c.kind}, {"what", c.what}};
        // `original_path` and `seq` are left out when they hold nothing, while `file` is always
        // written, as null if empty.
        if (!c.original_path.empty())
            item["original_path"] = c.original_path;
        if (c.seq > 0)
            item["seq"] = c.seq;
        item["file"] = text_or_null(c.file);
        list.push_back(std::move(item));
    }
    j["cited"] = std::move(list);
    // An unsigned manifest has no `signer` key at all; from_json takes a null there the same way.
    if (signer)
        j["signer"] = Json{{"algorithm", signer->algorithm},
                           {"public_key", signer->public_key_base64},
                           {"fingerprint", signer->fingerprint}};
    return j;
}

std::string Manifest::to_text() const
{
    return dump_json(to_json(), 2) + "\n";
}

Manifest Manifest::from_json(const Json &j)
{
    if (!j.is_object())
        fail("it is not a JSON object");
    // Format and version come first, so a foreign file is refused for what it is and not for the
    // first field it happens to lack.
    if (optional_text(j, "format", "the manifest") != MANIFEST_FORMAT)
        fail("its \"format\" is not \"" + std::string(MANIFEST_FORMAT) + "\"");
    // The message can read `version` again because need_integer has already proved that it exists
    // and is an integer.
    if (need_integer(j, "version", "the manifest") != MANIFEST_VERSION)
        fail("version " + std::to_string(j["version"].get<std::int64_t>()) +
             " is not one this program reads");
    Manifest m;
    m.created = need_text(j, "created", "the manifest");
    m.created_by = optional_text(j, "created_by", "the manifest");
    m.application = optional_text(j, "application", "the manifest");

    const Json &c = need(j, "case", "the manifest");
    if (!c.is_object())
        fail("\"case\" is not an object");
    m.case_name = optional_text(c, "name", "\"case\"");
    m.case_number = optional_text(c, "number", "\"case\"");
    m.case_file = package_path(c, "case_file", "\"case\"", true);
    m.case_log = package_path(c, "case_log", "\"case\"", true);
    m.log_records = need_integer(c, "log_records", "\"case\"");
    // An empty log has no last record to take a hash from, so the head may be missing when the
    // count is 0; with a count of 12 it must be a full SHA-256.
    m.log_head_sha256 = m.log_records > 0 ? need_sha256(c, "log_head_sha256", "\"case\"")
                                          : optional_text(c, "log_head_sha256", "\"case\"");

    const Json &r = need(j, "report", "the manifest");
    if (!r.is_object())
        fail("\"report\" is not an object");
    m.report_html = package_path(r, "html", "\"report\"", true);
    m.report_pdf = package_path(r, "pdf", "\"report\"", false);

    for (const Json &f : need_array(j, "files")) {
        if (!f.is_object())
            fail("an entry of \"files\" is not an object");
        ManifestFile file;
        // The path is read before the other fields because their error messages name the file by
        // it.
        file.path = package_path(f, "path", "a file entry", true);
        file.size = need_integer(f, "size", "file " + file.path);
        file.sha256 = need_sha256(f, "sha256", "file " + file.path);
        file.role = optional_text(f, "role", "file " + file.path);
        if (file.size < 0)
            fail("file " + file.path + " has a negative size");
        // Must run before the push_back, or the entry would find itself. Paths are compared
        // exactly, so two that differ only in case are two entries.
        if (m.file(file.path))
            fail("file " + file.path + " is listed twice");
        m.files.push_back(std::move(file));
    }
    for (const Json &s : need_array(j, "sources")) {
        if (!s.is_object())
            fail("an entry of \"sources\" is not an object");
        ManifestSource source;
        source.name = optional_text(s, "name", "a source");
        source.original_path = optional_text(s, "original_path", "source " + source.name);
        // A missing size becomes -1, which keeps it apart from the 0 of an empty file.
        source.size = optional_integer(s, "size", "source " + source.name, -1);
        source.sha256 = optional_text(s, "sha256", "source " + source.name);
        // A source may come without a hash, but one that is given must be well formed.
        if (!source.sha256.empty() && !is_sha256(source.sha256))
            fail("source " + source.name + ": \"sha256\" is not a SHA-256");
        source.included = package_path(s, "included", "source " + source.name, false);
        m.sources.push_back(std::move(source));
    }
    for (const Json &x : need_array(j, "cited")) {
        if (!x.is_object())
            fail("an entry of \"cited\" is not an object");
        ManifestCitation citation;
        citation.sha256 = need_sha256(x, "sha256", "a citation");
        citation.kind = need_text(x, "kind", "citation " + citation.sha256);
        citation.what = optional_text(x, "what", "citation " + citation.sha256);
        citation.original_path = optional_text(x, "original_path", "citation " + citation.sha256);
        citation.seq = optional_integer(x, "seq", "citation " + citation.sha256, 0);
        citation.file = package_path(x, "file", "citation " + citation.sha256, false);
        m.cited.push_back(std::move(citation));
    }
    // A signer is all or nothing: once the object is there, its three fields are required.
    if (const auto s = j.find("signer"); s != j.end() && !s->is_null()) {
        if (!s->is_object())
            fail("\"signer\" is not an object");
        ManifestSigner signer;
        signer.algorithm = need_text(*s, "algorithm", "\"signer\"");
        signer.public_key_base64 = need_text(*s, "public_key", "\"signer\"");
        signer.fingerprint = need_sha256(*s, "fingerprint", "\"signer\"");
        m.signer = std::move(signer);
    }
    return m;
}

Manifest Manifest::parse(std::string_view text)
{
    return from_json(parse_json(text));
}

// Searches the list from the start on each call. The pointer leads into `files` and is void once
// that vector grows or is changed; null means that the path is not listed.
const ManifestFile *Manifest::file(const std::string &path) const
{
    const auto it = std::find_if(files.begin(), files.end(),
                                 [&](const ManifestFile &f) { return f.path == path; });
    return it == files.end() ? nullptr : &*it;
}

// ---- ManifestSignature ------------------------------------------------------------------------

std::string ManifestSignature::to_text() const
{
    // The key names must stay the same as those parse looks up.
    Json j = Json{{"algorithm", algorithm},
                  {"signed_file", MANIFEST_FILE},
                  {"public_key", public_key_base64},
                  {"fingerprint", fingerprint},
                  {"signature", signature_base64}};
    return dump_json(j, 2) + "\n";
}

ManifestSignature ManifestSignature::parse(std::string_view text)
{
    const Json j = parse_json(text);
    if (!j.is_object())
        throw JsonError("not a signature: it is not a JSON object");
    // A value that is not a string gets the same message as a missing one. The error is thrown
    // directly, since fail would call it a manifest error.
    const auto field = [&](const char *key) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string())
            throw JsonError(std::string("not a signature: \"") + key + "\" is missing");
        return it->get<std::string>();
    };
    ManifestSignature s;
    s.algorithm = field("algorithm");
    s.public_key_base64 = field("public_key");
    s.fingerprint = field("fingerprint");
    s.signature_base64 = field("signature");
    return s;
}

} // namespace casemire::disclosure
