#pragma once

#include <map>
#include <memory>
#include <string>

#include "vtcore/adapters/base.h"

namespace vtcore::adapters {

using NVRFactory = std::unique_ptr<NVRBase> (*)(const NVRConnection &connection);

// Recorder kinds by their value ("nx_witness", ...) to the adapter that serves them.
const std::map<std::string, NVRFactory> &nvr_registry();

// A new, disconnected adapter for the connection's kind; no network traffic. Throws
// std::invalid_argument "Unsupported NVR type: {value}" for a kind without an adapter.
std::unique_ptr<NVRBase> create_nvr(const NVRConnection &connection);

} // namespace vtcore::adapters
