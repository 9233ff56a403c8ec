#include "vtcore/rules/agent.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vtcore/error.h"
#include "vtcore/http/json_answer.h"
#include "vtcore/log.h"

namespace vtcore::rules {

using namespace std::chrono;

namespace {

const log::Logger &logger()
{
    static const log::Logger l("vtcore.rules.agent");
    return l;
}

// Anywhere in the document: a password member would sit in a file others may copy or back up.
void refuse_passwords(const nlohmann::json &value, const std::string &where)
{
    if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            std::string lowered = key;
            std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lowered == "password")
                throw ConfigError(where + " holds a password: passwords are never read from the "
                                          "configuration; name an environment variable "
                                          "(password_env) or a file only you can read "
                                          "(password_file)");
            refuse_passwords(member, where + "." + key);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            refuse_passwords(value[i], where + "[" + std::to_string(i) + "]");
    }
}

std::string string_member(const nlohmann::json &object, const char *key, const std::string &where,
                          bool required)
{
    if (!object.contains(key) || object[key].is_null()) {
        if (required)
            throw ConfigError(where + " has no \"" + key + "\"");
        return {};
    }
    if (!object[key].is_string())
        throw ConfigError(where + "." + key + " must be a text");
    return object[key].get<std::string>();
}

std::optional<int> int_member(const nlohmann::json &object, const char *key,
                              const std::string &where)
{
    if (!object.contains(key) || object[key].is_null())
        return std::nullopt;
    const auto &v = object[key];
    if (v.is_number_integer())
        return v.get<int>();
    if (v.is_string()) {
        try {
            std::size_t used = 0;
            const int n = std::stoi(v.get<std::string>(), &used);
            if (used == v.get<std::string>().size())
                return n;
        } catch (const std::exception &) {
        }
    }
    throw ConfigError(where + "." + key + " must be a whole number");
}

schedule::WeeklySchedule parse_schedule(const nlohmann::json &binding, const std::string &where)
{
    schedule::WeeklySchedule s;
    s.name = binding.value("schedule_name", std::string());
    try {
        if (binding.contains("schedule"))
            s.windows = schedule::ScheduleFilter::from_config(binding["schedule"]).windows();
        if (binding.contains("windows")) {
            if (!binding["windows"].is_array())
                throw ConfigError(where + ".windows must be a list");
            for (const auto &w : binding["windows"]) {
                if (!w.is_object() || !w.contains("day"))
                    throw ConfigError(where + ".windows: each window needs day, start and end");
                const auto one = schedule::ScheduleFilter::from_config(
                    nlohmann::json{{w["day"].get<std::string>(),
                                    {{"start", w.value("start", nlohmann::json())},
                                     {"end", w.value("end", nlohmann::json())}}}});
                s.windows.insert(s.windows.end(), one.windows().begin(), one.windows().end());
            }
        }
    } catch (const std::invalid_argument &e) {
        throw ConfigError(where + ": " + e.what());
    } catch (const nlohmann::json::exception &e) {
        throw ConfigError(where + ": " + e.what());
    }
    for (const auto &w : s.windows)
        if (!schedule::day_index(w.day_of_week) && !schedule::is_group(w.day_of_week))
            throw ConfigError(where + ": unknown day \"" + w.day_of_week + "\"");
    return s;
}

} // namespace

RulesConfig parse_rules_config(const nlohmann::json &document)
{
    refuse_passwords(document, "the configuration");
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array())
        throw ConfigError("The configuration needs a \"devices\" list");
    RulesConfig config;
    if (const auto retry = int_member(document, "retry_seconds", "the configuration")) {
        if (*retry < 1)
            throw ConfigError("retry_seconds must be at least 1");
        config.retry_interval = seconds(*retry);
    }
    for (std::size_t i = 0; i < document["devices"].size(); ++i) {
        const auto &d = document["devices"][i];
        std::string where = "devices[" + std::to_string(i) + "]";
        if (!d.is_object())
            throw ConfigError(where + " must be an object");
        DeviceEntry entry;
        entry.name = string_member(d, "name", where, true);
        where = "device \"" + entry.name + "\"";
        if (std::any_of(config.devices.begin(), config.devices.end(),
                        [&](const DeviceEntry &e) { return e.name == entry.name; }))
            throw ConfigError(where + " is listed twice");
        entry.config.device_platform = string_member(d, "platform", where, true);
        if (!ADAPTER_REGISTRY().count(entry.config.device_platform))
            throw ConfigError(where + ": no adapter for platform \"" +
                              entry.config.device_platform + "\" (nx_witness, hikvision or axis)");
        entry.config.device.ip_address = string_member(d, "address", where, true);
        entry.config.device.http_port = int_member(d, "port", where);
        entry.config.isapi_port = int_member(d, "isapi_port", where);
        entry.config.device.username = string_member(d, "username", where, true);
        if (d.contains("verify_tls")) {
            if (!d["verify_tls"].is_boolean())
                throw ConfigError(where + ".verify_tls must be true or false");
            entry.config.options.verify_ssl = d["verify_tls"].get<bool>();
        }
        if (const auto protocol = string_member(d, "protocol", where, false); !protocol.empty()) {
            if (protocol != "http" && protocol != "https")
                throw ConfigError(where + ".protocol must be \"http\" or \"https\"");
            entry.config.options.protocol = protocol;
        }
        entry.password_env = string_member(d, "password_env", where, false);
        entry.password_file = string_member(d, "password_file", where, false);
        if (entry.password_env.empty() && entry.password_file.empty())
            throw ConfigError(where + " needs password_env or password_file");
        if (const auto zone = string_member(d, "timezone", where, false); !zone.empty()) {
            if (!axis::CameraTimeZone::try_from_text(zone))
                throw ConfigError(where + ": unknown time zone \"" + zone + "\"");
            entry.timezone = zone;
        }
        if (d.contains("rules")) {
            if (!d["rules"].is_array())
                throw ConfigError(where + ".rules must be a list");
            for (std::size_t r = 0; r < d["rules"].size(); ++r) {
                const auto &b = d["rules"][r];
                const std::string rule_where = where + " rules[" + std::to_string(r) + "]";
                if (!b.is_object())
                    throw ConfigError(rule_where + " must be an object");
                RuleBinding binding;
                binding.rule = string_member(b, "rule", rule_where, true);
                binding.schedule = parse_schedule(b, rule_where);
                binding.schedule.timezone = entry.timezone;
                entry.rules.push_back(std::move(binding));
            }
        }
        config.devices.push_back(std::move(entry));
    }
    return config;
}

RulesConfig load_rules_config(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("Cannot read the configuration file " + path);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json document;
    try {
        document = http::parse_json_answer(text.str(), "the configuration file " + path);
    } catch (const ParseError &) {
        throw ConfigError("The configuration file " + path + " is not valid JSON (or is nested "
                          "deeper than " + std::to_string(http::MAX_JSON_ANSWER_DEPTH) +
                          " levels)");
    }
    return parse_rules_config(document);
}

std::string read_password(const DeviceEntry &device, const EnvironmentLookup &environment)
{
    const std::string where = "device \"" + device.name + "\"";
    if (!device.password_env.empty()) {
        std::optional<std::string> value;
        if (environment) {
            value = environment(device.password_env);
        } else if (const char *v = std::getenv(device.password_env.c_str())) {
            value = v;
        }
        if (value && !value->empty())
            return *value;
        if (device.password_file.empty())
            throw ConfigError(where + ": the environment variable " + device.password_env +
                              " is not set");
    }
    const std::string &path = device.password_file;
    // Opened without following a final link, then checked through the open descriptor, so the
    // file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw ConfigError(where + ": cannot open the password file " + path);
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ConfigError(where + ": the password file " + path + " is not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        throw ConfigError(where + ": the password file " + path + " belongs to another user");
    }
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw ConfigError(where + ": the password file " + path + " can be read or written by " +
                          "others (mode " + mode + "); make it private with chmod 600");
    }
    std::string content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < 65536;)
        content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto end = content.find_first_of("\r\n");
    content = content.substr(0, end);
    if (content.empty())
        throw ConfigError(where + ": the password file " + path + " is empty");
    return content;
}

SysSeconds SystemAgentClock::now()
{
    return floor<seconds>(system_clock::now());
}

bool SystemAgentClock::sleep_until(SysSeconds deadline, std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

std::unique_ptr<DeviceAdapter> make_adapter(const DeviceEntry &device)
{
    DeviceConfig config = device.config;
    config.device.password = read_password(device);
    return get_adapter(config);
}

axis::CameraTimeZone fixed_offset_zone(int utc_offset_seconds)
{
    // POSIX offsets count west of UTC.
    const int west = -utc_offset_seconds;
    const int magnitude = std::abs(west);
    char text[48];
    std::snprintf(text, sizeof text, "<%c%02d%02d>%s%d:%02d", utc_offset_seconds < 0 ? '-' : '+',
                  magnitude / 3600, magnitude / 60 % 60, west < 0 ? "-" : "", magnitude / 3600,
                  magnitude / 60 % 60);
    return axis::CameraTimeZone::from_text(text);
}

RuleAgent::RuleAgent(RulesConfig config, AdapterMaker maker, AgentClock &clock)
    : config_(std::move(config))
    , maker_(std::move(maker))
    , clock_(clock)
{
}

std::optional<bool> RuleAgent::applied_state(const std::string &device,
                                             const std::string &rule) const
{
    const auto d = devices_.find(device);
    if (d == devices_.end())
        return std::nullopt;
    const auto r = d->second.applied.find(rule);
    if (r == d->second.applied.end())
        return std::nullopt;
    return r->second;
}

bool RuleAgent::ensure_zone(const DeviceEntry &entry, DeviceState &state)
{
    if (state.zone)
        return true;
    if (entry.timezone) {
        state.zone = axis::CameraTimeZone::from_text(*entry.timezone);
        return true;
    }
    // The device's own zone, asked once it answers.
    const auto test = state.adapter->test_connection();
    if (!test.success) {
        logger().warning("Device " + entry.name + " is not reachable: " + test.message);
        return false;
    }
    const auto time = state.adapter->get_device_time();
    if (time.device_timezone)
        if (auto zone = axis::CameraTimeZone::try_from_text(*time.device_timezone))
            state.zone = std::move(zone);
    if (!state.zone)
        state.zone = fixed_offset_zone(time.utc_offset_seconds);
    logger().info("Schedules of device " + entry.name + " are read in its zone " +
                  state.zone->name());
    return true;
}

bool RuleAgent::ensure_resolved(const DeviceEntry &entry, DeviceState &state)
{
    if (state.resolved)
        return true;
    std::vector<DiscoveredRule> rules;
    try {
        rules = state.adapter->discover_rules();
    } catch (const std::exception &e) {
        logger().warning("Device " + entry.name + " did not list its rules: " + e.what());
        return false;
    }
    std::map<std::string, std::string> resolved;
    for (const auto &binding : entry.rules) {
        std::string id = binding.rule;
        const auto by_id = std::find_if(rules.begin(), rules.end(), [&](const auto &r) {
            return r.external_id == binding.rule;
        });
        if (by_id == rules.end()) {
            const auto by_name = std::find_if(
                rules.begin(), rules.end(), [&](const auto &r) { return r.name == binding.rule; });
            if (by_name != rules.end())
                id = by_name->external_id;
            else
                logger().warning("Device " + entry.name + " lists no rule " + binding.rule);
        }
        resolved[binding.rule] = id;
    }
    state.resolved = std::move(resolved);
    return true;
}

SysSeconds RuleAgent::tick()
{
    const SysSeconds now = clock_.now();
    std::optional<SysSeconds> next;
    const auto consider = [&](SysSeconds t) {
        if (!next || t < *next)
            next = t;
    };
    for (const auto &entry : config_.devices) {
        if (entry.rules.empty())
            continue;
        auto &state = devices_[entry.name];
        try {
            if (!state.adapter)
                state.adapter = maker_(entry);
        } catch (const std::exception &e) {
            logger().error("Device " + entry.name + " cannot be used: " + e.what());
            consider(now + config_.retry_interval);
            continue;
        }
        if (state.adapter->supports_onboard_schedules()) {
            if (!state.keeps_own_schedules_noted)
                logger().info("Device " + entry.name +
                              " switches its rules itself; write its schedules with apply");
            state.keeps_own_schedules_noted = true;
            continue;
        }
        if (!ensure_zone(entry, state) || !ensure_resolved(entry, state)) {
            state.down = true;
            consider(now + config_.retry_interval);
            continue;
        }
        bool failed = false;
        for (const auto &binding : entry.rules) {
            const schedule::ScheduleFilter filter(binding.schedule.windows);
            const bool wanted = filter.is_active_at(now, *state.zone);
            const auto applied = state.applied.find(binding.rule);
            if (applied == state.applied.end() || applied->second != wanted) {
                const std::string &id = state.resolved->at(binding.rule);
                const auto result =
                    wanted ? state.adapter->arm_rules({id}) : state.adapter->disarm_rules({id});
                const auto it = result.find(id);
                const bool ok = it != result.end() && it->second;
                changes_.push_back({now, entry.name, binding.rule, wanted, ok});
                if (ok) {
                    state.applied[binding.rule] = wanted;
                    logger().info(
                        std::string(wanted ? "Armed" : "Disarmed") + " rule " + binding.rule +
                        " on device " + entry.name +
                        (state.down ? " (catching up after the device was unreachable)" : ""));
                } else {
                    state.applied.erase(binding.rule);
                    failed = true;
                    logger().warning(std::string("Could not ") + (wanted ? "arm" : "disarm") +
                                     " rule " + binding.rule + " on device " + entry.name +
                                     "; trying again in " +
                                     std::to_string(config_.retry_interval.count()) + " s");
                }
            }
            if (const auto edge = filter.next_edge(now, *state.zone))
                consider(*edge);
        }
        state.down = failed;
        if (failed)
            consider(now + config_.retry_interval);
    }
    // With nothing due, look again in an hour (a zone's rules may change with a system update).
    return next.value_or(now + hours(1));
}

void RuleAgent::run(std::stop_token stop)
{
    logger().info("Rule agent started with " + std::to_string(config_.devices.size()) +
                  " device(s)");
    while (!stop.stop_requested()) {
        const auto next = tick();
        if (!clock_.sleep_until(next, stop))
            break;
    }
    logger().info("Rule agent stopped");
}

} // namespace vtcore::rules
