/*
 * Works one Axis camera's action rules through its client: reads the clock, lists rules, switches
 * them on and off, and turns windows of time into generated rules, one per window. Applying a
 * schedule finds the base rule by id, adds schedules, clones or re-points rules, and only then
 * removes stale rules and disarms the base. Discovery, switching, clock reading and applying start
 * with check_login and report failures to note_refused_login, so one refused login stops the
 * requests that would follow it. The camera may give a rule a new id when it is rebuilt, so longer
 * work finds rules again by name in a fresh list.
 */
#include "vtcore/rules/axis_camera.h"

#include <regex>
#include <set>

#include "vtcore/axis/provisioner.h"
#include "vtcore/log.h"
#include "xml_writer.h"

namespace vtcore::rules {

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.axis_camera");
    return l;
}

const char *const ACT_NS = "http://www.axis.com/vapix/ws/action1";
const char *const SCH_NS = "http://www.axis.com/vapix/ws/schedule1";

void collect(const xml::Element &e, std::string_view name, std::string_view ns,
             std::vector<const xml::Element *> &out)
{
    // Goes depth first in document order and also looks inside a match. The pointers lead into the
    // parsed tree, so the root must outlive the list and stay unchanged.
    for (const auto &c : e.children) {
        if (c.name == name && c.ns == ns)
            out.push_back(&c);
        collect(c, name, ns, out);
    }
}

// Trimmed, never stripped inside: rule names hold blanks ("Record on motion").
std::string field(const xml::Element &e, std::string_view name)
{
    for (const auto &c : e.children)
        if (c.name == name && c.ns == ACT_NS) {
            // Only the first child of that name is looked at. If it is blank, the attribute of the
            // same name decides: an empty Name element beside Name="Door" gives "Door". With
            // neither, the result is an empty string.
            if (auto t = detail::trim(c.text); !t.empty())
                return t;
            break;
        }
    return detail::trim(e.attribute(name).value_or(""));
}

} // namespace

AxisCameraAdapter::AxisCameraAdapter(const std::string &host, int port, const std::string &username,
                                     const std::string &password, const AdapterOptions &options)
    : DeviceAdapter(host, port, username, password)
    , client_(host, port, username, password, options.protocol.value_or("http"),
              options.verify_ssl.value_or(true))
{
}

ConnectionTestResult AxisCameraAdapter::test_connection()
{
    // check_login sits inside the try, so a login refused earlier also comes back as a failed
    // result with its message instead of an exception.
    try {
        check_login();
        return {true, "Connected to Axis device.", client_.get_brand()};
    } catch (const std::exception &e) {
        note_refused_login(e);
        return {false, e.what(), {}};
    }
}

int AxisCameraAdapter::zone_offset_seconds(const std::string &zone, std::chrono::sys_seconds at)
{
    using namespace std::chrono;
    if (const auto tz = axis::CameraTimeZone::try_from_text(zone)) {
        const auto instant = axis::SysTime(at);
        // Wall clock minus UTC at the given instant, so the result follows daylight saving time
        // where the zone has it.
        return static_cast<int>(duration_cast<seconds>(tz->to_local(instant).time_since_epoch() -
                                                       instant.time_since_epoch())
                                    .count());
    }
    // Fallback for text that try_from_text declines: capitals followed directly by a whole number
    // of hours. Such zones count hours west of UTC, hence the minus sign: "EST5" gives -18000 and
    // "CET-1" gives 3600. Text without such a run gives 0.
    static const std::regex run(R"(([A-Z]+)(-?\d+))");
    std::smatch m;
    if (std::regex_search(zone, m, run))
        return -std::stoi(m[2].str()) * 3600;
    return 0;
}

DeviceTimeInfo AxisCameraAdapter::get_device_time()
{
    using namespace std::chrono;
    try {
        check_login();
        // The time API of AXIS OS 12 names the zone itself; older firmware keep it in the Time
        // parameters (and date.cgi gives only the wall clock).
        const auto clock = client_.get_device_clock();
        std::string zone = clock.zone;
        if (zone.empty()) {
            try {
                // The loop does not stop at a match, so the last matching line wins. The value is
                // what follows the first '=': a line ending in "TimeZone=CET-1CEST" gives
                // "CET-1CEST".
                std::istringstream lines(client_.get_time_params());
                for (std::string line; std::getline(lines, line);)
                    if (line.find("TimeZone") != std::string::npos &&
                        line.find('=') != std::string::npos)
                        zone = detail::trim(line.substr(line.find('=') + 1));
            } catch (const std::exception &e) {
                // A refused login goes on to the outer catch, which answers with the computer's
                // time. Any other failure only leaves the zone empty, and the clock already read
                // is still used.
                if (note_refused_login(e))
                    throw;
                logger().debug(std::string("The camera's zone parameter could not be read: ") +
                               e.what());
            }
        }
        DeviceTimeInfo info;
        if (!zone.empty()) {
            info.device_timezone = zone;
            info.zone = axis::CameraTimeZone::try_from_text(zone);
        }
        // The instant and the wall clock, each from the other through the zone where the answer
        // gave only one (the client gives at least one).
        auto utc = clock.utc;
        auto local = clock.local;
        if (!utc && local && info.zone)
            utc = info.zone->to_utc(*local);
        if (!local && utc && info.zone)
            local = info.zone->to_local(*utc);
        // Rounding to minutes absorbs a small gap between the two readings: local 14:00:00 and UTC
        // 12:00:01 differ by 1:59:59, which becomes 120 minutes and so 7200 seconds.
        if (utc && local)
            info.utc_offset_seconds = static_cast<int>(
                round<minutes>(local->time_since_epoch() - utc->time_since_epoch()) / seconds(1));
        else if (!zone.empty())
            info.utc_offset_seconds =
                zone_offset_seconds(zone, floor<seconds>(system_clock::now()));
        // Reached without a wall clock when the zone is missing or could not be parsed. The offset
        // must be settled before this step: 12:00 UTC with "EST5" gives 07:00.
        if (!local)
            local = axis::LocalTime(utc->time_since_epoch() + seconds(info.utc_offset_seconds));
        info.device_datetime = floor<seconds>(*local);
        return info;
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().warning(std::string("Could not read the camera's clock: ") + e.what());
        // A clock that cannot be read is no error for the caller, who gets the computer's time
        // labelled as UTC.
        return computer_utc_time();
    }
}

std::vector<DiscoveredRule> AxisCameraAdapter::discover_rules()
{
    check_login();
    std::string answer;
    try {
        answer = client_.get_action_rules_xml();
    } catch (const std::exception &e) {
        // The refusal is noted for later calls, but the error still reaches the caller: an empty
        // list would look like a camera without rules.
        note_refused_login(e);
        throw;
    }
    const auto root = xml::parse(answer, "the GetActionRules answer");
    std::vector<const xml::Element *> rules;
    collect(root, "ActionRule", ACT_NS, rules);
    std::vector<DiscoveredRule> out;
    for (const auto *r : rules) {
        DiscoveredRule d;
        d.external_id = field(*r, "RuleID");
        d.name = field(*r, "Name");
        if (d.name.empty())
            d.name = "Rule " + d.external_id;
        // Lower-cased so that "True" and "true" read alike. A rule that does not state its
        // condition counts as enabled; any text other than "true" counts as disabled.
        std::string enabled = field(*r, "Enabled");
        for (auto &c : enabled)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        d.is_enabled = enabled.empty() || enabled == "true";
        d.metadata = {{"xml", detail::write_element(*r)}};
        out.push_back(std::move(d));
    }
    return out;
}

RuleResults AxisCameraAdapter::set_state(const std::vector<std::string> &rule_ids, bool enabled)
{
    RuleResults results;
    for (const auto &id : rule_ids) {
        // The try is per rule, so one failure does not stop the others. After a refused login
        // check_login throws for each remaining id, which is then marked false without a request.
        try {
            check_login();
            const auto new_id = axis::set_rule_enabled(client_, id, enabled);
            // An empty id means failure. The result stays under the id the caller asked for, even
            // when the rule now has another one.
            results[id] = !new_id.empty();
            if (!new_id.empty() && new_id != id)
                logger().info("Rule " + id + " is now rule " + new_id);
        } catch (const std::exception &e) {
            note_refused_login(e);
            logger().error("Failed to set rule " + id + " enabled=" + (enabled ? "True" : "False") +
                           ": " + e.what());
            results[id] = false;
        }
    }
    return results;
}

RuleResults AxisCameraAdapter::arm_rules(const std::vector<std::string> &rule_ids)
{
    return set_state(rule_ids, true);
}

RuleResults AxisCameraAdapter::disarm_rules(const std::vector<std::string> &rule_ids)
{
    return set_state(rule_ids, false);
}

RuleResults AxisCameraAdapter::get_rule_status(const std::vector<std::string> &rule_ids)
{
    RuleResults results;
    // One listing serves all ids. An id the camera does not list gets no entry, so callers must
    // tell a missing entry from false.
    const auto rules = discover_rules();
    for (const auto &id : rule_ids)
        for (const auto &r : rules)
            if (r.external_id == id)
                results[id] = r.is_enabled;
    return results;
}

std::map<std::string, std::optional<OnboardSchedule>>
AxisCameraAdapter::get_rule_schedules(const std::vector<std::string> &rule_ids)
{
    std::map<std::string, std::optional<OnboardSchedule>> results;
    // Filled first so that each asked id has an entry even when the schedules cannot be read and
    // the function returns early.
    for (const auto &id : rule_ids)
        results[id] = std::nullopt;
    std::map<std::string, OnboardSchedule> schedules;
    try {
        const auto root = xml::parse(client_.get_schedules_xml(), "the GetSchedules answer");
        std::vector<const xml::Element *> found;
        collect(root, "Schedule", SCH_NS, found);
        for (const auto *s : found) {
            OnboardSchedule o;
            o.schedule_id = s->attribute("ScheduleID").value_or("");
            o.name = s->attribute("Name").value_or("Schedule " + o.schedule_id);
            o.metadata = {{"xml", detail::write_element(*s)}};
            schedules[o.schedule_id] = o;
        }
    } catch (const std::exception &e) {
        logger().debug(std::string("Schedules could not be read: ") + e.what());
        return results;
    }
    for (const auto &id : rule_ids)
        if (const auto it = schedules.find(id); it != schedules.end())
            results[id] = it->second;
    return results;
}

namespace {

// One generated rule: a window of one day, its rule name and its schedule's name.
struct PlannedRule
{
    ScheduleWindow window;
    std::string rule_name;
    std::string schedule_name;
};

// Numbers start again at 1 for each day: two windows on Monday and one on Tuesday give Monday 1,
// Monday 2 and Tuesday 1. A rule name depends on base, day and position, not on the hours, so
// changed hours lead to the same rule being re-pointed. The schedule name comes from the window
// alone.
std::vector<PlannedRule> plan_rules(const std::string &base_name,
                                    const std::vector<ScheduleWindow> &windows)
{
    std::vector<PlannedRule> plan;
    for (const auto &[day, of_day] : axis::group_windows_by_day(windows))
        for (std::size_t i = 0; i < of_day.size(); ++i)
            plan.push_back({of_day[i],
                            axis::axis_generated_rule_name(base_name, day, static_cast<int>(i) + 1),
                            axis::axis_window_schedule_name(of_day[i])});
    return plan;
}

// Returns the first match, or null. The pointer leads into the vector passed in and is dead once
// that vector is assigned again.
const axis::AxisRuleInfo *rule_named(const std::vector<axis::AxisRuleInfo> &rules,
                                     const std::string &name)
{
    const auto it =
        std::find_if(rules.begin(), rules.end(), [&](const auto &r) { return r.name == name; });
    return it == rules.end() ? nullptr : &*it;
}

} // namespace

bool AxisCameraAdapter::apply_one(const axis::AxisRuleInfo &base,
                                  const std::vector<ScheduleWindow> &windows)
{
    const auto plan = plan_rules(base.name, windows);
    auto rules = axis::get_action_rules(client_);
    // Remembered so that a roll back removes only schedules this call added; one that was there
    // before may be followed by other rules.
    std::set<std::string> schedules_before;
    for (const auto &s : axis::get_schedules(client_))
        schedules_before.insert(s.name);

    // Nothing on the camera changes its behaviour until every new rule is in place: schedules
    // are only ever added (named by what they hold), rules are made or re-pointed, and only then
    // are stale rules removed and the base disarmed. When a step fails, what this apply did is
    // undone and the camera keeps what it had.
    std::vector<std::pair<std::string, std::string>> created_schedules; // name, id
    std::vector<std::string> created_rules;
    std::vector<std::pair<std::string, std::string>> repointed; // rule name, schedule it followed
    // Undoes in reverse order of dependence: new rules go first, re-pointed rules return to their
    // old schedule, and only then are the new schedules removed, when those rules should no longer
    // follow them. A removal that throws is logged and the rest goes on. The false it returns lets
    // callers write "return roll_back(...)".
    const auto roll_back = [&](const std::string &why) {
        logger().error("Schedule of rule " + base.name + " not written: " + why +
                       "; the camera is put back as it was");
        for (const auto &id : created_rules) {
            try {
                client_.remove_action_rule_xml(id);
            } catch (const std::exception &e) {
                logger().error("Could not remove rule " + id +
                               " made by the failed apply: " + e.what());
            }
        }
        for (const auto &[name, previous] : repointed) {
            // Listed again for each rule and searched by name, so no id from before the
            // re-pointing is relied on.
            const auto now = axis::get_action_rules(client_);
            if (const auto *r = rule_named(now, name);
                !r ||
                !axis::ensure_schedule_conditions(client_, {r->rule_id}, previous).at(r->rule_id))
                logger().error("Rule " + name + " could not be pointed back at schedule " +
                               previous);
        }
        for (const auto &[name, id] : created_schedules) {
            try {
                client_.remove_scheduled_event_xml(id);
            } catch (const std::exception &) {
                logger().debug("Schedule " + name + " (" + id +
                               ") made by the failed apply is "
                               "left on the camera, unused");
            }
        }
        return false;
    };

    std::map<std::string, std::string> schedule_ids;
    for (const auto &p : plan) {
        // Plan entries with the same schedule name share one schedule on the camera.
        if (schedule_ids.count(p.schedule_name))
            continue;
        const auto id = axis::ensure_named_schedule(client_, {p.window}, p.schedule_name);
        if (!id)
            return roll_back("the camera did not take the schedule " + p.schedule_name);
        schedule_ids[p.schedule_name] = *id;
        // A name already on the camera was reused, not made, so it stays out of the list to undo.
        if (!schedules_before.count(p.schedule_name))
            created_schedules.emplace_back(p.schedule_name, *id);
    }

    std::vector<std::string> wanted;
    for (const auto &p : plan) {
        wanted.push_back(p.rule_name);
        const auto &schedule_id = schedule_ids.at(p.schedule_name);
        if (const auto *existing = rule_named(rules, p.rule_name)) {
            // Must be read before the re-pointing below, after which the rule no longer tells what
            // it followed. If several conditions name a schedule, the last one is kept.
            std::string previous;
            for (const auto &c : axis::get_rule_conditions(client_, existing->rule_id))
                if (!c.schedule_name.empty())
                    previous = c.schedule_name;
            if (!axis::ensure_schedule_conditions(client_, {existing->rule_id}, schedule_id)
                     .at(existing->rule_id))
                return roll_back("rule " + p.rule_name + " could not follow its schedule");
            if (previous != schedule_id && !previous.empty())
                repointed.emplace_back(p.rule_name, previous);
        } else {
            // The base id found at the start still holds here, because the base is not touched
            // until this loop is over.
            const auto id =
                axis::clone_rule_with_schedule(client_, base.rule_id, p.rule_name, schedule_id);
            if (id.empty())
                return roll_back("rule " + p.rule_name + " could not be made");
            created_rules.push_back(id);
        }
        // Refreshed after each step so the next lookup sees new rules and current ids; the
        // clean-up below works from the last refresh. This ends the life of pointers from
        // rule_named, so none may be kept across it.
        rules = axis::get_action_rules(client_);
    }

    // From here on a failure is only reported, not rolled back: the new rules are in place and the
    // remaining steps are still worth trying.
    bool success = true;
    // Generated rules of this base whose window is gone.
    for (const auto &r : rules) {
        // If a day went from two windows to one, its rule number 2 is not wanted and goes. With no
        // windows at all the wanted list is empty, so all generated rules of this base are removed
        // and the base is disarmed as well.
        if (!axis::is_axis_generated_rule_name(r.name, base.name) ||
            std::find(wanted.begin(), wanted.end(), r.name) != wanted.end())
            continue;
        try {
            client_.remove_action_rule_xml(r.rule_id);
        } catch (const std::exception &e) {
            logger().warning("Failed to remove stale generated Axis rule " + r.name + " (" +
                             r.rule_id + "): " + e.what());
            success = false;
        }
    }
    // The base stays as a disarmed template; rebuilding it when already disarmed would only
    // change its id.
    if (const auto *b = rule_named(rules, base.name); b && b->enabled) {
        // The plain state call is tried first because it does not rebuild the rule. Only if it
        // throws is the rule rewritten as disabled, where an empty id means failure.
        try {
            client_.set_action_rule_state_xml(b->rule_id, false, log::Level::Warning);
        } catch (const std::exception &) {
            logger().debug("Explicit disable failed for template rule " + b->rule_id +
                           "; rewriting rule as disabled");
            if (axis::rewrite_rule_enabled_state(client_, b->rule_id, false).empty()) {
                logger().warning("Could not enforce disabled state for template rule " +
                                 b->rule_id);
                success = false;
            }
        }
    }
    // Generated rules are made armed; one found disarmed is armed again.
    const auto now = axis::get_action_rules(client_);
    for (const auto &name : wanted) {
        const auto *r = rule_named(now, name);
        if (!r || r->enabled)
            continue;
        try {
            if (axis::set_rule_enabled(client_, r->rule_id, true).empty())
                logger().debug("Could not explicitly enable generated rule " + r->rule_id);
        } catch (const std::exception &) {
            logger().debug("Could not explicitly enable generated rule " + r->rule_id +
                           " (may already be enabled or EnableActionRule not supported)");
        }
    }
    // Schedules this library made that no rule follows any more (only scheduled events can be
    // removed).
    try {
        // Read after the stale rules are gone, so schedules that only they followed now count as
        // unused. A generated schedule still followed by a rule of another base is kept. Both id
        // and name are checked before removal. An error ends the clean-up without changing the
        // result, since a schedule no rule follows has no effect on the rules.
        const auto followed = axis::referenced_schedules(client_);
        for (const auto &s : axis::get_schedules(client_))
            if (s.source == "event1" && axis::is_axis_generated_schedule_name(s.name) &&
                !followed.count(s.schedule_id) && !followed.count(s.name))
                client_.remove_scheduled_event_xml(s.schedule_id);
    } catch (const std::exception &e) {
        logger().debug(std::string("Unused schedules left on the camera: ") + e.what());
    }
    return success;
}

RuleResults AxisCameraAdapter::apply_schedules(const RuleScheduleMap &rule_schedule_map)
{
    RuleResults results;
    if (rule_schedule_map.empty())
        return results;
    for (const auto &[base_id, windows] : rule_schedule_map) {
        // Each base has its own try, so one that fails is marked false and the next still gets its
        // turn.
        try {
            check_login();
            // Listed anew for each base, because applying the one before may have added, removed
            // or rebuilt rules.
            const auto rules = axis::get_action_rules(client_);
            // The init-capture gives the lambda an ordinary reference; base_id is a structured
            // binding, which not every compiler can capture directly.
            const auto base =
                std::find_if(rules.begin(), rules.end(),
                             [&base_id = base_id](const auto &r) { return r.rule_id == base_id; });
            if (base == rules.end()) {
                logger().error("Base Axis rule " + base_id + " not found during schedule apply");
                results[base_id] = false;
                continue;
            }
            // The reference points into the list held here. apply_one refreshes a list of its own,
            // so base stays valid throughout.
            results[base_id] = apply_one(*base, windows);
        } catch (const std::exception &e) {
            note_refused_login(e);
            logger().error("Schedule of rule " + base_id + " not written: " + e.what());
            results[base_id] = false;
        }
    }
    return results;
}

} // namespace vtcore::rules
