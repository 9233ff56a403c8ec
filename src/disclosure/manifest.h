#pragma once

// The manifest of a disclosure package: every file the package holds with its size and SHA-256,
// the originals (copied or not) with their hashes, every hash the package's report cites, and the
// case log's head. manifest.json is signed as it lies on disk (its exact bytes) with the
// examiner's Ed25519 key; the signature, the public key and its fingerprint are in
// manifest.json.sig beside it, and the key is named inside the manifest too, so that neither file
// can be swapped on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_format.h"

namespace casemire::disclosure {

inline constexpr const char *MANIFEST_FILE = "manifest.json";
inline constexpr const char *SIGNATURE_FILE = "manifest.json.sig";
inline constexpr const char *MANIFEST_FORMAT = "vtcasemire-disclosure-package";
inline constexpr int MANIFEST_VERSION = 1;
inline constexpr const char *SIGNATURE_ALGORITHM = "Ed25519";
// A manifest larger than this is not one we wrote (a package of a hundred thousand files is
// still far below it).
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 << 20;

// What a file of the package is.
namespace role {
inline constexpr const char *REPORT_HTML = "report_html";
inline constexpr const char *REPORT_PDF = "report_pdf";
inline constexpr const char *CASE_FILE = "case_file";
inline constexpr const char *CASE_LOG = "case_log";
inline constexpr const char *CASE_LOG_HEAD = "case_log_head";
inline constexpr const char *CLIP = "clip";
inline constexpr const char *STILL = "still";
inline constexpr const char *REDACTED = "redacted_copy";
inline constexpr const char *MOSAIC = "mosaic";
inline constexpr const char *SIDECAR = "sidecar";
inline constexpr const char *ORIGINAL = "original";
} // namespace role

struct ManifestFile
{
    std::string path; // relative to the package, '/'-separated
    std::int64_t size = 0;
    std::string sha256;
    std::string role;
};

// A video of the case: always listed with its hash; `included` names its copy in the package.
struct ManifestSource
{
    std::string name;
    std::string original_path; // where it is on the examiner's side
    std::int64_t size = -1;
    std::string sha256;
    std::string included;
};

// A hash the report cites, with what it names; `file` names the package's copy when there is one.
struct ManifestCitation
{
    std::string sha256;
    std::string kind;
    std::string what;
    std::string original_path;
    std::int64_t seq = 0; // a case-log record's number
    std::string file;
};

struct ManifestSigner
{
    std::string algorithm = SIGNATURE_ALGORITHM;
    std::string public_key_base64;
    std::string fingerprint; // SHA-256 of the raw public key
};

struct Manifest
{
    std::string created;     // UTC
    std::string created_by;  // user
    std::string application; // "Veltrane Casemire 0.1.0"
    std::string case_name;
    std::string case_number;
    std::string case_file; // package paths
    std::string case_log;
    std::int64_t log_records = 0;
    std::string log_head_sha256;
    std::string report_html;
    std::string report_pdf;
    std::vector<ManifestFile> files;
    std::vector<ManifestSource> sources;
    std::vector<ManifestCitation> cited;
    std::optional<ManifestSigner> signer;

    Json to_json() const;
    // The exact bytes written to manifest.json (and signed).
    std::string to_text() const;
    // Throws JsonError naming what is wrong: not a manifest of ours, a field missing or of the
    // wrong type, a path that is not a plain relative path inside the package.
    static Manifest from_json(const Json &value);
    static Manifest parse(std::string_view text);

    const ManifestFile *file(const std::string &path) const;
};

// The detached signature of manifest.json.
struct ManifestSignature
{
    std::string algorithm = SIGNATURE_ALGORITHM;
    std::string public_key_base64;
    std::string fingerprint;
    std::string signature_base64;

    std::string to_text() const;
    static ManifestSignature parse(std::string_view text); // throws JsonError
};

// Whether `path` is a plain relative path of a package: '/'-separated, no empty, "." or ".."
// component, no leading '/', no backslash or NUL.
bool is_safe_package_path(std::string_view path);

} // namespace casemire::disclosure
