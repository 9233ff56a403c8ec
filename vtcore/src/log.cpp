/*
 * Filters log messages by level and passes them to a replaceable sink, or to stderr while none is
 * set. The level is atomic and is read without a lock; the sink is shared between threads and its
 * pointer is guarded by a mutex.
 */
#include "vtcore/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace vtcore::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;
std::atomic<int> min_level{static_cast<int>(Level::Info)};

void write_stderr(Level level, std::string_view logger, std::string_view message)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // The remainder of the milliseconds since the epoch supplies the three digits that strftime
    // cannot print.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s,%03d - %.*s - %s - %.*s\n", stamp, static_cast<int>(ms),
                 static_cast<int>(logger.size()), logger.data(), level_word(level),
                 static_cast<int>(message.size()), message.data());
}

} // namespace

const char *level_word(Level level)
{
    switch (level) {
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    }
    // Reached only by a value outside the enumeration.
    return "INFO";
}

void set_sink(Sink sink)
{
    // Stays null for an empty sink, which brings back the stderr output.
    std::shared_ptr<const Sink> next;
    if (sink)
        next = std::make_shared<const Sink>(std::move(sink));
    std::lock_guard lock(sink_mutex);
    current_sink = std::move(next);
}

void set_level(Level level)
{
    min_level = static_cast<int>(level);
}

bool enabled(Level level)
{
    return static_cast<int>(level) >= min_level.load();
}

void Logger::write(Level level, std::string_view message) const
{
    if (!enabled(level))
        return;
    // This copy keeps the sink alive during the call even if another thread replaces it meanwhile.
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(sink_mutex);
        sink = current_sink;
    }
    // Called outside the lock, so a sink may log or replace itself without deadlock.
    if (sink)
        (*sink)(level, name_, message);
    else
        write_stderr(level, name_, message);
}

} // namespace vtcore::log
