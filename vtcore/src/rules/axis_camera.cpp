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
            if (auto t = detail::trim(c.text); !t.empty())
                return t;
            break;
        }
    return detail::trim(e.attribute(name).value_or(""));
}

DeviceTimeInfo computer_utc()
{
    using namespace std::chrono;
    return {local_seconds(floor<seconds>(system_clock::now()).time_since_epoch()), "UTC", 0};
}

} // namespace

AxisCameraAdapter::AxisCameraAdapter(std::string host, int port, std::string username,
                                     std::string password, const AdapterOptions &options)
    : DeviceAdapter(host, port, username, password)
    , client_(host, port, username, password, options.protocol.value_or("http"),
              options.verify_ssl.value_or(true))
{
}

ConnectionTestResult AxisCameraAdapter::test_connection()
{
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
        return static_cast<int>(duration_cast<seconds>(tz->to_local(instant).time_since_epoch() -
                                                       instant.time_since_epoch())
                                    .count());
    }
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
        std::string zone;
        std::istringstream lines(client_.get_time_params());
        for (std::string line; std::getline(lines, line);)
            if (line.find("TimeZone") != std::string::npos && line.find('=') != std::string::npos)
                zone = detail::trim(line.substr(line.find('=') + 1));
        // The time API on current firmware, date.cgi on old firmware.
        const auto clock = client_.get_device_clock();
        const auto now =
            clock.utc ? floor<seconds>(*clock.utc) : floor<seconds>(system_clock::now());
        DeviceTimeInfo info;
        info.device_timezone = zone.empty() ? std::optional<std::string>() : zone;
        info.utc_offset_seconds = zone.empty() ? 0 : zone_offset_seconds(zone, now);
        if (clock.local)
            info.device_datetime = floor<seconds>(*clock.local);
        else
            info.device_datetime =
                local_seconds(now.time_since_epoch()) + seconds(info.utc_offset_seconds);
        return info;
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().warning(std::string("Could not read the camera's clock: ") + e.what());
        return computer_utc();
    }
}

std::vector<DiscoveredRule> AxisCameraAdapter::discover_rules()
{
    check_login();
    std::string answer;
    try {
        answer = client_.get_action_rules_xml();
    } catch (const std::exception &e) {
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
        try {
            check_login();
            const auto new_id = axis::set_rule_enabled(client_, id, enabled);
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

RuleResults AxisCameraAdapter::apply_schedules(const RuleScheduleMap &rule_schedule_map)
{
    RuleResults results;
    if (rule_schedule_map.empty())
        return results;
    std::vector<axis::AxisRuleInfo> rules;
    try {
        rules = axis::get_action_rules(client_);
    } catch (const std::exception &e) {
        logger().error(std::string("Could not read the camera's action rules: ") + e.what());
        for (const auto &[id, w] : rule_schedule_map)
            results[id] = false;
        return results;
    }
    for (const auto &[base_id, windows] : rule_schedule_map) {
        const auto base = std::find_if(rules.begin(), rules.end(),
                                       [&](const auto &r) { return r.rule_id == base_id; });
        if (base == rules.end()) {
            logger().error("Base Axis rule " + base_id + " not found during schedule apply");
            results[base_id] = false;
            continue;
        }
        const std::string base_name = base->name;
        bool success = true;
        std::set<std::string> wanted;
        std::vector<std::string> generated;
        for (const auto &[day, day_windows] : axis::group_windows_by_day(windows)) {
            const auto schedule_id = axis::ensure_named_schedule(
                client_, day_windows, axis::axis_daily_schedule_name(day));
            if (!schedule_id) {
                success = false;
                continue;
            }
            const auto name = axis::axis_generated_rule_name(base_name, day);
            wanted.insert(name);
            const auto existing = std::find_if(rules.begin(), rules.end(),
                                               [&](const auto &r) { return r.name == name; });
            if (existing == rules.end()) {
                const auto id =
                    axis::clone_rule_with_schedule(client_, base_id, name, *schedule_id);
                if (id.empty())
                    success = false;
                else
                    generated.push_back(id);
                continue;
            }
            const auto ensured =
                axis::ensure_schedule_conditions(client_, {existing->rule_id}, *schedule_id);
            success = success && ensured.at(existing->rule_id);
            // Re-adding gives the rule a new id: find it again by its name.
            std::string id = existing->rule_id;
            if (ensured.at(existing->rule_id))
                for (const auto &r : axis::get_action_rules(client_))
                    if (r.name == name)
                        id = r.rule_id;
            generated.push_back(id);
        }
        // Generated rules of this base whose day has no windows any more.
        for (const auto &r : rules) {
            if (!axis::is_axis_generated_rule_name(r.name, base_name) || wanted.count(r.name))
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
        if (base->enabled) {
            try {
                client_.set_action_rule_state_xml(base_id, false, log::Level::Warning);
            } catch (const std::exception &) {
                logger().debug("Explicit disable failed for template rule " + base_id +
                               "; rewriting rule as disabled");
                if (axis::rewrite_rule_enabled_state(client_, base_id, false).empty()) {
                    logger().warning("Could not enforce disabled state for template rule " +
                                     base_id);
                    success = false;
                }
            }
        }
        // Generated rules are made armed; one found disarmed is armed again.
        std::vector<axis::AxisRuleInfo> now;
        try {
            now = axis::get_action_rules(client_);
        } catch (const std::exception &) {
        }
        for (const auto &id : generated) {
            const auto r = std::find_if(now.begin(), now.end(),
                                        [&](const auto &x) { return x.rule_id == id; });
            if (r == now.end() || r->enabled)
                continue;
            try {
                if (axis::set_rule_enabled(client_, id, true).empty())
                    logger().debug("Could not explicitly enable generated rule " + id);
            } catch (const std::exception &) {
                logger().debug("Could not explicitly enable generated rule " + id +
                               " (may already be enabled or EnableActionRule not supported)");
            }
        }
        results[base_id] = success;
    }
    return results;
}

} // namespace vtcore::rules
