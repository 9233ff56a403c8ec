#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vtcore/rules/device_adapter.h"

namespace vtcore::rules {

// The state file of vtcore-rules: what must outlive one run, per device (what a disarm removed
// from a rule, the names of rules whose ids change when they are rebuilt, a refused login). A
// JSON file private to the user, changed under a lock and replaced atomically, so a run from cron
// and a running agent can share it.
class AgentStateFile
{
public:
    // No file is touched until a record is read or changed.
    explicit AgentStateFile(std::string path);
    // $XDG_STATE_HOME/vtcore-rules/state.json, else ~/.local/state/vtcore-rules/state.json.
    static std::string default_path();
    const std::string &path() const { return path_; }

    // The device's record, an object (empty when there is none). Throws ConfigError when the
    // file cannot be used: open to others, another user's, malformed, too large.
    nlohmann::json device(const std::string &key) const;
    // Changes the device's record under the file's lock and writes the file; a record left empty
    // is removed. Throws vtcore::Error (ConfigError for an unusable file) when it cannot.
    void update_device(const std::string &key,
                       const std::function<void(nlohmann::json &record)> &change) const;
    // Memory for a device's rule adapter, kept under the record's "rules".
    std::shared_ptr<RuleMemory> memory(const std::string &key) const;

private:
    nlohmann::json read() const;

    std::string path_;
};

} // namespace vtcore::rules
