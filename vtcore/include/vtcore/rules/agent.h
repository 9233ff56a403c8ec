#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vtcore/axis/timezone.h"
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
};

struct RulesConfig
{
    std::vector<DeviceEntry> devices;
    // How soon a device that failed is tried again.
    std::chrono::seconds retry_interval{60};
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

// Builds the adapter of an entry with get_adapter and the password from read_password.
std::unique_ptr<DeviceAdapter> make_adapter(const DeviceEntry &device);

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

    RuleAgent(RulesConfig config, AdapterMaker maker, AgentClock &clock);

    // One pass at the clock's now; returns when the next pass is due.
    SysSeconds tick();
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
        // Configured rule (id or name) to the device's id, once the device has listed its rules.
        std::optional<std::map<std::string, std::string>> resolved;
        bool down = false;
        bool keeps_own_schedules_noted = false;
    };

    // False when the device could not be reached.
    bool ensure_zone(const DeviceEntry &entry, DeviceState &state);
    bool ensure_resolved(const DeviceEntry &entry, DeviceState &state);

    RulesConfig config_;
    AdapterMaker maker_;
    AgentClock &clock_;
    std::map<std::string, DeviceState> devices_;
    std::vector<Change> changes_;
};

// A zone for a fixed offset east of UTC, as a POSIX rule ("<+0530>-5:30").
axis::CameraTimeZone fixed_offset_zone(int utc_offset_seconds);

} // namespace vtcore::rules
