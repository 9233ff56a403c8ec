/*
 * Reads which rules of which devices follow which weekly schedule, and arms or disarms those rules
 * as the schedules open and close. The JSON configuration is checked in full and turned into a
 * RulesConfig; the agent then loops, doing one pass over the devices and sleeping until the time
 * that pass returns. For each device a pass checks for a refused login, makes the adapter, finds
 * the time zone and the rule ids, and then sends what has to change. Refusals and rule names also
 * go to the state file, if there is one, so that they outlast a restart.
 */
#include "vtcore/rules/agent.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "local_file.h"
#include "vtcore/axis/timezone.h"
#include "vtcore/crypto/sha256.h"
#include "vtcore/log.h"

namespace vtcore::rules {

using namespace std::chrono;

namespace {

const log::Logger &logger()
{
    // Built on first use, so it does not depend on the order in which statics of other source
    // files are initialised.
    static const log::Logger l("vtcore.rules.agent");
    return l;
}

// Anywhere in the document: a password member would sit in a file others may copy or back up.
void refuse_passwords(const nlohmann::json &value, const std::string &where)
{
    // Recurses through objects and arrays, extending the path for the error message, as in "the
    // configuration.devices[0]". Other values end the recursion.
    if (value.is_object()) {
        for (const auto &[key, member] : value.items()) {
            // Compared in lower case, so "Password" is refused too. The whole name must match,
            // which lets password_env and password_file through.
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
    // A null counts as missing. The contains test has to come first, because operator[] on a const
    // object must not be used with an absent key.
    if (!object.contains(key) || object[key].is_null()) {
        if (required)
            throw ConfigError(where + " has no \"" + key + "\"");
        return {};
    }
    if (!object[key].is_string())
        throw ConfigError(where + "." + key + " must be a text");
    return object[key].get<std::string>();
}

// Takes a JSON integer or a text that is a number to its last character: "8080" passes, while
// "80a" fails because stoi used 2 of 3 characters. Exceptions from stoi are swallowed so that such
// texts reach the common error at the end.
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

// A rule may give "schedule", "windows" or both, in which case the windows are added together.
// Having neither is an error, so that a forgotten schedule is not taken for one that keeps the
// rule off; an explicit empty list says that.
schedule::WeeklySchedule parse_schedule(const nlohmann::json &binding, const std::string &where)
{
    schedule::WeeklySchedule s;
    s.name = binding.value("schedule_name", std::string());
    if (!binding.contains("schedule") && !binding.contains("windows"))
        throw ConfigError(where + " has no \"schedule\" or \"windows\" (a rule with \"windows\": "
                                  "[] is kept off all week)");
    try {
        if (binding.contains("schedule"))
            s.windows = schedule::ScheduleFilter::from_config(binding["schedule"]).windows();
        if (binding.contains("windows")) {
            if (!binding["windows"].is_array())
                throw ConfigError(where + ".windows must be a list");
            for (const auto &w : binding["windows"]) {
                if (!w.is_object() || !w.contains("day"))
                    throw ConfigError(where + ".windows: each window needs day, start and end");
                // Each list item is rewritten as an object with the day as its key, so that one
                // parser handles both notations. A missing start or end is passed on as null.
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
    // Checked once for the windows of both notations, after they have been merged.
    for (const auto &w : s.windows)
        if (!schedule::day_index(w.day_of_week) && !schedule::is_group(w.day_of_week))
            throw ConfigError(where + ": unknown day \"" + w.day_of_week + "\"");
    return s;
}

} // namespace

// Throws ConfigError at the first problem it finds, so a caller gets either a complete
// configuration or none. Optional members that are absent leave the defaults of RulesConfig and
// DeviceEntry in place.
RulesConfig parse_rules_config(const nlohmann::json &document)
{
    // Runs before the shape of the document is checked, so a password is reported even when the
    // rest is malformed.
    refuse_passwords(document, "the configuration");
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array())
        throw ConfigError("The configuration needs a \"devices\" list");
    RulesConfig config;
    if (const auto retry = int_member(document, "retry_seconds", "the configuration")) {
        if (*retry < 1)
            throw ConfigError("retry_seconds must be at least 1");
        config.retry_interval = seconds(*retry);
    }
    if (const auto retry = int_member(document, "login_retry_seconds", "the configuration")) {
        // A lower bound of its own, apart from retry_seconds: trying again after a refused login
        // can lock the account, while trying an unreachable device again cannot.
        if (seconds(*retry) < MIN_LOGIN_RETRY)
            throw ConfigError("login_retry_seconds must be at least " +
                              std::to_string(MIN_LOGIN_RETRY.count()) +
                              ": devices lock an account after a few refused logins");
        config.login_retry_interval = seconds(*retry);
    }
    config.state_file = string_member(document, "state_file", "the configuration", false);
    for (std::size_t i = 0; i < document["devices"].size(); ++i) {
        const auto &d = document["devices"][i];
        std::string where = "devices[" + std::to_string(i) + "]";
        if (!d.is_object())
            throw ConfigError(where + " must be an object");
        DeviceEntry entry;
        // The entry is kept as written because login_fingerprint hashes it to notice changes.
        entry.source = d;
        entry.name = string_member(d, "name", where, true);
        where = "device \"" + entry.name + "\"";
        // Names must be unique because the agent keeps its state per device name; two entries with
        // one name would share an adapter and its rules. The scan sees just the entries before
        // this one, which is enough to catch the second of a pair.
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
        // Both may be given: read_password tries the variable first and then the file.
        if (entry.password_env.empty() && entry.password_file.empty())
            throw ConfigError(where + " needs password_env or password_file");
        if (const auto zone = string_member(d, "timezone", where, false); !zone.empty()) {
            // Tested here so that a mistyped zone stops the start, and not the first pass of the
            // agent, where ensure_zone converts the same text again.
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
                // The zone belongs to the device and is copied into each of its schedules, so it
                // has to be parsed before the rules are.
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
    const auto text = detail::read_local_file(path, "The configuration file", detail::Privacy::Any);
    return parse_rules_config(detail::parse_local_json(*text, "The configuration file " + path));
}

// The variable comes first, then the file. A variable that is set but empty counts as not set;
// without a file to turn to, that is an error. A given environment function replaces getenv
// entirely. The messages name the variable or the file, not its content.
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
    auto content = *detail::read_local_file(device.password_file, where + ": the password file",
                                            detail::Privacy::Private, false, 65536);
    // Just the first line counts, so the newline that editors add does not become part of the
    // password. Without a line break, find_first_of returns npos and the whole text is kept.
    content = content.substr(0, content.find_first_of("\r\n"));
    if (content.empty())
        throw ConfigError(where + ": the password file " + device.password_file + " is empty");
    return content;
}

SysSeconds SystemAgentClock::now()
{
    // Rounded down, so the agent does not see a second before it has begun.
    return floor<seconds>(system_clock::now());
}

// Returns true when the deadline was reached and false when a stop was requested. A deadline
// already past returns at once.
bool SystemAgentClock::sleep_until(SysSeconds deadline, std::stop_token stop)
{
    std::unique_lock lock(mutex_);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting; just the
    // deadline or the stop token ends the wait.
    wake_.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
}

// Built from platform, address and port, not from the name, so a renamed entry finds its old
// record in the state file. Entries with the same three values share one record.
std::string device_state_key(const DeviceEntry &device)
{
    return device.config.device_platform + "://" + device.config.device.ip_address + ":" +
           std::to_string(adapter_port(device.config));
}

// Tells whether anything about a login may have changed since it was refused, without reading the
// password. It covers the whole configuration entry, rules included, and the identity, size and
// modification time of the password file. The value of the variable named by password_env is not
// part of it.
std::string login_fingerprint(const DeviceEntry &device)
{
    crypto::Sha256 hash;
    hash.update(device.source.dump());
    if (!device.password_file.empty()) {
        struct stat st
        {
        };
        // A file that cannot be examined adds nothing to the hash, so its later appearance changes
        // the fingerprint as well.
        if (::stat(device.password_file.c_str(), &st) == 0)
            hash.update("\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                        std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec));
    }
    return hash.hex_digest();
}

std::unique_ptr<DeviceAdapter> make_adapter(const DeviceEntry &device, const AgentStateFile *state)
{
    // Works on a copy, so the password is not stored in the device entry. It is read anew on each
    // call, which lets a changed password file take effect once a new adapter is made.
    DeviceConfig config = device.config;
    config.device.password = read_password(device);
    if (state)
        config.options.memory = state->memory(device_state_key(device));
    return get_adapter(config);
}

namespace {

std::string iso_utc(SysSeconds t)
{
    return axis::format_utc(axis::SysTime(t));
}

} // namespace

// Gives nullopt when the record has no refusal or its time cannot be parsed. Exceptions from the
// state file or from a member of the wrong type pass to the caller; login_refused catches them.
std::optional<LoginRefusal> recorded_refusal(const AgentStateFile &state, const DeviceEntry &device)
{
    const auto record = state.device(device_state_key(device));
    if (!record.contains("login_refused") || !record["login_refused"].is_object())
        return std::nullopt;
    const auto &r = record["login_refused"];
    const auto at = axis::parse_camera_time(r.value("at", ""));
    if (!at)
        return std::nullopt;
    return LoginRefusal{floor<seconds>(*at), r.value("message", ""), r.value("fingerprint", "")};
}

// Stores the refusal, or removes the stored one when given nullopt. Failure to write is logged and
// not thrown: a running agent still holds the refusal in memory, and what is lost is the memory
// across restarts.
void record_refusal(const AgentStateFile &state, const DeviceEntry &device,
                    const std::optional<LoginRefusal> &refusal)
{
    try {
        state.update_device(device_state_key(device), [&](nlohmann::json &record) {
            record["name"] = device.name;
            if (refusal)
                record["login_refused"] = {{"at", iso_utc(refusal->at)},
                                           {"message", refusal->message},
                                           {"fingerprint", refusal->fingerprint}};
            else
                record.erase("login_refused");
            // The name was set above, so a size of one means that nothing else is left; dropping
            // it leaves the record empty.
            if (record.size() == 1)
                record.erase("name");
        });
    } catch (const std::exception &e) {
        logger().warning("Device " + device.name + ": the state file " + state.path() +
                         " could not keep the refused login: " + e.what());
    }
}

// Returns the recorded refusal while it still forbids a login. It lapses when the fingerprint
// differs or, if a retry interval is configured, once that time has passed: refused at 10:00 with
// 3600 seconds, it stands until 10:59:59 and not at 11:00:00. Without an interval, just a new
// fingerprint ends it.
std::optional<LoginRefusal> standing_refusal(const AgentStateFile &state, const DeviceEntry &device,
                                             const RulesConfig &config, SysSeconds now)
{
    auto refusal = recorded_refusal(state, device);
    if (!refusal || refusal->fingerprint != login_fingerprint(device))
        return std::nullopt;
    if (config.login_retry_interval && now >= refusal->at + *config.login_retry_interval)
        return std::nullopt;
    return refusal;
}

std::string refusal_text(const LoginRefusal &refusal, const RulesConfig &config)
{
    // Starts in lower case because the agent puts "Device" and the name in front.
    std::string text = "not tried: it refused the user name and password at " +
                       iso_utc(refusal.at) + " (" + refusal.message +
                       "), and devices lock an account after a few refused logins. It is tried "
                       "again once its entry in the configuration or its password file changes";
    if (config.login_retry_interval)
        text += ", or from " + iso_utc(refusal.at + *config.login_retry_interval);
    return text + ", or when \"vtcore-rules test\" tries it";
}

// Looks through the whole list once per criterion, so an id beats a name wherever it stands. For
// "7" and the rules (id 3, name "7") and (id 7, name "Gate"), the second is chosen. The remembered
// name comes last and finds a rule again whose id has changed. Of several rules with the same
// name, the first listed is taken.
std::optional<std::string> resolve_rule(const std::vector<DiscoveredRule> &rules,
                                        const std::string &configured,
                                        const std::optional<std::string> &known_name)
{
    for (const auto &r : rules)
        if (r.external_id == configured)
            return r.external_id;
    for (const auto &r : rules)
        if (r.name == configured)
            return r.external_id;
    if (known_name)
        for (const auto &r : rules)
            if (r.name == *known_name)
                return r.external_id;
    return std::nullopt;
}

// Maps what the configuration says to the name the rule last had on the device. A state file that
// cannot be read is logged and gives no names, so resolving goes on with ids and names from the
// configuration alone.
std::map<std::string, std::string> known_rule_names(const AgentStateFile &state,
                                                    const DeviceEntry &device)
{
    std::map<std::string, std::string> names;
    try {
        const auto record = state.device(device_state_key(device));
        if (record.contains("names") && record["names"].is_object())
            for (const auto &[id, name] : record["names"].items())
                if (name.is_string())
                    names[id] = name.get<std::string>();
    } catch (const std::exception &e) {
        logger().warning("Device " + device.name + ": " + e.what());
    }
    return names;
}

// Keeps the current name of each rule that is configured by id, for resolve_rule to use should the
// id vanish later. A name changed on the device overwrites the old one as long as the id still
// matches.
void remember_rule_names(const AgentStateFile &state, const DeviceEntry &device,
                         const std::vector<DiscoveredRule> &rules,
                         const std::map<std::string, std::string> &resolved)
{
    try {
        state.update_device(device_state_key(device), [&](nlohmann::json &record) {
            for (const auto &[configured, id] : resolved) {
                const auto rule =
                    std::find_if(rules.begin(), rules.end(),
                                 [&id = id](const auto &r) { return r.external_id == id; });
                // A rule given by its name is found by it anyway.
                if (rule == rules.end() || rule->name == configured)
                    continue;
                record["name"] = device.name;
                record["names"][configured] = rule->name;
            }
        });
    } catch (const std::exception &e) {
        logger().warning("Device " + device.name + ": the state file " + state.path() +
                         " could not keep the names of its rules: " + e.what());
    }
}

RuleAgent::RuleAgent(RulesConfig config, AdapterMaker maker, AgentClock &clock,
                     std::optional<AgentStateFile> state)
    : config_(std::move(config))
    , maker_(std::move(maker))
    , clock_(clock)
    , state_(std::move(state))
{
}

// Gives the last state the device confirmed. It is nullopt for an unknown device, a rule not
// switched yet, and a rule whose last attempt failed, since tick forgets the state in that case.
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

// Settles the zone once and keeps it until the device state is reset. A zone from the
// configuration needs no contact with the device. False means that the device did not answer, and
// tick tries again after the retry interval.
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
    // The most exact answer is used first: a full zone, then a zone name, then the bare offset.
    if (time.zone)
        state.zone = time.zone;
    else if (time.device_timezone)
        state.zone = axis::CameraTimeZone::try_from_text(*time.device_timezone);
    // Also reached when the device's zone text is not understood. A fixed offset does not follow
    // daylight saving: 7200 stays two hours ahead of UTC all year.
    if (!state.zone)
        state.zone =
            axis::CameraTimeZone::fixed_offset(std::chrono::seconds(time.utc_offset_seconds));
    logger().info("Schedules of device " + entry.name + " are read in its zone " +
                  state.zone->name());
    return true;
}

// False means that the list could not be fetched. A list that lacks some configured rules still
// gives true, so that the rules which were found are switched; tick notices the others one by one.
bool RuleAgent::ensure_resolved(const DeviceEntry &entry, DeviceState &state)
{
    // While a rule is missing, the resolved map is smaller than the list of bindings, so each pass
    // fetches the list again. Once the sizes match, no further listing is done.
    if (state.listed && state.resolved.size() == entry.rules.size())
        return true;
    std::vector<DiscoveredRule> rules;
    try {
        rules = state.adapter->discover_rules();
    } catch (const std::exception &e) {
        logger().warning("Device " + entry.name + " did not list its rules: " + e.what());
        return false;
    }
    state.listed = true;
    const auto known =
        state_ ? known_rule_names(*state_, entry) : std::map<std::string, std::string>{};
    for (const auto &binding : entry.rules) {
        const auto name = known.find(binding.rule);
        const auto id = resolve_rule(
            rules, binding.rule,
            name == known.end() ? std::nullopt : std::optional<std::string>(name->second));
        if (id) {
            state.resolved[binding.rule] = *id;
            state.missing_noted.erase(binding.rule);
        } else {
            state.resolved.erase(binding.rule);
            // insert reports whether the rule is new to the set, so the warning appears once and
            // not on each retry. Finding the rule takes it out again, which allows a fresh warning
            // later.
            if (state.missing_noted.insert(binding.rule).second)
                logger().warning("Device " + entry.name + " lists no rule " + binding.rule +
                                 "; it is looked for again every " +
                                 std::to_string(config_.retry_interval.count()) + " s");
        }
    }
    if (state_)
        remember_rule_names(*state_, entry, rules, state.resolved);
    return true;
}

// True means that the device must not be contacted in this pass. It runs before the adapter is
// made, since using the adapter could send the refused login again.
bool RuleAgent::login_refused(const DeviceEntry &entry, DeviceState &state, SysSeconds now)
{
    if (!state.refusal_read && state_) {
        // Set before the file is read, so that an unreadable state file is tried and logged once,
        // not on each pass.
        state.refusal_read = true;
        try {
            state.refused = standing_refusal(*state_, entry, config_, now);
        } catch (const std::exception &e) {
            logger().warning("Device " + entry.name + ": " + e.what());
        }
        if (state.refused)
            logger().warning("Device " + entry.name + " " + refusal_text(*state.refused, config_));
    }
    if (!state.refused)
        return false;
    // Computed anew on each pass, so a rewritten password file is noticed while the agent runs.
    const bool changed = login_fingerprint(entry) != state.refused->fingerprint;
    const bool due =
        config_.login_retry_interval && now >= state.refused->at + *config_.login_retry_interval;
    if (!changed && !due)
        return true;
    logger().info("Device " + entry.name + " is tried again: " +
                  (changed ? "its configuration or password file changed"
                           : "the time to try a refused login again has come"));
    // Starts over with no adapter, zone, ids or applied states, so the rules are switched again
    // after the login. refusal_read has to be set afterwards, or the next pass would read the old
    // refusal back from the state file.
    state = DeviceState{};
    state.refusal_read = true;
    return false;
}

// May be called only while the adapter exists and reports a refused login, because both are
// dereferenced here.
void RuleAgent::note_refusal(const DeviceEntry &entry, DeviceState &state, SysSeconds now)
{
    state.refused = LoginRefusal{now, *state.adapter->refused_login(), login_fingerprint(entry)};
    state.refusal_read = true;
    // Dropped after its message has been copied. The next attempt makes a new adapter, which reads
    // the password again.
    state.adapter.reset();
    logger().error("Device " + entry.name + " " + refusal_text(*state.refused, config_));
    if (state_)
        record_refusal(*state_, entry, state.refused);
}

// Does one pass over the devices and returns when the next is due, the earliest time any device
// asked for. A device that fails does not hold up the others. all_in_state_ starts as true and is
// cleared by whatever leaves a rule unset.
SysSeconds RuleAgent::tick()
{
    // Read once, so that all schedules in a pass are judged at the same instant, however long the
    // devices take to answer.
    const SysSeconds now = clock_.now();
    all_in_state_ = true;
    std::optional<SysSeconds> next;
    const auto consider = [&](SysSeconds t) {
        if (!next || t < *next)
            next = t;
    };
    for (const auto &entry : config_.devices) {
        if (entry.rules.empty())
            continue;
        auto &state = devices_[entry.name];
        if (login_refused(entry, state, now)) {
            all_in_state_ = false;
            // Without a retry interval the device asks for no wake-up, and its password file is
            // looked at again on whichever pass comes next.
            if (config_.login_retry_interval)
                consider(state.refused->at + *config_.login_retry_interval);
            continue;
        }
        try {
            // The adapter is kept between passes and made again only after a refusal or a failed
            // attempt to make it.
            if (!state.adapter)
                state.adapter = maker_(entry);
        } catch (const std::exception &e) {
            logger().error("Device " + entry.name + " cannot be used: " + e.what());
            all_in_state_ = false;
            consider(now + config_.retry_interval);
            continue;
        }
        // Devices that hold schedules themselves are left alone and do not affect all_in_state_;
        // the note about it is logged once.
        if (state.adapter->supports_onboard_schedules()) {
            if (!state.keeps_own_schedules_noted)
                logger().info("Device " + entry.name +
                              " switches its rules itself; write its schedules with apply");
            state.keeps_own_schedules_noted = true;
            continue;
        }
        // After a refused login nothing more is sent to the device.
        const auto refused = [&] {
            if (!state.adapter->refused_login())
                return false;
            note_refusal(entry, state, now);
            all_in_state_ = false;
            if (config_.login_retry_interval)
                consider(now + *config_.login_retry_interval);
            return true;
        };
        // The zone comes first: if the device does not answer that, its rules are not asked for.
        const bool reached = ensure_zone(entry, state) && ensure_resolved(entry, state);
        // Tested before reached, because a refused login can also look like a failed contact and
        // would then be repeated after the shorter retry interval.
        if (refused())
            continue;
        if (!reached) {
            state.down = true;
            all_in_state_ = false;
            consider(now + config_.retry_interval);
            continue;
        }
        bool failed = false;
        for (const auto &binding : entry.rules) {
            const schedule::ScheduleFilter filter(binding.schedule.windows);
            const auto id = state.resolved.find(binding.rule);
            // A rule without an id counts as a failure, which brings the next pass, and with it a
            // new listing, after the retry interval.
            if (id == state.resolved.end()) {
                failed = true;
                continue;
            }
            const bool wanted = filter.is_active_at(now, *state.zone);
            const auto applied = state.applied.find(binding.rule);
            // Sends just what differs from the last confirmed state. After a start nothing is
            // confirmed, so each rule is sent once even if the device already has it right.
            if (applied == state.applied.end() || applied->second != wanted) {
                const auto result = wanted ? state.adapter->arm_rules({id->second})
                                           : state.adapter->disarm_rules({id->second});
                // A rule that is absent from the answer counts as failed, like one reported as
                // false.
                const auto it = result.find(id->second);
                const bool ok = it != result.end() && it->second;
                // Failed attempts are recorded too, with ok as false.
                changes_.push_back({now, entry.name, binding.rule, wanted, ok});
                if (ok) {
                    state.applied[binding.rule] = wanted;
                    logger().info(
                        std::string(wanted ? "Armed" : "Disarmed") + " rule " + binding.rule +
                        " on device " + entry.name +
                        (state.down ? " (catching up after the device was unreachable)" : ""));
                } else {
                    // After a failure the real state is unknown, so it is forgotten and the rule
                    // is sent again on the next pass, whichever way the schedule then points.
                    state.applied.erase(binding.rule);
                    failed = true;
                    // Leaves the remaining rules unsent; the refusal is logged and recorded after
                    // the loop.
                    if (state.adapter->refused_login())
                        break;
                    logger().warning(std::string("Could not ") + (wanted ? "arm" : "disarm") +
                                     " rule " + binding.rule + " on device " + entry.name +
                                     "; trying again in " +
                                     std::to_string(config_.retry_interval.count()) + " s");
                }
            }
            // Asked for even after a failed switch, so an edge that comes before the retry time
            // wakes the agent on time.
            if (const auto edge = filter.next_edge(now, *state.zone))
                consider(*edge);
        }
        if (refused())
            continue;
        // One failed rule marks the device as down, so later successes are logged as catching up
        // until a pass succeeds in full.
        state.down = failed;
        if (failed) {
            all_in_state_ = false;
            consider(now + config_.retry_interval);
        }
    }
    // With nothing due, look again in an hour (a zone's rules may change with a system update).
    return next.value_or(now + hours(1));
}

// Blocks until a stop is requested. A stop during a pass takes effect when that pass is finished,
// and one during the sleep ends it at once. Rules are left as they were last set; nothing is
// switched back here.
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
