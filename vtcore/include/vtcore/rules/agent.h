#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "vtcore/axis/timezone.h"
#include "vtcore/rules/agent_state.h"
#include "vtcore/rules/device_adapter.h"
#include "vtcore/schedule/evaluate.h"

// What vtcore-rules works from: a device list with the schedule of each managed rule, read from a
// JSON file, and the agent that arms and disarms rules at their schedules' edges on devices that
// cannot hold a schedule themselves.
namespace vtcore::rules {

using SysSeconds = std::chrono::sys_seconds;

// A configuration that cannot be used; the message says what and where, never a password.
class ConfigError : public vtcore::Error
{
public:
    using Error::Error;
};

struct RuleBinding
{
    // The rule's id, or its name (Axis ids change whenever a rule is rebuilt).
    std::string rule;
    schedule::WeeklySchedule schedule;
};

// The least time before a device that refused the login is tried again on its own.
inline constexpr std::chrono::seconds MIN_LOGIN_RETRY{600};

struct DeviceEntry
{
    std::string name;
    // Platform, address, ports, user name and options; the password is filled in by
    // read_password just before use and never comes from the file.
    DeviceConfig config;
    std::string password_env;
    std::string password_file;
    // The zone the schedules are read in; absent: the zone the device reports.
    std::optional<std::string> timezone;
    std::vector<RuleBinding> rules;
    // The entry as written in the configuration (it holds no password).
    nlohmann::json source = nlohmann::json::object();
};

struct RulesConfig
{
    std::vector<DeviceEntry> devices;
    // How soon a device that failed is tried again.
    std::chrono::seconds retry_interval{60};
    // How soon a device that refused the login is tried again; absent: not until its entry or
    // its password file changes (or `vtcore-rules test` tries it).
    std::optional<std::chrono::seconds> login_retry_interval;
    // The state file; empty: AgentStateFile::default_path().
    std::string state_file;
};

// Reads the JSON device list. Throws ConfigError for an unreadable file, a malformed entry, an
// unknown platform, a schedule that does not parse, or a "password" member anywhere.
RulesConfig load_rules_config(const std::string &path);
RulesConfig parse_rules_config(const nlohmann::json &document);

// The device's password: the environment variable named by password_env, else the file named by
// password_file (its first line), which must be a regular file of this user that no one else can
// read or write. Throws ConfigError otherwise.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string &name)>;
std::string read_password(const DeviceEntry &device, const EnvironmentLookup &environment = {});

// The agent's clock, injectable so the agent can run on a simulated one.
class AgentClock
{
public:
    virtual ~AgentClock() = default;
    virtual SysSeconds now() = 0;
    // Waits until `deadline`; false when `stop` was requested first.
    virtual bool sleep_until(SysSeconds deadline, std::stop_token stop) = 0;
};

class SystemAgentClock : public AgentClock
{
public:
    SysSeconds now() override;
    bool sleep_until(SysSeconds deadline, std::stop_token stop) override;

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

using AdapterMaker = std::function<std::unique_ptr<DeviceAdapter>(const DeviceEntry &device)>;

// The key of a device's record in the state file: "hikvision://192.0.2.5:80".
std::string device_state_key(const DeviceEntry &device);
// Changes whenever the device's entry or its password file changes (a digest, no password).
std::string login_fingerprint(const DeviceEntry &device);

// Builds the adapter of an entry with get_adapter and the password from read_password; with a
// state file, the adapter keeps what it must not lose in the device's record.
std::unique_ptr<DeviceAdapter> make_adapter(const DeviceEntry &device,
                                            const AgentStateFile *state = nullptr);

// A login a device refused, as the state file keeps it.
struct LoginRefusal
{
    SysSeconds at;
    std::string message;
    std::string fingerprint;
};
std::optional<LoginRefusal> recorded_refusal(const AgentStateFile &state,
                                             const DeviceEntry &device);
// Records or (with absent) clears the refusal; a file that cannot be written is logged.
void record_refusal(const AgentStateFile &state, const DeviceEntry &device,
                    const std::optional<LoginRefusal> &refusal);
// A recorded refusal that still holds: the entry and password file are unchanged and the
// configured retry time (if any) has not come. Absent when the device may be tried.
std::optional<LoginRefusal> standing_refusal(const AgentStateFile &state, const DeviceEntry &device,
                                             const RulesConfig &config, SysSeconds now);
// "not tried: it refused the login at ... (...); ..." for messages.
std::string refusal_text(const LoginRefusal &refusal, const RulesConfig &config);

// The device's id of a configured rule: the rule with that id, else the one with that name,
// else the rule with the name the configured id had when it was last seen (Axis rules get a new
// id whenever they are rebuilt). Absent when none matches.
std::optional<std::string> resolve_rule(const std::vector<DiscoveredRule> &rules,
                                        const std::string &configured,
                                        const std::optional<std::string> &known_name = {});
// The names configured ids had when last seen, from the device's record ("names").
std::map<std::string, std::string> known_rule_names(const AgentStateFile &state,
                                                    const DeviceEntry &device);
// Keeps, for each configured rule given by id, the name of the rule it resolved to. Logged when
// the file cannot be written.
void remember_rule_names(const AgentStateFile &state, const DeviceEntry &device,
                         const std::vector<DiscoveredRule> &rules,
                         const std::map<std::string, std::string> &resolved);

// Evaluates each managed rule's schedule on the device's wall clock and arms or disarms the rule
// when its wanted state differs from the one last applied. A device that fails is tried again
// after the retry interval; when it answers again, the rules are brought to the state of that
// moment. Only devices without onboard schedules are driven; the others hold their schedules
// themselves (see `apply`).
class RuleAgent
{
public:
    struct Change
    {
        SysSeconds at;
        std::string device;
        std::string rule;
        bool armed = false;
        bool applied = false;
    };

    // Without a state file, nothing outlives the agent (refused logins, rule names).
    RuleAgent(RulesConfig config, AdapterMaker maker, AgentClock &clock,
              std::optional<AgentStateFile> state = std::nullopt);

    // One pass at the clock's now; returns when the next pass is due.
    SysSeconds tick();
    // After a pass: every managed rule of every device the agent drives is in the state its
    // schedule wants. False when a device was down, refused the login, lacks a rule, or a change
    // failed (the reasons are logged).
    bool all_in_state() const { return all_in_state_; }
    // Passes until `stop` is requested.
    void run(std::stop_token stop);

    // Every arm or disarm tried, in order.
    const std::vector<Change> &changes() const { return changes_; }
    // The state last applied to a rule; absent while unknown.
    std::optional<bool> applied_state(const std::string &device, const std::string &rule) const;

private:
    struct DeviceState
    {
        std::unique_ptr<DeviceAdapter> adapter;
        std::optional<axis::CameraTimeZone> zone;
        std::map<std::string, bool> applied;
        // Configured rule (id or name) to the device's id, for the rules the device listed.
        std::map<std::string, std::string> resolved;
        bool listed = false;
        bool down = false;
        bool keeps_own_schedules_noted = false;
        std::optional<LoginRefusal> refused;
        bool refusal_read = false;
        // Configured rules whose absence from the device was logged.
        std::set<std::string> missing_noted;
    };

    // False when the device could not be reached.
    bool ensure_zone(const DeviceEntry &entry, DeviceState &state);
    // False when the device could not be reached; rules it does not list stay unresolved.
    bool ensure_resolved(const DeviceEntry &entry, DeviceState &state);
    // True (and the device left alone) while a refused login stands.
    bool login_refused(const DeviceEntry &entry, DeviceState &state, SysSeconds now);
    void note_refusal(const DeviceEntry &entry, DeviceState &state, SysSeconds now);

    RulesConfig config_;
    AdapterMaker maker_;
    AgentClock &clock_;
    std::optional<AgentStateFile> state_;
    std::map<std::string, DeviceState> devices_;
    std::vector<Change> changes_;
    bool all_in_state_ = true;
};

} // namespace vtcore::rules
