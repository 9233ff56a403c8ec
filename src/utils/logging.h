#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace casemire::logging {

// One named logger per module, all writing to standard error through one shared sink in the
// format "2025-03-01 14:05:09,123 - name - LEVEL - message" at INFO and above.
// Safe to call from any thread; the same name always gives the same logger.
std::shared_ptr<spdlog::logger> get_logger(const std::string &name);

// Changes the level of every logger, present and future (tests lower it to see DEBUG lines).
void set_level(spdlog::level::level_enum level);

// Sends every logger's lines to an extra sink as well (tests capture log lines with it). Safe while
// other threads log.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink> &sink);

// The level word the log format uses: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char *level_word(spdlog::level::level_enum level);

// The pattern every sink uses, exposed for sinks added by tests.
std::unique_ptr<spdlog::formatter> make_formatter();

} // namespace casemire::logging
