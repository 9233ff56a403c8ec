#pragma once

#include "vtcore/axis/client.h"
#include "vtcore/axis/provisioner.h"
#include "vtcore/rules/device_adapter.h"

namespace vtcore::rules {

// Axis action rules over VAPIX ("http" unless the protocol option says otherwise, whatever the
// port). Schedules live on the camera: a managed rule stays on the camera disarmed as a template,
// and one generated rule per window ("Motion [VT Monday]", "Motion [VT Monday 2]") follows a
// schedule holding that window ("veltrane-monday-2200-0600", Monday 22:00 to Tuesday 06:00).
// An apply that cannot write every rule leaves the camera as it was. Rule ids change whenever
// the camera's rules are rebuilt, so callers that keep ids discover the rules again afterwards.
class AxisCameraAdapter : public DeviceAdapter
{
public:
    AxisCameraAdapter(const std::string &host, int port, const std::string &username,
                      const std::string &password, const AdapterOptions &options = {});

    std::string class_name() const override { return "AxisCameraAdapter"; }
    bool supports_onboard_schedules() const override { return true; }
    ConnectionTestResult test_connection() override;
    DeviceTimeInfo get_device_time() override;
    std::vector<DiscoveredRule> discover_rules() override;
    // EnableActionRule/DisableActionRule where the camera has them, else the rule is rebuilt
    // with the new state (keeping its conditions) and gets a new id, logged.
    RuleResults arm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults disarm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults get_rule_status(const std::vector<std::string> &rule_ids) override;
    std::map<std::string, std::optional<OnboardSchedule>>
    get_rule_schedules(const std::vector<std::string> &rule_ids) override;
    RuleResults apply_schedules(const RuleScheduleMap &rule_schedule_map) override;

    const axis::AxisClient &client() const { return client_; }

    // Seconds east of UTC of a zone text: the zone itself where it can be read (IANA names with
    // their daylight saving at `at`, POSIX rules with angle-bracket names), else the first run of
    // capitals and its signed hours in POSIX sense ("CST6CDT" -> -21600), else 0.
    static int zone_offset_seconds(const std::string &zone, std::chrono::sys_seconds at);

private:
    RuleResults set_state(const std::vector<std::string> &rule_ids, bool enabled);
    bool apply_one(const axis::AxisRuleInfo &base, const std::vector<ScheduleWindow> &windows);

    axis::AxisClient client_;
};

} // namespace vtcore::rules
