#include "vtcore/rules/nx_witness.h"

#include <cmath>

#include "vtcore/log.h"
#include "vtcore/nx/schedule.h"

namespace vtcore::rules {

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.adapters.nx_witness");
    return l;
}

// Servers send numbers as decimal text or as numbers.
std::optional<double> number(const nlohmann::json &v)
{
    if (v.is_number())
        return v.get<double>();
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const double d = std::stod(v.get<std::string>(), &used);
            if (used == v.get<std::string>().size())
                return d;
        } catch (const std::exception &) {
        }
    }
    return std::nullopt;
}

std::string text(const nlohmann::json &object, const char *key, const std::string &fallback = {})
{
    if (!object.is_object() || !object.contains(key) || object[key].is_null())
        return fallback;
    const auto &v = object[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

bool disabled(const nlohmann::json &rule)
{
    const auto it = rule.find("disabled");
    if (it == rule.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string())
        return it->get<std::string>() == "true";
    return false;
}

} // namespace

NxWitnessAdapter::NxWitnessAdapter(const std::string &host, int port, const std::string &username,
                                   const std::string &password, const AdapterOptions &options)
    : DeviceAdapter(host, port, username, password)
    , client_("https://" + host + ":" + std::to_string(port), username, password,
              options.verify_ssl.value_or(true))
{
}

nlohmann::json NxWitnessAdapter::rules()
{
    check_login();
    nlohmann::json answer;
    try {
        answer = client_.get_event_rules();
    } catch (const std::exception &e) {
        note_refused_login(e);
        throw;
    }
    if (answer.is_object() && answer.contains("reply"))
        answer = answer["reply"];
    if (!answer.is_array())
        throw ParseError("The server's event rules are not a list");
    return answer;
}

ConnectionTestResult NxWitnessAdapter::test_connection()
{
    try {
        const auto list = rules();
        return {true, "Connected. " + std::to_string(list.size()) + " event rules found.", {}};
    } catch (const std::exception &e) {
        note_refused_login(e);
        return {false, e.what(), {}};
    }
}

DeviceTimeInfo NxWitnessAdapter::get_device_time()
{
    try {
        check_login();
        auto answer = client_.get_time();
        const auto &reply =
            answer.is_object() && answer.contains("reply") ? answer["reply"] : answer;
        const auto ms = number(reply.value("vmsTime", nlohmann::json()));
        if (!ms)
            throw ParseError("The server's time answer has no vmsTime");
        DeviceTimeInfo info;
        info.device_datetime = std::chrono::local_seconds(
            std::chrono::seconds(static_cast<long long>(std::floor(*ms / 1000.0))));
        info.device_timezone = text(reply, "timeZoneId", "UTC");
        const auto offset = number(reply.value("timeZoneOffset", nlohmann::json()));
        info.utc_offset_seconds = offset ? static_cast<int>(std::floor(*offset / 1000.0)) : 0;
        return info;
    } catch (const std::exception &e) {
        note_refused_login(e);
        logger().warning(std::string("Could not read the server's clock: ") + e.what());
        return computer_utc_time();
    }
}

std::vector<DiscoveredRule> NxWitnessAdapter::discover_rules()
{
    std::vector<DiscoveredRule> out;
    for (const auto &rule : rules()) {
        if (!rule.is_object())
            continue;
        DiscoveredRule r;
        r.external_id = text(rule, "id");
        const std::string comment = text(rule, "comment");
        r.name = comment.empty() ? "Rule " + r.external_id.substr(0, 8) : comment;
        r.is_enabled = !disabled(rule);
        r.metadata = {{"eventType", rule.value("eventType", nlohmann::json())},
                      {"actionType", rule.value("actionType", nlohmann::json())},
                      {"comment", comment},
                      {"schedule", text(rule, "schedule")}};
        out.push_back(std::move(r));
    }
    return out;
}

RuleResults NxWitnessAdapter::set_disabled(const std::vector<std::string> &rule_ids,
                                           bool disabled_value)
{
    RuleResults results;
    nlohmann::json list;
    try {
        list = rules();
    } catch (const std::exception &e) {
        logger().error(std::string("Could not read the event rules: ") + e.what());
        for (const auto &id : rule_ids)
            results[id] = false;
        return results;
    }
    for (const auto &id : rule_ids) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const nlohmann::json &r) { return text(r, "id") == id; });
        if (it == list.end()) {
            logger().warning("Nx event rule " + id + " not found");
            results[id] = false;
            continue;
        }
        nlohmann::json rule = *it;
        rule["disabled"] = disabled_value;
        try {
            check_login();
            client_.save_event_rule(rule);
            results[id] = true;
        } catch (const std::exception &e) {
            note_refused_login(e);
            logger().error("Failed to " + std::string(disabled_value ? "disarm" : "arm") +
                           " rule " + id + ": " + e.what());
            results[id] = false;
        }
    }
    return results;
}

RuleResults NxWitnessAdapter::arm_rules(const std::vector<std::string> &rule_ids)
{
    return set_disabled(rule_ids, false);
}

RuleResults NxWitnessAdapter::disarm_rules(const std::vector<std::string> &rule_ids)
{
    return set_disabled(rule_ids, true);
}

RuleResults NxWitnessAdapter::get_rule_status(const std::vector<std::string> &rule_ids)
{
    RuleResults results;
    const auto list = rules();
    for (const auto &id : rule_ids)
        for (const auto &rule : list)
            if (text(rule, "id") == id)
                results[id] = !disabled(rule);
    return results;
}

std::map<std::string, std::optional<OnboardSchedule>>
NxWitnessAdapter::get_rule_schedules(const std::vector<std::string> &rule_ids)
{
    std::map<std::string, std::optional<OnboardSchedule>> results;
    const auto list = rules();
    for (const auto &id : rule_ids) {
        results[id] = std::nullopt;
        for (const auto &rule : list) {
            if (text(rule, "id") != id)
                continue;
            const std::string hex = text(rule, "schedule");
            if (hex.size() != static_cast<std::size_t>(nx::SCHEDULE_HEX_LENGTH))
                break;
            try {
                OnboardSchedule s;
                s.schedule_id = id;
                s.name = text(rule, "comment");
                s.windows = nx::day_hours_to_schedule_windows(nx::decode_schedule_hex(hex));
                s.metadata = {{"schedule_hex", hex}};
                results[id] = std::move(s);
            } catch (const std::invalid_argument &e) {
                logger().warning("Rule " + id + " has an unreadable schedule: " + e.what());
            }
            break;
        }
    }
    return results;
}

RuleResults NxWitnessAdapter::apply_schedules(const RuleScheduleMap &rule_schedule_map)
{
    RuleResults results;
    if (rule_schedule_map.empty())
        return results;
    nlohmann::json list;
    try {
        list = rules();
    } catch (const std::exception &e) {
        logger().error(std::string("Could not read the event rules: ") + e.what());
        for (const auto &[id, windows] : rule_schedule_map)
            results[id] = false;
        return results;
    }
    for (const auto &[id, windows] : rule_schedule_map) {
        const auto it = std::find_if(list.begin(), list.end(), [&id = id](const nlohmann::json &r) {
            return text(r, "id") == id;
        });
        if (it == list.end()) {
            logger().warning("Nx event rule " + id + " not found");
            results[id] = false;
            continue;
        }
        try {
            const std::string hex =
                nx::encode_schedule_hex(nx::schedule_windows_to_day_hours(windows));
            if (hex != text(*it, "schedule") || disabled(*it)) {
                check_login();
                nlohmann::json rule = *it;
                rule["schedule"] = hex;
                rule["disabled"] = false;
                client_.save_event_rule(rule);
                logger().info("Schedule of rule " + id + " set to " + hex);
            }
            results[id] = true;
        } catch (const std::exception &e) {
            note_refused_login(e);
            logger().error("Failed to apply the schedule of rule " + id + ": " + e.what());
            results[id] = false;
        }
    }
    return results;
}

std::vector<std::string>
NxWitnessAdapter::schedule_notes(const std::vector<ScheduleWindow> &windows) const
{
    return nx::whole_hour_notes(windows);
}

} // namespace vtcore::rules
