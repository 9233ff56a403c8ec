/*
 * Maps the text value of an NVR type to a function that builds the matching adapter, so that
 * create_nvr can turn connection settings into an NVRBase object, or throw when the type has no
 * entry.
 */
#include "vtcore/adapters/registry.h"

#include <stdexcept>

#include "vtcore/adapters/axis_nvr.h"
#include "vtcore/adapters/hikvision_nvr.h"
#include "vtcore/adapters/nx_nvr.h"

namespace vtcore::adapters {
namespace {

// Gives the adapters' constructors one common function signature, so a plain function pointer can
// be stored in the map.
template<typename Adapter>
std::unique_ptr<NVRBase> make(const NVRConnection &connection)
{
    return std::make_unique<Adapter>(connection);
}

} // namespace

// Built on the first call and shared afterwards.
const std::map<std::string, NVRFactory> &nvr_registry()
{
    // The Hikvision and Axis adapters join here as they are built.
    static const std::map<std::string, NVRFactory> registry{
        {std::string(nvr_type_value(NVRType::NX_WITNESS)), &make<NxWitnessNVR>},
        {std::string(nvr_type_value(NVRType::AXIS_CAMERA)), &make<AxisCameraNVR>},
        {std::string(nvr_type_value(NVRType::HIKVISION)), &make<HikvisionNVR>},
    };
    return registry;
}

std::unique_ptr<NVRBase> create_nvr(const NVRConnection &connection)
{
    const std::string value(nvr_type_value(connection.nvr_type));
    const auto &registry = nvr_registry();
    const auto it = registry.find(value);
    if (it == registry.end())
        throw std::invalid_argument("Unsupported NVR type: " + value);
    return it->second(connection);
}

} // namespace vtcore::adapters
