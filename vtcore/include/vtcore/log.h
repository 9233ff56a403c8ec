#pragma once

#include <functional>
#include <string>
#include <string_view>

// The device library logs through named loggers of its own, so it needs nothing of the
// application. By default lines go to standard error as
// "2025-03-01 14:05:09,123 - name - LEVEL - message"; an application routes them into its own
// logging with set_sink. Callers never pass a password, token or credential-bearing address.
namespace vtcore::log {

enum class Level { Debug, Info, Warning, Error };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char *level_word(Level level);

using Sink = std::function<void(Level level, std::string_view logger, std::string_view message)>;

// Replaces the destination of every logger; an empty sink restores standard error. Safe while
// other threads log; the sink itself may be called from any thread.
void set_sink(Sink sink);

// Lines below this level are dropped before reaching the sink (INFO at first).
void set_level(Level level);
bool enabled(Level level);

class Logger
{
public:
    explicit Logger(std::string name)
        : name_(std::move(name))
    {
    }

    const std::string &name() const { return name_; }
    void write(Level level, std::string_view message) const;
    void debug(std::string_view message) const { write(Level::Debug, message); }
    void info(std::string_view message) const { write(Level::Info, message); }
    void warning(std::string_view message) const { write(Level::Warning, message); }
    void error(std::string_view message) const { write(Level::Error, message); }

private:
    std::string name_;
};

} // namespace vtcore::log
