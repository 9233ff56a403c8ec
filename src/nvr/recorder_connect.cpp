#include "nvr/recorder_connect.h"

#include <exception>

#include "utils/logging.h"

namespace casemire::nvr {

namespace {

std::shared_ptr<spdlog::logger> logger()
{
    return logging::get_logger("nvr.recorder_connect");
}

} // namespace

RecorderConnection connect_recorder(const NVRConnection &connection, std::stop_token stop)
{
    install_device_logging();
    RecorderConnection found;
    const auto stopped = [&] {
        if (!stop.stop_requested())
            return false;
        if (found.adapter)
            found.adapter->disconnect();
        found = {};
        return true;
    };
    try {
        found.adapter = create_nvr(connection);
        // Connecting also reads the recorder's clock (its zone and offset).
        found.adapter->connect();
        if (stopped())
            return found;
        found.cameras = found.adapter->load_cameras();
        // Each camera's recorded range, for the list and to start the range at the recorder's
        // latest footage.
        for (const auto &camera : found.cameras) {
            if (stopped())
                return found;
            found.archive[camera.id] = found.adapter->get_archive_range(camera);
        }
    } catch (const std::exception &e) {
        found.problem = describe_connection_error(e, connection);
        logger()->error("NVR connection failed: {}", e.what());
        if (found.adapter)
            found.adapter->disconnect();
        found.adapter.reset();
        found.cameras.clear();
        found.archive.clear();
    }
    return found;
}

} // namespace casemire::nvr
