#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vtcore/axis/timezone.h"
#include "vtcore/error.h"
#include "vtcore/schedule/models.h"

// The device rule contract: every device family (Nx Witness servers, Hikvision devices, Axis
// cameras) behind one interface that tests the connection, reads the device clock, lists event
// rules, arms and disarms them, and reads and writes schedules stored on the device.
namespace vtcore::rules {

using schedule::ScheduleWindow;

struct DiscoveredRule
{
    // The identifier every later call takes.
    std::string external_id;
    std::string name;
    bool is_enabled = false;
    // Details of the adapter (trigger ids, event types, raw XML, ...).
    nlohmann::json metadata = nlohmann::json::object();
};

struct ConnectionTestResult
{
    bool success = false;
    std::string message;
    std::optional<std::string> server_version;
};

struct DeviceTimeInfo
{
    // The device's wall clock.
    std::chrono::local_seconds device_datetime{};
    // The zone text as the device reports it.
    std::optional<std::string> device_timezone;
    // East of UTC.
    int utc_offset_seconds = 0;
    // The zone read from the text as the device family writes it (daylight saving included);
    // absent when the text could not be read.
    std::optional<axis::CameraTimeZone> zone;
};

// This computer's clock in UTC, which get_device_time gives when the device's cannot be read.
DeviceTimeInfo computer_utc_time();

struct OnboardSchedule
{
    std::string schedule_id;
    std::string name;
    std::vector<ScheduleWindow> windows;
    nlohmann::json metadata = nlohmann::json::object();
};

// What an adapter must keep about its device's rules between calls and across processes (what a
// disarm removed, so that arming puts exactly that back). Keys are the adapter's rule ids.
class RuleMemory
{
public:
    virtual ~RuleMemory() = default;
    virtual std::optional<nlohmann::json> recall(const std::string &rule_id) = 0;
    // Throws vtcore::Error when the value cannot be kept; the caller then leaves the device as
    // it is.
    virtual void remember(const std::string &rule_id, const nlohmann::json &value) = 0;
    virtual void forget(const std::string &rule_id) = 0;
};

// Memory that lasts as long as the object (for callers that keep no state file).
class ProcessRuleMemory : public RuleMemory
{
public:
    std::optional<nlohmann::json> recall(const std::string &rule_id) override;
    void remember(const std::string &rule_id, const nlohmann::json &value) override;
    void forget(const std::string &rule_id) override;

private:
    std::map<std::string, nlohmann::json> values_;
};

// Named options a concrete adapter understands; absent keeps the adapter's default.
struct AdapterOptions
{
    std::optional<bool> verify_ssl;
    // Axis only: "http" or "https".
    std::optional<std::string> protocol;
    // Where the adapter keeps what it must not lose (absent: for the adapter's own life).
    std::shared_ptr<RuleMemory> memory;
};

// An operation the adapter's device family does not have.
class NotImplementedError : public vtcore::Error
{
public:
    using Error::Error;
};

// A call not made because the device refused this adapter's user name and password before.
class LoginRefusedError : public vtcore::Error
{
public:
    using Error::Error;
};

// True when `error` is a device's refusal of the user name and password (HTTP 401 from any
// device client, or a LoginRefusedError).
bool is_refused_login(const std::exception &error);

using RuleResults = std::map<std::string, bool>;
using RuleScheduleMap = std::map<std::string, std::vector<ScheduleWindow>>;

// One device. Not shared between threads; it keeps nothing between calls besides its client
// (and, where a device family needs it, what the device showed it does not offer).
class DeviceAdapter
{
public:
    DeviceAdapter(std::string host, int port, std::string username, std::string password);
    virtual ~DeviceAdapter() = default;
    DeviceAdapter(const DeviceAdapter &) = delete;
    DeviceAdapter &operator=(const DeviceAdapter &) = delete;

    // "NxWitnessAdapter", "HikvisionAdapter", "AxisCameraAdapter".
    virtual std::string class_name() const = 0;
    // True: the device switches rules itself from a schedule written to it (apply_schedules).
    // False: the caller evaluates schedules and arms and disarms rules at their edges.
    virtual bool supports_onboard_schedules() const { return false; }

    // Never throws: a failure is a false result with the error's message.
    virtual ConnectionTestResult test_connection() = 0;
    // Never throws: a failure gives this computer's UTC time, "UTC" and 0.
    virtual DeviceTimeInfo get_device_time() = 0;
    virtual std::vector<DiscoveredRule> discover_rules() = 0;
    // Per rule: true when the device took the change. One rule's failure does not stop the rest.
    virtual RuleResults arm_rules(const std::vector<std::string> &rule_ids) = 0;
    virtual RuleResults disarm_rules(const std::vector<std::string> &rule_ids) = 0;
    // Enabled state per known rule; unknown ids are left out (Nx, Axis) or false (Hikvision).
    virtual RuleResults get_rule_status(const std::vector<std::string> &rule_ids) = 0;
    // Throws NotImplementedError "{class} does not implement onboard schedule reading.".
    virtual std::map<std::string, std::optional<OnboardSchedule>>
    get_rule_schedules(const std::vector<std::string> &rule_ids);
    // Throws NotImplementedError "{class} does not implement onboard schedule writing.".
    virtual RuleResults apply_schedules(const RuleScheduleMap &rule_schedule_map);
    // What apply_schedules writes instead, one text per window the device cannot hold as it is
    // (empty when it holds them all).
    virtual std::vector<std::string> schedule_notes(const std::vector<ScheduleWindow> &) const
    {
        return {};
    }

    const std::string &host() const { return host_; }
    int port() const { return port_; }
    const std::string &username() const { return username_; }

    // The device's message, once it refused the user name and password. Every later call then
    // fails at once without a request (devices lock an account after a few refused logins), so
    // a new adapter (with a new password) is needed.
    const std::optional<std::string> &refused_login() const { return refused_login_; }

protected:
    const std::string &password() const { return password_; }
    // Notes the refusal when `error` is one; true then.
    bool note_refused_login(const std::exception &error);
    // Throws LoginRefusedError after a refusal.
    void check_login() const;

private:
    std::string host_;
    int port_;
    std::string username_;
    std::string password_;
    std::optional<std::string> refused_login_;
};

// What get_adapter needs of a device entry.
struct DeviceConfig
{
    // "nx_witness", "hikvision", "axis".
    std::string device_platform;
    // Hikvision: replaces the HTTP port when set.
    std::optional<int> isapi_port;
    struct Device
    {
        std::string ip_address;
        // Absent or 0: 443.
        std::optional<int> http_port;
        std::string username;
        std::string password;
    } device;
    AdapterOptions options;
};

using AdapterFactory = std::function<std::unique_ptr<DeviceAdapter>(
    const std::string &host, int port, const std::string &username, const std::string &password,
    const AdapterOptions &options)>;

// "nx_witness" -> NxWitnessAdapter, "axis" -> AxisCameraAdapter, "hikvision" -> HikvisionAdapter.
const std::map<std::string, AdapterFactory> &ADAPTER_REGISTRY();

// The port get_adapter connects to: http_port, or 443 when that is absent or 0; for "hikvision"
// a non-zero isapi_port instead.
int adapter_port(const DeviceConfig &config);

// Builds the adapter for the configuration's platform; no network traffic. Throws
// std::invalid_argument "No adapter registered for platform: {platform}".
std::unique_ptr<DeviceAdapter> get_adapter(const DeviceConfig &config);

} // namespace vtcore::rules
