/*
 * Reads and stores the identifying details of a case as a small JSON object in its settings, and
 * checks the form of its dates. Reading, storing and listing loop over one table that ties a JSON
 * key and a label to a struct member. Storing first reads back what the case holds, so an
 * unchanged set leaves it untouched.
 */
#include "core/case_properties.h"

#include <sstream>

#include <date/date.h>

namespace casemire {

namespace {

struct Field
{
    const char *key;
    const char *label;
    std::string CaseProperties::*member;
};

// The order of the rows is the order labelled() returns. Changing a key makes that value read as
// empty in cases already saved.
const Field FIELDS[] = {
    {"case_number", "Case number", &CaseProperties::case_number},
    {"investigator", "Investigator", &CaseProperties::investigator},
    {"agency", "Agency", &CaseProperties::agency},
    {"incident_date", "Incident date", &CaseProperties::incident_date},
    {"opened_date", "Opened", &CaseProperties::opened_date},
};

} // namespace

std::vector<std::pair<std::string, std::string>> CaseProperties::labelled() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const Field &field : FIELDS)
        if (!(this->*field.member).empty())
            out.emplace_back(field.label, this->*field.member);
    return out;
}

CaseProperties case_properties(const Project &project)
{
    CaseProperties out;
    if (!project.settings.is_object())
        return out;
    const auto entry = project.settings.find(CASE_PROPERTIES_KEY);
    if (entry == project.settings.end() || !entry->is_object())
        return out;
    for (const Field &field : FIELDS) {
        const auto value = entry->find(field.key);
        if (value != entry->end() && value->is_string())
            out.*field.member = value->get<std::string>();
    }
    return out;
}

bool set_case_properties(Project &project, const CaseProperties &properties)
{
    if (case_properties(project) == properties)
        return false;
    if (!project.settings.is_object())
        project.settings = Json::object();
    if (properties.empty()) {
        project.settings.erase(CASE_PROPERTIES_KEY);
    } else {
        // Built afresh, not merged: keys of the old entry that the table does not know are
        // dropped.
        Json entry = Json::object();
        for (const Field &field : FIELDS)
            if (!(properties.*field.member).empty())
                entry[field.key] = properties.*field.member;
        project.settings[CASE_PROPERTIES_KEY] = std::move(entry);
    }
    project.is_modified = true;
    return true;
}

bool is_case_date(const std::string &text)
{
    if (text.empty())
        return true;
    // The length forces leading zeros: "2024-3-5" has 8 characters and is refused. "2024-1-1ab"
    // has 10, but leaves "ab" unread and fails on peek().
    if (text.size() != 10)
        return false;
    std::istringstream in(text);
    date::year_month_day day{};
    in >> date::parse("%Y-%m-%d", day);
    return !in.fail() && day.ok() && in.peek() == std::char_traits<char>::eof();
}

} // namespace casemire
