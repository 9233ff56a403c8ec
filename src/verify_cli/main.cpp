// vtcasemire-verify PACKAGE [--sources DIR] [--key FINGERPRINT]
//
// Checks a disclosure package made by Veltrane Casemire, offline and with nothing but the
// package: the manifest's signature, every file's hash, that nothing was added, the case log's
// chain and head, and that every hash the report cites is in the manifest. Prints a plain report.

#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/custody_log.h"
#include "disclosure/package_verifier.h"

namespace {

constexpr int EXIT_BAD_INPUT = 2;

const char *USAGE =
    "Usage: vtcasemire-verify PACKAGE [--sources DIR] [--key FINGERPRINT]\n"
    "\n"
    "Verifies a disclosure package (its folder, or its archive file): the signature of\n"
    "manifest.json, every file's size and SHA-256, that no file was added, the case log's chain\n"
    "and head, and that every hash the report cites is listed in the manifest.\n"
    "\n"
    "  --sources DIR        also hash the original videos found in DIR (by file name)\n"
    "  --key FINGERPRINT    the signing key must have this fingerprint (64 hex digits, as the\n"
    "                       examiner gave it)\n"
    "\n"
    "Exit status: 0 when everything verifies, 1 when anything does not (each named),\n"
    "2 on bad input.\n";

class BadInput : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Options
{
    std::string package;
    casemire::disclosure::VerifyOptions verify;
};

Options parse(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                throw BadInput(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (arg == "--sources")
            o.verify.sources_dir = value("--sources");
        else if (arg == "--key")
            o.verify.expected_key = value("--key");
        else if (arg.rfind("--", 0) == 0)
            throw BadInput("unknown option " + arg);
        else if (o.package.empty())
            o.package = arg;
        else
            throw BadInput("one package at a time (got " + o.package + " and " + arg + ")");
    }
    if (o.package.empty())
        throw BadInput("no package given");
    return o;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "vtcasemire-verify " << casemire::CustodyLog::app_version() << "\n";
            return 0;
        }
    }
    Options options;
    try {
        options = parse(argc, argv);
    } catch (const BadInput &e) {
        std::cerr << "vtcasemire-verify: " << e.what() << "\n\n" << USAGE;
        return EXIT_BAD_INPUT;
    }
    try {
        const auto result = casemire::disclosure::verify_package(options.package, options.verify);
        std::cout << result.to_text();
        return result.exit_code();
    } catch (const std::exception &e) {
        // Nothing in a package should make verification throw; if something does, the package is
        // not called verified.
        std::cerr << "vtcasemire-verify: " << e.what() << "\n";
        return EXIT_BAD_INPUT;
    }
}
