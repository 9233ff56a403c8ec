#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/project.h"

namespace casemire {

// What identifies a case to the people it is for: its number, who investigates it for which
// agency, and its dates. Kept in the case file's "settings" object under "case", so the file's
// format stays as it is; every report takes them from here.
struct CaseProperties
{
    std::string case_number;
    std::string investigator;
    std::string agency;
    // Calendar dates as the investigator gives them, "YYYY-MM-DD"; empty when not given.
    std::string incident_date;
    std::string opened_date;

    bool operator==(const CaseProperties &) const = default;
    bool empty() const { return *this == CaseProperties{}; }
    // ("Case number", value) for each property that is given, in the order above.
    std::vector<std::pair<std::string, std::string>> labelled() const;
};

inline constexpr const char *CASE_PROPERTIES_KEY = "case";

// The properties stored in the case; a missing entry, or one of the wrong type, reads as empty.
CaseProperties case_properties(const Project &project);
// Stores `properties` in the case's settings (an empty set removes the entry). Marks the case
// modified only when something changed; returns whether it did.
bool set_case_properties(Project &project, const CaseProperties &properties);
// Whether `text` is empty or a real calendar date written "YYYY-MM-DD".
bool is_case_date(const std::string &text);

} // namespace casemire
