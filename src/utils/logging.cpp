/*
 * Hands out named spdlog loggers that all write through one fan-out sink, so adding or removing a
 * sink also affects loggers already handed out. A registry built on first use holds the loggers,
 * that sink and the current level. Its mutex guards the map and the level, while the sink list
 * relies on the sink's own lock. Sinks get their own formatter from make_formatter, whose pattern
 * calls back into level_word.
 */
#include "utils/logging.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace casemire::logging {
namespace {

class LevelWordFlag : public spdlog::custom_flag_formatter
{
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &,
                spdlog::memory_buf_t &dest) override
    {
        const char *word = level_word(msg.level);
        dest.append(word, word + std::char_traits<char>::length(word));
    }
    // pattern_formatter copies its custom flags through clone(); this one holds no state, so a new
    // instance is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<LevelWordFlag>();
    }
};

struct Registry
{
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    // Every logger writes to this one sink, which fans out to standard error and to any sink added
    // later; its own lock makes adding and removing sinks safe while other threads log.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;

    Registry()
    {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_formatter());
        fan_out->add_sink(err);
    }
};

// The function-local static is built once, even when several threads make the first call together.
Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

const char *level_word(spdlog::level::level_enum level)
{
    switch (level) {
    // Trace has no word of its own and prints as DEBUG; a level not listed here, such as off,
    // gives NOTSET.
    case spdlog::level::trace:
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARNING";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    default:
        return "NOTSET";
    }
}

std::unique_ptr<spdlog::formatter> make_formatter()
{
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern and looks up
    // `%*` at that moment.
    f->add_flag<LevelWordFlag>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
    return f;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string &name)
{
    auto &r = registry();
    // Held from lookup to insertion, so two threads asking for the same new name cannot each
    // create a logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, r.fan_out);
    logger->set_level(r.level);
    logger->flush_on(spdlog::level::warn);
    r.loggers.emplace(name, logger);
    return logger;
}

void set_level(spdlog::level::level_enum level)
{
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    // New loggers take r.level, existing ones are updated here; one lock over both means a logger
    // created meanwhile cannot miss the change.
    for (auto &[name, logger] : r.loggers)
        logger->set_level(level);
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    // Replaces any formatter the sink had, and does so before it joins the fan-out, so no line
    // reaches it in another format.
    sink->set_formatter(make_formatter());
    registry().fan_out->add_sink(std::move(sink));
}

// Matches by pointer, so pass the same sink object that was added.
void remove_sink(const std::shared_ptr<spdlog::sinks::sink> &sink)
{
    registry().fan_out->remove_sink(sink);
}

} // namespace casemire::logging
