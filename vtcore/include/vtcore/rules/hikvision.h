#pragma once

#include <map>
#include <mutex>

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
// A trigger is armed while its notification list holds at least one method. Disarming empties
// the list and keeps the removed methods in this adapter, so arming puts the same ones back; a
// trigger armed with nothing kept gets the "center" method (notify the surveillance centre).
class HikvisionAdapter : public DeviceAdapter
{
public:
    HikvisionAdapter(std::string host, int port, std::string username, std::string password,
                     const AdapterOptions &options = {});

    std::string class_name() const override { return "HikvisionAdapter"; }
    ConnectionTestResult test_connection() override;
    DeviceTimeInfo get_device_time() override;
    std::vector<DiscoveredRule> discover_rules() override;
    RuleResults arm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults disarm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults get_rule_status(const std::vector<std::string> &rule_ids) override;

    std::vector<DiscoveredRule> get_event_triggers();
    std::vector<DiscoveredRule> get_notification_hosts();

    const hikvision::HikvisionClient &client() const { return client_; }

private:
    bool set_rule_state(const std::string &rule_id, bool enable);
    bool set_trigger_state(const std::string &rule_id, bool enable);
    bool set_host_state(const std::string &host_id, bool enable);
    // The device's own id of a trigger rule; absent when no trigger has that rule id.
    std::optional<std::string> device_trigger_id(const std::string &rule_id);

    hikvision::HikvisionClient client_;
    // Notification entries removed on disarm, by device trigger id (XML text of each entry).
    std::map<std::string, std::vector<std::string>> kept_notifications_;
};

} // namespace vtcore::rules
