#pragma once

#include <memory>

#include "vtcore/hikvision/client.h"
#include "vtcore/rules/device_adapter.h"

namespace vtcore::rules {

// Hikvision event triggers and HTTP notification hosts over ISAPI ("https" on port 443, else
// "http"). The device keeps no schedule per rule, so the caller arms and disarms at the
// schedule's edges.
//
// Rule ids: "trigger-ch{channel}-{event type}-{device trigger id}" (or without the channel part)
// and "host-{host id}". The composite trigger id is ours; requests address a trigger by the id
// the device gave it, found again by listing the triggers.
//
// A trigger is armed while its notification list holds at least one method. Disarming keeps the
// removed entries in the adapter's memory (the agent's state file, so a later process can arm
// it) before it empties the list; arming puts exactly those back. A disarmed trigger whose
// entries are not known is not armed (arming it with less would silently drop, say, recording).
//
// A notification host is armed while it has an address (and no enabled flag saying false).
// Devices ignore an enabled flag on hosts, so disarming keeps the host's document and empties its
// address; arming writes the kept document back. Every change is read back from the device.
class HikvisionAdapter : public DeviceAdapter
{
public:
    HikvisionAdapter(const std::string &host, int port, const std::string &username,
                     const std::string &password, const AdapterOptions &options = {});

    std::string class_name() const override { return "HikvisionAdapter"; }
    ConnectionTestResult test_connection() override;
    DeviceTimeInfo get_device_time() override;
    std::vector<DiscoveredRule> discover_rules() override;
    RuleResults arm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults disarm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults get_rule_status(const std::vector<std::string> &rule_ids) override;

    // Throws when the trigger list cannot be read.
    std::vector<DiscoveredRule> get_event_triggers();
    // A failure is logged and gives no rules.
    std::vector<DiscoveredRule> get_notification_hosts();

    const hikvision::HikvisionClient &client() const { return client_; }

private:
    bool set_rule_state(const std::string &rule_id, bool enable);
    bool set_trigger_state(const std::string &rule_id, bool enable);
    bool set_host_state(const std::string &rule_id, const std::string &host_id, bool enable);
    // The device's own id of a trigger rule; absent when no trigger has that rule id.
    std::optional<std::string> device_trigger_id(const std::string &rule_id);
    xml::Element read_trigger(const std::string &device_id);
    // Throws when the host list cannot be read.
    std::vector<DiscoveredRule> host_rules();

    hikvision::HikvisionClient client_;
    std::shared_ptr<RuleMemory> memory_;
};

} // namespace vtcore::rules
