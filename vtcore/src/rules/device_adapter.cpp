/*
 * Holds what the device adapters share: the memory of a refused login, a rule memory kept in the
 * process, defaults for schedule calls an adapter does not support, and the table from platform
 * name to adapter. get_adapter looks up the platform, chooses the port and builds the adapter. An
 * adapter calls check_login before a request and note_refused_login after a failure; once a
 * refusal is noted, check_login throws instead of letting the same password be sent again.
 */
#include "vtcore/rules/device_adapter.h"

#include <stdexcept>

#include "vtcore/axis/client.h"
#include "vtcore/hikvision/client.h"
#include "vtcore/nx/client.h"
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

DeviceTimeInfo computer_utc_time()
{
    using namespace std::chrono;
    DeviceTimeInfo info;
    // The UTC count is relabelled as wall-clock time without conversion, which fits the zone name
    // set next.
    info.device_datetime = local_seconds(floor<seconds>(system_clock::now()).time_since_epoch());
    info.device_timezone = "UTC";
    info.zone = axis::CameraTimeZone();
    return info;
}

bool is_refused_login(const std::exception &error)
{
    // Each client has its own error type, so each is tried in turn. Only status 401 counts: a 403
    // or a timeout does not block later requests.
    if (dynamic_cast<const LoginRefusedError *>(&error))
        return true;
    if (const auto *e = dynamic_cast<const hikvision::HikvisionError *>(&error))
        return e->status() == 401;
    if (const auto *e = dynamic_cast<const nx::NxRequestError *>(&error))
        return e->status() == 401;
    if (const auto *e = dynamic_cast<const axis::AxisHttpError *>(&error))
        return e->status() == 401;
    return false;
}

bool DeviceAdapter::note_refused_login(const std::exception &error)
{
    if (!is_refused_login(error))
        return false;
    // The first message is kept. The error check_login throws comes back here through the
    // adapters' catch blocks, and storing it would wrap "Not sent: ..." around itself again and
    // again.
    if (!refused_login_)
        refused_login_ = error.what();
    return true;
}

void DeviceAdapter::check_login() const
{
    if (refused_login_)
        throw LoginRefusedError("Not sent: the device refused the user name and password (" +
                                *refused_login_ + ")");
}

std::optional<nlohmann::json> ProcessRuleMemory::recall(const std::string &rule_id)
{
    const auto it = values_.find(rule_id);
    // No value means nothing was remembered, which differs from a remembered JSON null.
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void ProcessRuleMemory::remember(const std::string &rule_id, const nlohmann::json &value)
{
    values_[rule_id] = value;
}

void ProcessRuleMemory::forget(const std::string &rule_id)
{
    values_.erase(rule_id);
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
    // An adapter fits the table only if its constructor takes these five arguments in this order.
    return [](const std::string &host, int port, const std::string &username,
              const std::string &password, const AdapterOptions &options) {
        return std::unique_ptr<DeviceAdapter>(
            std::make_unique<Adapter>(host, port, username, password, options));
    };
}

} // namespace

const std::map<std::string, AdapterFactory> &ADAPTER_REGISTRY()
{
    // Built on the first call, so it does not depend on the order in which static objects of other
    // files are set up.
    static const std::map<std::string, AdapterFactory> registry{
        {"nx_witness", factory<NxWitnessAdapter>()},
        {"axis", factory<AxisCameraAdapter>()},
        {"hikvision", factory<HikvisionAdapter>()},
    };
    return registry;
}

int adapter_port(const DeviceConfig &config)
{
    // A port of 0 counts as not set. For hikvision with isapi_port 8080 and http_port 80 the
    // result is 8080; with isapi_port 0 it is 80; with neither set it is 443. Other platforms
    // ignore isapi_port.
    if (config.device_platform == "hikvision" && config.isapi_port && *config.isapi_port != 0)
        return *config.isapi_port;
    const int port = config.device.http_port.value_or(0);
    return port == 0 ? 443 : port;
}

std::unique_ptr<DeviceAdapter> get_adapter(const DeviceConfig &config)
{
    const auto &registry = ADAPTER_REGISTRY();
    const auto it = registry.find(config.device_platform);
    if (it == registry.end())
        throw std::invalid_argument("No adapter registered for platform: " +
                                    config.device_platform);
    return it->second(config.device.ip_address, adapter_port(config), config.device.username,
                      config.device.password, config.options);
}

} // namespace vtcore::rules
