#include "vtcore/rules/device_adapter.h"

#include <stdexcept>

#include "vtcore/rules/axis_camera.h"
#include "vtcore/rules/hikvision.h"
#include "vtcore/rules/nx_witness.h"

namespace vtcore::rules {

DeviceAdapter::DeviceAdapter(std::string host, int port, std::string username, std::string password)
    : host_(std::move(host))
    , port_(port)
    , username_(std::move(username))
    , password_(std::move(password))
{
}

std::map<std::string, std::optional<OnboardSchedule>>
DeviceAdapter::get_rule_schedules(const std::vector<std::string> &)
{
    throw NotImplementedError(class_name() + " does not implement onboard schedule reading.");
}

RuleResults DeviceAdapter::apply_schedules(const RuleScheduleMap &)
{
    throw NotImplementedError(class_name() + " does not implement onboard schedule writing.");
}

namespace {

template<typename Adapter>
AdapterFactory factory()
{
    return [](const std::string &host, int port, const std::string &username,
              const std::string &password, const AdapterOptions &options) {
        return std::unique_ptr<DeviceAdapter>(
            std::make_unique<Adapter>(host, port, username, password, options));
    };
}

} // namespace

const std::map<std::string, AdapterFactory> &ADAPTER_REGISTRY()
{
    static const std::map<std::string, AdapterFactory> registry{
        {"nx_witness", factory<NxWitnessAdapter>()},
        {"axis", factory<AxisCameraAdapter>()},
        {"hikvision", factory<HikvisionAdapter>()},
    };
    return registry;
}

std::unique_ptr<DeviceAdapter> get_adapter(const DeviceConfig &config)
{
    const auto &registry = ADAPTER_REGISTRY();
    const auto it = registry.find(config.device_platform);
    if (it == registry.end())
        throw std::invalid_argument("No adapter registered for platform: " +
                                    config.device_platform);
    int port = config.device.http_port.value_or(0);
    if (port == 0)
        port = 443;
    if (config.device_platform == "hikvision" && config.isapi_port && *config.isapi_port != 0)
        port = *config.isapi_port;
    return it->second(config.device.ip_address, port, config.device.username,
                      config.device.password, config.options);
}

} // namespace vtcore::rules
