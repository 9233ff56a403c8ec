#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace casemire::test {

// What Python's json module writes for the document in `file`:
// json.dumps(json.load(f), indent=2, ensure_ascii=True). Empty when python3 is unavailable.
inline std::string python_redump(const std::filesystem::path &file)
{
    const std::string cmd =
        "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1], "
        "encoding=\"utf-8\")), indent=2, ensure_ascii=True))' " +
        shell_quote(file.string()) + " 2>&1";
    std::string out;
    if (run_command(cmd, &out) != 0)
        return "PYTHON FAILED: " + out;
    return out;
}

} // namespace casemire::test
