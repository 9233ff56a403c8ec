#pragma once

// The records of a case's log, as the tests read them back.

#include <filesystem>
#include <string>
#include <vector>

#include "core/custody_log.h"

namespace casemire::test {

// The records of the log beside `case_file` with the action `action` (every record when empty),
// in the order they were written.
inline std::vector<CustodyRecord> records_of(const std::filesystem::path &case_file,
                                             const std::string &action = {})
{
    std::vector<CustodyRecord> out;
    for (CustodyRecord &r : CustodyLog::for_project(case_file.string()).read())
        if (action.empty() || r.action == action)
            out.push_back(std::move(r));
    return out;
}

} // namespace casemire::test
