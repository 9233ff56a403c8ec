#pragma once

// How a case report cites what it refers to: the kinds of things it names by SHA-256, and how the
// hashes are found again in its HTML, so that the package's verifier can hold each against the
// manifest without trusting anything but the report's own text.

#include <string>
#include <string_view>
#include <vector>

namespace casemire::disclosure {

// The HTML report marks where its appendix (the case log reproduced) begins with this id: hashes
// before it are the report's citations, those after it quote the case log.
inline constexpr const char *APPENDIX_ANCHOR = "appendix-case-log";
// Where an image of the report is referred to before the writer decides how it is carried
// (embedded in the HTML file, a resource of the PDF): "report-image:<n>".
inline constexpr const char *IMAGE_SCHEME = "report-image";

// The kinds of things a report cites by hash.
namespace cited {
inline constexpr const char *CASE_FILE = "case_file";    // the case file as last saved
inline constexpr const char *SOURCE = "source";          // a video examined
inline constexpr const char *MODEL = "model";            // a detector model a run used
inline constexpr const char *RESULT = "analysis_result"; // a result file an imported run came from
inline constexpr const char *MOTION_INDEX = "motion_index"; // the index derived events came from
inline constexpr const char *CLIP = "clip";
inline constexpr const char *STILL = "still";
inline constexpr const char *REDACTED = "redacted_copy";
inline constexpr const char *MOSAIC = "mosaic";
// A still's or a mosaic's sidecar, a redacted copy's log.
inline constexpr const char *SIDECAR = "sidecar";
inline constexpr const char *LOG_RECORD = "case_log_record"; // a line of the case log
inline constexpr const char *SIGNING_KEY = "signing_key";
} // namespace cited

// Every 64-digit hexadecimal token of `html` before the appendix (the report's citations), and
// those after it, lower-cased, each once in order of appearance.
struct CitedTokens
{
    std::vector<std::string> body;
    std::vector<std::string> appendix;
};
CitedTokens cited_tokens(std::string_view html);

} // namespace casemire::disclosure
