#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vtcore/axis/client.h"
#include "vtcore/schedule/models.h"

// Schedules and action rules on Axis cameras.
//
// Schedule half: cameras hold named schedules behind up to four interfaces ("schedule1" SOAP,
// "json" schedule.cgi, "rest" scheduled-events, "event1" SOAP scheduled events); most cameras
// offer only event1. Schedules are listed across all of them, compared with wanted windows, and
// created or updated through the first interface that works. What a camera showed it lacks is
// remembered for the life of the process, so later runs do not walk the failing paths again.
//
// Rule half: the action service cannot change a rule in place (and on the cameras we know it
// offers no EnableActionRule, DisableActionRule or AddActionCondition), so a rule is changed by
// rebuilding it from the raw XML of GetActionRules, removing it and adding the rebuilt one, which
// gives it a new id; a refused add puts the original back.
namespace vtcore::axis {

using schedule::ScheduleWindow;

inline constexpr const char *VELTRANE_SCHEDULE_NAME = "veltrane";
inline constexpr const char *VELTRANE_SCHEDULE_TYPE = "interval";
// Topic of a scheduled event's interval, as the cameras send it (no prefix on "Interval").
inline constexpr const char *SCHEDULE_TOPIC = "tns1:UserAlarm/tnsaxis:Recurring/Interval";
inline constexpr const char *ICAL_DIALECT = "http://www.axis.com/vapix/ws/ical1";

// "monday" -> "MO", ... ; Monday first.
const std::map<std::string, std::string> &DAY_MAP();
const std::vector<std::string> &DAY_ORDER();

struct AxisScheduleInfo
{
    std::string schedule_id;
    std::string name;
    // The definition reduced for comparison (see schedule_spec_* below).
    std::string schedule_spec;
    // "schedule1", "json", "rest", "event1" or "unknown".
    std::string source = "unknown";
};

struct AxisRuleInfo
{
    std::string rule_id;
    std::string name;
    bool enabled = true;
};

struct AxisConditionInfo
{
    std::string condition_id;
    std::string condition_type;
    // Id or name of the schedule the condition references; "" for none.
    std::string schedule_name;
};

// What a camera has shown it lacks, kept per camera address for the life of the process.
struct AxisCapabilities
{
    // Schedule interfaces that answered as absent ("API not found", 404, unknown SOAP action).
    std::vector<std::string> absent_schedule_interfaces;
    // False once EnableActionRule/DisableActionRule were refused for a rule that exists.
    std::optional<bool> action_rule_state_calls;
    // False once AddActionCondition and addCondition were both refused.
    std::optional<bool> condition_calls;
};
AxisCapabilities capabilities(const AxisClient &client);
void forget_capabilities(const AxisClient &client);
void update_capabilities(const AxisClient &client,
                         const std::function<void(AxisCapabilities &)> &change);

// --- Schedule texts ---

// Carriage returns become line feeds, lines are trimmed, empty ones dropped.
std::string normalize_schedule_text(const std::string &text);
// One "START=..;END=..;RECURRENCE=FREQ=WEEKLY;BYDAY=.." line per window.
std::string weekly_entries_spec(const std::vector<ScheduleWindow> &windows);
// The entries of schedule.cgi: {"startTime", "endTime", "recurrence"} per window.
nlohmann::json weekly_entries_json(const std::vector<ScheduleWindow> &windows);
// One iCalendar value (DTSTART, DTEND, RRULE lines joined by CRLF) holding the largest group of
// windows that share a start and end; "" without windows.
std::string single_ical_value(const std::vector<ScheduleWindow> &windows);
// Number of distinct (start, end) pairs among the windows.
std::size_t distinct_time_ranges(const std::vector<ScheduleWindow> &windows);
// Whether the schedule expresses the windows exactly (collapsed = false) or only as the
// single-range projection a one-range interface can hold (collapsed = true); absent: no match.
std::optional<bool> schedule_matches(const AxisScheduleInfo &existing,
                                     const std::vector<ScheduleWindow> &windows);

// --- Schedules ---

std::vector<AxisScheduleInfo> get_schedules(const AxisClient &client);
std::optional<AxisScheduleInfo> find_schedule_by_name(const AxisClient &client,
                                                      const std::string &name);
std::optional<AxisScheduleInfo> find_veltrane_schedule(const AxisClient &client);
// Day name -> the windows that start on it, Monday first, only days that have windows; a group's
// windows are those of each of its days that has none of its own (schedule::day_windows).
std::vector<std::pair<std::string, std::vector<ScheduleWindow>>>
group_windows_by_day(const std::vector<ScheduleWindow> &windows);
// "veltrane-monday".
std::string axis_daily_schedule_name(const std::string &day);
// "veltrane-monday-2200-0600" ("HHMMSS" where the seconds are not 0): the schedule of one
// window, named by what it holds, so that rules with the same window share it and a schedule a
// rule follows is never rewritten under it (a changed window is a new schedule).
std::string axis_window_schedule_name(const ScheduleWindow &window);
// Whether a schedule name is one of those axis_window_schedule_name or axis_daily_schedule_name
// make.
bool is_axis_generated_schedule_name(const std::string &name);
// New schedule id, or "".
std::string create_schedule(const AxisClient &client, const std::vector<ScheduleWindow> &windows,
                            const std::string &name = VELTRANE_SCHEDULE_NAME);
// The schedule's id (possibly a new one), or "". `source` (where the schedule lives) is tried
// first when known.
std::string update_schedule(const AxisClient &client, const std::string &schedule_id,
                            const std::vector<ScheduleWindow> &windows,
                            const std::string &name = VELTRANE_SCHEDULE_NAME,
                            const std::string &source = {});
// Id of a schedule of that name matching the windows (created or updated as needed), or absent.
std::optional<std::string> ensure_named_schedule(const AxisClient &client,
                                                 const std::vector<ScheduleWindow> &windows,
                                                 const std::string &name);
std::optional<std::string> ensure_veltrane_schedule(const AxisClient &client,
                                                    const std::vector<ScheduleWindow> &windows);

// --- Rules ---

// Throws on request and parse errors.
std::vector<AxisRuleInfo> get_action_rules(const AxisClient &client);
std::vector<AxisConditionInfo> get_rule_conditions(const AxisClient &client,
                                                   const std::string &rule_id);
bool has_veltrane_schedule_condition(const AxisClient &client, const std::string &rule_id,
                                     const std::optional<std::string> &schedule_name = {});
// The condition that holds a rule to scheduled event `schedule`, as XML with the act/wsnt
// prefixes.
std::string schedule_condition_xml(const std::string &schedule);
bool add_schedule_condition(const AxisClient &client, const std::string &rule_id,
                            const std::string &schedule_name = VELTRANE_SCHEDULE_NAME);
std::string clone_rule_with_schedule(const AxisClient &client, const std::string &template_rule_id,
                                     const std::string &new_rule_name,
                                     const std::string &schedule_name);
// Removes and re-adds the rule with Enabled set; `keep_schedule_conditions` keeps its schedule
// conditions too (arming and disarming), else they are dropped. New id, or "".
std::string rewrite_rule_enabled_state(const AxisClient &client, const std::string &rule_id,
                                       bool enabled, bool keep_schedule_conditions = false);
std::map<std::string, bool>
ensure_schedule_conditions(const AxisClient &client, const std::vector<std::string> &rule_ids,
                           const std::string &schedule_name = VELTRANE_SCHEDULE_NAME);
// "Motion [VT Monday]"; "Motion [VT Monday 2]" for the day's second window, and so on.
std::string axis_generated_rule_name(const std::string &base_rule_name,
                                     const std::string &day_of_week, int number = 1);
// Ids or names of the schedules that some rule on the camera follows. Throws on request and
// parse errors.
std::set<std::string> referenced_schedules(const AxisClient &client);
bool is_axis_generated_rule_name(const std::string &rule_name, const std::string &base_rule_name);

// Arms or disarms one rule: EnableActionRule/DisableActionRule where the camera has them, else
// the rewrite (which keeps every condition). The rule's id afterwards ("" on failure).
std::string set_rule_enabled(const AxisClient &client, const std::string &rule_id, bool enabled);

} // namespace vtcore::axis
