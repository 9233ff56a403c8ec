#pragma once

#include "vtcore/nx/client.h"
#include "vtcore/rules/device_adapter.h"

namespace vtcore::rules {

// Nx Witness event rules over "https://{host}:{port}". Rules carry their own weekly schedule (the
// hour bitmask), so schedules are written to the server and the rule is left enabled. The client
// signs in with a session where the server refuses Digest.
class NxWitnessAdapter : public DeviceAdapter
{
public:
    NxWitnessAdapter(const std::string &host, int port, const std::string &username,
                     const std::string &password, const AdapterOptions &options = {});

    std::string class_name() const override { return "NxWitnessAdapter"; }
    bool supports_onboard_schedules() const override { return true; }
    ConnectionTestResult test_connection() override;
    DeviceTimeInfo get_device_time() override;
    std::vector<DiscoveredRule> discover_rules() override;
    RuleResults arm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults disarm_rules(const std::vector<std::string> &rule_ids) override;
    RuleResults get_rule_status(const std::vector<std::string> &rule_ids) override;
    std::map<std::string, std::optional<OnboardSchedule>>
    get_rule_schedules(const std::vector<std::string> &rule_ids) override;
    RuleResults apply_schedules(const RuleScheduleMap &rule_schedule_map) override;
    // Windows that do not start and end on whole hours (the server keeps hours).
    std::vector<std::string>
    schedule_notes(const std::vector<ScheduleWindow> &windows) const override;

    const nx::NxClient &client() const { return client_; }

private:
    // The server's rules; a refused login is noted before the error goes on.
    nlohmann::json rules();
    RuleResults set_disabled(const std::vector<std::string> &rule_ids, bool disabled);

    nx::NxClient client_;
};

} // namespace vtcore::rules
