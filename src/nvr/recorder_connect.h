#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "nvr/import_errors.h"
#include "nvr/nvr.h"

namespace casemire::nvr {

// The recorded range of each camera, by camera id, on the recorder's clock (either end absent
// when the recorder does not tell).
using ArchiveRanges =
    std::map<std::string, std::pair<std::optional<DeviceTime>, std::optional<DeviceTime>>>;

// What one attempt to connect to a recorder found: the connected adapter (which has read the
// recorder's clock), its cameras and each camera's recorded range; or, when it failed, no adapter
// and the problem in words.
struct RecorderConnection
{
    std::shared_ptr<NVRBase> adapter;
    std::vector<NVRCamera> cameras;
    ArchiveRanges archive;
    std::optional<ConnectionProblem> problem;
};

// Connects to the recorder at `connection`, lists its cameras and asks each for its recorded range
// (a camera that will not tell is left without one). Blocks for as long as the recorder takes,
// each request within the connection's time-out: run it off the interface thread. A stop asked
// for ends it after the request under way, with no adapter and no problem. Never throws.
RecorderConnection connect_recorder(const NVRConnection &connection, std::stop_token stop = {});

} // namespace casemire::nvr
