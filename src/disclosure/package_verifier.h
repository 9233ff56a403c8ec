#pragma once

// Checks a disclosure package offline, with nothing but the package: the manifest's signature,
// every file against its size and SHA-256, that no file was added, the case log's chain and its
// head against the manifest, and that every hash the report cites is in the manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/custody_log.h"
#include "disclosure/manifest.h"

namespace casemire::disclosure {

struct VerifyOptions
{
    // A folder holding the originals: each source the manifest lists is looked up there by its
    // file name and hashed.
    std::optional<std::string> sources_dir;
    // The fingerprint the signing key must have (as the examiner gave it to the other side).
    std::optional<std::string> expected_key;
};

// One thing that did not verify, with the file it concerns (relative to the package, or the
// source's name).
struct PackageProblem
{
    std::string file;
    std::string text;
};

struct FileResult
{
    enum class State { Ok, Changed, Missing, NotRegular };

    std::string path;
    std::string role;
    State state = State::Ok;
    std::int64_t size = -1; // as found
    std::string sha256;     // as found
};

struct SourceResult
{
    enum class State { NotChecked, Ok, Changed, NotFound, Unreadable };

    std::string name;
    std::string expected_sha256;
    State state = State::NotChecked;
    std::string found_path;
    std::string found_sha256;
};

struct PackageVerification
{
    enum class Outcome { Verified, Failed, BadInput };

    Outcome outcome = Outcome::BadInput;
    std::string input_error; // why the input is not a package (BadInput)
    std::string package;     // as given
    std::optional<Manifest> manifest;

    // The signature.
    bool signature_valid = false;
    std::string signing_key; // fingerprint, when the signature names one
    std::string signature_note;

    std::vector<FileResult> files;
    std::vector<std::string> unlisted; // files in the package the manifest does not list
    std::optional<ChainReport> chain;
    std::int64_t citations_checked = 0;
    std::vector<SourceResult> sources;
    std::vector<PackageProblem> problems;

    // 0 when everything verifies, 1 when anything does not, 2 when the input is not a package.
    int exit_code() const;
    // The plain report the command prints.
    std::string to_text() const;
};

// Verifies the package in the folder `package`, or in the archive file of that name (unpacked
// into a private temporary folder first, which is removed afterwards).
PackageVerification verify_package(const std::string &package, const VerifyOptions &options = {});

} // namespace casemire::disclosure
