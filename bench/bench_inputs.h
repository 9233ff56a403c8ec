#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/synthetic_scene.h"
#include "support/test_support.h"

// What a benchmark measures on must be there: real footage and networks are found as the README
// says (the media fixture's cache in the build tree or $VT_TEST_DATA, the shared folder beside the
// checkout), and a benchmark that cannot find one stops with the reason instead of leaving its
// rows out.

[[noreturn]] inline void bench_input_missing(const std::string &what, const std::string &how)
{
    std::fprintf(stderr, "benchmark input missing: %s\n  %s\n", what.c_str(), how.c_str());
    std::exit(2);
}

// The real footage file `name` (vtest.avi, tree.avi).
inline std::filesystem::path require_footage(const std::string &name)
{
    const std::filesystem::path media = casemire::test::media_dir();
    std::error_code ec;
    if (media.empty() || !std::filesystem::is_regular_file(media / name, ec))
        bench_input_missing(name, "run `ctest -R fetch_shared_media` in the build folder (or "
                                  "scripts/fetch_test_media.sh build/testdata/media), or set "
                                  "VT_TEST_DATA to a folder whose media/ holds it");
    return media / name;
}

// The object detector's network folder.
inline std::string require_detector_model()
{
    const std::string dir = casemire::test::detector_model_dir();
    if (dir.empty())
        bench_input_missing("the object detector's network (centernet_mb3_512.pb)",
                            "scripts/setup.sh fetches it into resources/models/detector");
    return dir;
}
