#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http/axis_simulator.h"
#include "support/fake_http/hikvision_simulator.h"
#include "support/fake_http/nx_simulator.h"

// Event rules and schedules for the device simulators, answering as real devices do. Each one
// attaches to a simulator and serves its rule endpoints behind that simulator's authentication
// and fault switches (drop, stall, fail_status), so an outage of the device is an outage of its
// rules too.
namespace casemire::test::fake_http {

// Nx Witness: /ec2/getEventRules and /ec2/saveEventRule.
class NxRules
{
public:
    explicit NxRules(NxSimulator &simulator);

    void set_rules(nlohmann::json rules);
    nlohmann::json rules() const;
    nlohmann::json rule(const std::string &id) const;
    // Every rule object saved, in order.
    std::vector<nlohmann::json> saves() const;
    // Whether the server acts on the rule at `instant`, as it reads the rule's schedule: the bit
    // of the hour its own wall clock (IANA `zone`) shows. No schedule: always; disabled: never.
    bool active_at(const std::string &rule_id, std::chrono::sys_seconds instant,
                   const std::string &zone) const;

private:
    bool handle(Exchange &ex);

    mutable std::mutex mutex_;
    nlohmann::json rules_ = nlohmann::json::array();
    std::vector<nlohmann::json> saves_;
};

// Hikvision: event triggers and HTTP notification hosts. A trigger keeps exactly the
// notification list a client writes, and a host the address, as devices do, for as long as the
// simulator lives (across any number of clients and processes).
class HikvisionRules
{
public:
    struct Notification
    {
        std::string id;
        std::string method;
        std::string recurrence = "beginning";
        bool operator==(const Notification &) const = default;
    };
    struct Trigger
    {
        std::string id; // the device's own id, "VMD-1"
        std::string event_type;
        std::string description;
        std::string channel;
        std::vector<Notification> notifications;
    };
    struct Host
    {
        std::string id;
        std::string ip_address = "0.0.0.0";
        std::string url = "/";
        // Absent: the host has no enabled element (most firmware).
        std::optional<bool> enabled;
        std::string host_name = {};
    };

    explicit HikvisionRules(HikvisionSimulator &simulator);

    // Older firmware wrap the trigger list in <EventNotification>.
    std::atomic<bool> wrap_event_notification{false};
    // Refuse a host document that carries an enabled element the host did not have (400).
    std::atomic<bool> refuse_enabled_element{true};
    // Answer the trigger list with 404 (devices that only have notification hosts).
    std::atomic<bool> no_triggers{false};
    // Whether a host's enabled element stops its notifications (many firmware keep the element
    // but notify while the host has an address).
    std::atomic<bool> honours_enabled{true};

    void set_triggers(std::vector<Trigger> triggers);
    void set_hosts(std::vector<Host> hosts);
    std::vector<Trigger> triggers() const;
    std::optional<Trigger> trigger(const std::string &id) const;
    std::vector<Host> hosts() const;
    // Whether the device sends the host its notifications.
    bool notifies(const std::string &host_id) const;
    // Paths of every PUT, in order.
    std::vector<std::string> puts() const;
    // Paths of every GET that named an unknown trigger or host (answered 404).
    std::vector<std::string> misses() const;

private:
    bool handle(Exchange &ex);
    std::string trigger_xml(const Trigger &t) const;
    std::string host_xml(const Host &h) const;

    mutable std::mutex mutex_;
    std::vector<Trigger> triggers_;
    std::vector<Host> hosts_;
    std::vector<std::string> puts_;
    std::vector<std::string> misses_;
};

// Axis: action rules, the event service's scheduled events, and the other schedule interfaces as
// real cameras answer them (mostly absent).
class AxisRules
{
public:
    struct Rule
    {
        std::string id;
        std::string name;
        bool enabled = true;
        // Raw XML with the "act"/"wsnt" prefixes, as an AddActionRule carries them.
        std::string start_event;
        std::vector<std::string> conditions;
        std::string primary_action = "1";
    };
    struct ScheduledEvent
    {
        std::string id;
        std::string name;
        std::string ical;
    };

    explicit AxisRules(AxisSimulator &simulator);

    // The action service offers EnableActionRule/DisableActionRule/AddActionCondition (no camera
    // we know does: they answer ActionNotSupported).
    std::atomic<bool> state_calls{false};
    // Prefix of the action namespace in GetActionRules answers.
    std::string action_prefix = "aa";
    // The schedule interfaces other than scheduled events: absent unless switched on.
    std::atomic<bool> schedule1_service{false};
    std::atomic<bool> json_schedules{false};
    // Refuse the next AddActionRule (500 fault) this many times.
    std::atomic<int> refuse_adds{0};
    // Refuse only the n-th AddActionRule from now (0: none).
    std::atomic<int> refuse_nth_add{0};
    // The event service's scheduled events (cameras without them refuse every call).
    std::atomic<bool> scheduled_events_service{true};
    // AddScheduledEvent answers without an EventID.
    std::atomic<bool> omit_event_id{false};

    void set_rules(std::vector<Rule> rules);
    std::vector<Rule> rules() const;
    std::optional<Rule> rule_named(const std::string &name) const;
    void set_scheduled_events(std::vector<ScheduledEvent> events);
    std::vector<ScheduledEvent> scheduled_events() const;
    // Requests per interface: "schedule1", "json", "rest", "event1", "state", "condition".
    int requests(const std::string &interface) const;
    // Bodies of AddScheduledEvent requests.
    std::vector<std::string> scheduled_event_adds() const;
    // Whether the camera acts on the rule named `base_name` at `instant`: some enabled rule of
    // that name, or made from it ("{base} [VT ...]"), whose scheduled-event conditions hold. A
    // scheduled event holds from each occurrence's start to its end on the camera's wall clock
    // (IANA `zone`), local times read as RFC 5545 reads them: a repeated time is its first
    // occurrence, a skipped one takes the offset in force before the gap.
    bool acts_at(const std::string &base_name, std::chrono::sys_seconds instant,
                 const std::string &zone) const;

private:
    bool handle(Exchange &ex);
    void soap(Exchange &ex);
    std::string rules_answer() const;

    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    std::vector<ScheduledEvent> events_;
    std::map<std::string, int> requests_;
    std::vector<std::string> event_adds_;
    int next_rule_ = 100;
    int next_event_ = 1;
};

} // namespace casemire::test::fake_http
