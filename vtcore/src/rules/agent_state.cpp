/*
 * Keeps one JSON document on disk with an object per device key, and hands out rule memories that
 * live inside those objects. A change takes a lock, reads the document afresh, lets a callback
 * edit one device's record and writes the file only if that record differs. Plain reads take no
 * lock. A memory object stores just a file handle and a key, so each recall reads the file again
 * instead of trusting an earlier copy.
 */
#include "vtcore/rules/agent_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "local_file.h"
#include "vtcore/rules/agent.h"

namespace vtcore::rules {

namespace {

const char *const FORMAT = "vtcore-rules state";
constexpr int VERSION = 1;

// An exclusive lock on "<state>.lock" for one read, change and write.
class FileLock
{
public:
    explicit FileLock(const std::string &state_path)
    {
        // The lock has a file of its own, so it works before the state file exists.
        const std::string path = state_path + ".lock";
        const auto folder = std::filesystem::path(path).parent_path();
        std::error_code ec;
        // Only a folder that is missing gets the owner-only mode; an existing one keeps its own.
        // Errors go to ec and are not checked, because a folder that could not be made shows up
        // when open fails below.
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
        }
        // O_NOFOLLOW makes open fail when the lock path is a symbolic link. O_CLOEXEC keeps the
        // descriptor out of programs started meanwhile, which would otherwise go on holding the
        // lock.
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw Error("Cannot lock the state file " + state_path + ": " + std::strerror(errno));
        // flock waits for the other holder; a signal can end the wait with EINTR, and then it is
        // simply tried again.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // Taken before close, which may overwrite errno.
                const std::string reason = std::strerror(errno);
                ::close(fd_);
                throw Error("Cannot lock the state file " + state_path + ": " + reason);
            }
        }
    }
    // Closing releases the lock. The lock file stays on disk, so that those waiting and those
    // coming later lock the same file.
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_ = -1;
};

class StateMemory : public RuleMemory
{
public:
    StateMemory(AgentStateFile file, std::string key)
        : file_(std::move(file))
        , key_(std::move(key))
    {
    }

    std::optional<nlohmann::json> recall(const std::string &rule_id) override
    {
        const auto record = file_.device(key_);
        // Both checks must come first: record is const, and the const operator[] of nlohmann::json
        // must not be given a missing key.
        if (!record.contains("rules") || !record["rules"].contains(rule_id))
            return std::nullopt;
        return record["rules"][rule_id];
    }
    void remember(const std::string &rule_id, const nlohmann::json &value) override
    {
        file_.update_device(key_,
                            [&](nlohmann::json &record) { record["rules"][rule_id] = value; });
    }
    void forget(const std::string &rule_id) override
    {
        file_.update_device(key_, [&](nlohmann::json &record) {
            if (record.contains("rules")) {
                record["rules"].erase(rule_id);
                // Dropping an emptied "rules" can leave the whole record empty, and update_device
                // then removes the device's entry as well.
                if (record["rules"].empty())
                    record.erase("rules");
            }
        });
    }

private:
    AgentStateFile file_;
    std::string key_;
};

} // namespace

AgentStateFile::AgentStateFile(std::string path)
    : path_(std::move(path))
{
}

std::string AgentStateFile::default_path()
{
    std::filesystem::path base;
    // Only an absolute XDG_STATE_HOME counts; a relative one falls through to HOME. With
    // HOME=/home/u the result is /home/u/.local/state/vtcore-rules/state.json.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        base = state;
    else if (const char *home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "state";
    else
        throw ConfigError("No home folder for the state file; set \"state_file\" in the "
                          "configuration");
    return (base / "vtcore-rules" / "state.json").string();
}

nlohmann::json AgentStateFile::read() const
{
    const auto text =
        detail::read_local_file(path_, "The state file", detail::Privacy::Private, true);
    if (!text)
        return {{"format", FORMAT}, {"version", VERSION}, {"devices", nlohmann::json::object()}};
    auto document = detail::parse_local_json(*text, "The state file " + path_);
    if (!document.is_object() || document.value("format", "") != FORMAT ||
        !document.contains("devices") || !document["devices"].is_object())
        throw ConfigError("The state file " + path_ + " is not a vtcore-rules state file");
    // A missing version reads as 0 and is refused too. Since update_device reads before it writes,
    // a file refused here is not overwritten.
    if (document.value("version", 0) != VERSION)
        throw ConfigError("The state file " + path_ + " is of another version of vtcore-rules");
    return document;
}

nlohmann::json AgentStateFile::device(const std::string &key) const
{
    const auto document = read();
    const auto &devices = document["devices"];
    if (devices.contains(key) && devices[key].is_object())
        return devices[key];
    return nlohmann::json::object();
}

void AgentStateFile::update_device(const std::string &key,
                                   const std::function<void(nlohmann::json &record)> &change) const
{
    // Held from the read to the write, so a change made by another process in between cannot be
    // lost. The callback must not call update_device on the same path: flock treats the second
    // open as another holder, and it would wait forever.
    const FileLock lock(path_);
    auto document = read();
    auto &devices = document["devices"];
    nlohmann::json record =
        devices.contains(key) && devices[key].is_object() ? devices[key] : nlohmann::json::object();
    const nlohmann::json before = record;
    change(record);
    if (record == before)
        return;
    if (record.empty())
        devices.erase(key);
    else
        devices[key] = std::move(record);
    detail::write_private_file(path_, document.dump(2) + "\n");
}

std::shared_ptr<RuleMemory> AgentStateFile::memory(const std::string &key) const
{
    // The memory gets a copy of this object, so it may outlive it.
    return std::make_shared<StateMemory>(*this, key);
}

} // namespace vtcore::rules
