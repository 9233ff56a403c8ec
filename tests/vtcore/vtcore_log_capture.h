/*
 * Lets a test read back what the library logged: the constructor points the sink at a
 * mutex-guarded vector, and the accessors copy or search it.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vtcore/log.h"

// Collects every line of the device library's loggers (DEBUG and up) while alive.
class VtcoreLogCapture
{
public:
    VtcoreLogCapture()
    {
        vtcore::log::set_level(vtcore::log::Level::Debug);
        // The sink captures this, so it must be cleared before the object's memory goes away.
        vtcore::log::set_sink(
            [this](vtcore::log::Level level, std::string_view logger, std::string_view message) {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::string(logger) + " - " + vtcore::log::level_word(level) +
                                 " - " + std::string(message));
            });
    }
    ~VtcoreLogCapture()
    {
        // The level returns to Info, whatever it was before construction.
        vtcore::log::set_sink({});
        vtcore::log::set_level(vtcore::log::Level::Info);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string &needle) const
    {
        // Searches a copy; holding the non-recursive mutex here would deadlock inside lines().
        for (const auto &l : lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
