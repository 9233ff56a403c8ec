/*
 * Passes the device library's log records to the application logger of the same name, level for
 * level. The sink is installed once per process, however many workers ask for it.
 */
#include "nvr/nvr.h"

#include <mutex>

#include "utils/logging.h"
#include "vtcore/log.h"

namespace casemire::nvr {

void install_device_logging()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Debug is let through here, so the application's loggers decide what is kept.
        vtcore::log::set_level(vtcore::log::Level::Debug);
        vtcore::log::set_sink(
            [](vtcore::log::Level level, std::string_view name, std::string_view message) {
                auto logger = logging::get_logger(std::string(name));
                switch (level) {
                case vtcore::log::Level::Debug:
                    // Passed as an argument, so braces inside a message are not read as format
                    // fields.
                    logger->debug("{}", message);
                    break;
                case vtcore::log::Level::Info:
                    logger->info("{}", message);
                    break;
                case vtcore::log::Level::Warning:
                    logger->warn("{}", message);
                    break;
                case vtcore::log::Level::Error:
                    logger->error("{}", message);
                    break;
                }
            });
    });
}

} // namespace casemire::nvr
