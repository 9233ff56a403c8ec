/*
 * Turns the per-user settings into a JSON file and back, and can do the writing on a background
 * thread. Reading goes from load() through from_dict(), where each value is checked on its own so
 * that one bad entry costs only that entry. Writing goes from to_dict() through file_text() to
 * write_file(), which both Settings::save() and the saver's thread end in. SettingsSaver passes
 * work to its thread through the single slot waiting_; that slot, writing_ and last_ok_ are shared
 * under mutex_, and changed_ signals in both directions.
 */
#include "core/settings.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/atomic_file.h"
#include "core/case_save.h"
#include "utils/logging.h"

namespace casemire {
namespace fs = std::filesystem;

namespace {

// Created on first use; the language makes this initialisation thread-safe, which matters because
// the saver's thread logs too.
auto logger()
{
    static auto l = logging::get_logger("core.settings");
    return l;
}

// A few recent cases and choices: far below this even for a long-used installation.
constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t(4) << 20;

void warn_type(const char *key)
{
    logger()->warn("Ignoring settings value of the wrong type for '{}'", key);
}

// Leaves the field untouched when the key is missing or the value is refused, so the caller's
// default stands.
template<typename T>
void read_number(const Json &d, const char *key, T &field)
{
    auto it = d.find(key);
    if (it == d.end())
        return;
    if (it->is_number()) {
        if constexpr (std::is_integral_v<T>) {
            if (it->is_number_float()) {
                const double v = it->get<double>();
                // An integer field accepts a float only when it is whole: 5.0 is stored as 5,
                // while 5.5 truncates to 5, differs from the original and is refused.
                if (v != static_cast<double>(static_cast<long long>(v))) {
                    warn_type(key);
                    return;
                }
            }
        }
        field = it->get<T>();
    } else {
        warn_type(key);
    }
}

void read_bool(const Json &d, const char *key, bool &field)
{
    auto it = d.find(key);
    if (it == d.end())
        return;
    if (it->is_boolean())
        field = it->get<bool>();
    else
        warn_type(key);
}

void read_text(const Json &d, const char *key, std::string &field)
{
    auto it = d.find(key);
    if (it == d.end())
        return;
    if (it->is_string())
        field = it->get<std::string>();
    else
        warn_type(key);
}

void read_text_list(const Json &d, const char *key, std::vector<std::string> &field)
{
    auto it = d.find(key);
    if (it == d.end())
        return;
    // One element that is not a string rejects the whole list. An empty array passes and replaces
    // the default with an empty list.
    if (!it->is_array() ||
        !std::all_of(it->begin(), it->end(), [](const Json &v) { return v.is_string(); })) {
        warn_type(key);
        return;
    }
    field = it->get<std::vector<std::string>>();
}

} // namespace

fs::path home_directory()
{
    // An empty HOME counts as unset; otherwise the settings path would become relative to the
    // working directory.
    if (const char *h = std::getenv("HOME"); h && *h)
        return fs::path(h);
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return fs::path(pw->pw_dir);
    return fs::current_path();
}

fs::path Settings::_get_config_path()
{
#ifdef _WIN32
    if (const char *appdata = std::getenv("APPDATA"); appdata && *appdata)
        return fs::path(appdata) / "Veltrane Casemire" / "settings.json";
    return fs::path("Veltrane Casemire") / "settings.json";
#else
    return home_directory() / ".config" / "vtcasemire" / "settings.json";
#endif
}

// The keys must match those from_dict() reads: a key changed on one side only is silently ignored
// on loading, and its setting returns to the default.
Json Settings::to_dict() const
{
    Json d = Json::object();
    d["recent_projects"] = recent_projects;
    d["max_recent_projects"] = max_recent_projects;
    d["default_analytics"] = default_analytics;
    d["default_playback_speed"] = default_playback_speed;
    d["theme"] = theme;
    d["generate_thumbnails"] = generate_thumbnails;
    d["thumbnail_size"] = Json::array({thumbnail_size[0], thumbnail_size[1]});
    d["last_video_directory"] = last_video_directory;
    d["last_project_directory"] = last_project_directory;
    d["auto_save_enabled"] = auto_save_enabled;
    d["auto_save_interval_minutes"] = auto_save_interval_minutes;
    d["backup_on_save"] = backup_on_save;
    d["max_backups"] = max_backups;
    d["batch_processes"] = batch_processes;
    d["window"] = window;
    return d;
}

Settings Settings::from_dict(const Json &d)
{
    Settings s;
    if (!d.is_object())
        return s;
    read_text_list(d, "recent_projects", s.recent_projects);
    read_number(d, "max_recent_projects", s.max_recent_projects);
    read_text_list(d, "default_analytics", s.default_analytics);
    read_number(d, "default_playback_speed", s.default_playback_speed);
    read_text(d, "theme", s.theme);
    read_bool(d, "generate_thumbnails", s.generate_thumbnails);
    if (auto it = d.find("thumbnail_size"); it != d.end()) {
        // Both numbers are taken or neither: [160, 90] is accepted, while a list of three or one
        // holding a fraction keeps the default size.
        if (it->is_array() && it->size() == 2 && (*it)[0].is_number_integer() &&
            (*it)[1].is_number_integer())
            s.thumbnail_size = {(*it)[0].get<int>(), (*it)[1].get<int>()};
        else
            warn_type("thumbnail_size");
    }
    read_text(d, "last_video_directory", s.last_video_directory);
    read_text(d, "last_project_directory", s.last_project_directory);
    read_bool(d, "auto_save_enabled", s.auto_save_enabled);
    read_number(d, "auto_save_interval_minutes", s.auto_save_interval_minutes);
    read_bool(d, "backup_on_save", s.backup_on_save);
    read_number(d, "max_backups", s.max_backups);
    read_number(d, "batch_processes", s.batch_processes);
    // Negative counts become 0, the automatic choice, so -3 acts like 0.
    if (s.batch_processes < 0)
        s.batch_processes = 0;
    if (auto it = d.find("window"); it != d.end()) {
        if (it->is_object())
            s.window = *it;
        else
            warn_type("window");
    }
    return s;
}

Settings Settings::load()
{
    const fs::path path = _get_config_path();
    std::error_code ec;
    // With the error code given, a failed lookup does not throw; it counts as a missing file and
    // yields defaults without a message.
    if (!fs::exists(path, ec))
        return Settings{};
    try {
        // Through the reader of outside files: a FIFO or a device put in its place is refused
        // without blocking start-up.
        const Json data = read_json_file(path.string(), MAX_SETTINGS_BYTES);
        // from_dict() would quietly return defaults for such a file; throwing here gets the reason
        // printed.
        if (!data.is_object())
            throw JsonError("settings file does not hold a JSON object");
        return from_dict(data);
    } catch (const std::exception &e) {
        std::cout << "Error loading settings: " << e.what() << std::endl;
        return Settings{};
    }
}

bool Settings::save() const
{
    // write_file() reports its own failures; this catch covers building the path and the text.
    try {
        return write_file(_get_config_path(), file_text());
    } catch (const std::exception &e) {
        std::cout << "Error saving settings: " << e.what() << std::endl;
        return false;
    }
}

std::string Settings::file_text() const
{
    return dump_json(to_dict());
}

bool Settings::write_file(const fs::path &path, const std::string &text)
{
    try {
        // A bare file name has an empty parent path, so there is no directory to create.
        if (path.has_parent_path())
            fs::create_directories(path.parent_path());
        const std::string err = write_file_atomically(path.string(), text);
        if (!err.empty()) {
            std::cout << "Error saving settings: " << err << std::endl;
            return false;
        }
        return true;
    } catch (const std::exception &e) {
        std::cout << "Error saving settings: " << e.what() << std::endl;
        return false;
    }
}

SettingsSaver::SettingsSaver()
    : worker_([this](std::stop_token stop) { _run(std::move(stop)); })
{
}

SettingsSaver::~SettingsSaver()
{
    // Stopped only once nothing waits: the thread writes what was given last before it ends.
    wait();
    // The thread is idle by now; the request ends its wait, and the jthread's destructor then
    // joins it.
    worker_.request_stop();
}

void SettingsSaver::save(const Settings &settings)
{
    Write write;
    try {
        // Built before the lock is taken, so the mutex is held only for the handover. If this
        // throws, a record already waiting stays in place.
        write = {Settings::_get_config_path(), settings.file_text()};
    } catch (const std::exception &e) {
        logger()->warn("Could not prepare the settings for saving: {}", e.what());
        return;
    }
    std::lock_guard lock(mutex_);
    // With A being written and B waiting, giving C overwrites B, so only A and C reach the disk.
    waiting_ = std::move(write);
    changed_.notify_all();
}

bool SettingsSaver::wait()
{
    std::unique_lock lock(mutex_);
    // Both conditions are needed: the slot is already empty while its record is still being
    // written. Before any write the result is true.
    changed_.wait(lock, [&] { return !writing_ && !waiting_; });
    return last_ok_;
}

void SettingsSaver::_run(std::stop_token stop)
{
    ::setpriority(PRIO_PROCESS, 0, CaseSaver::BACKGROUND_NICE);
    std::unique_lock lock(mutex_);
    for (;;) {
        // On a stop request this returns the predicate's value, so a record still waiting is
        // written before the loop ends.
        if (!changed_.wait(lock, stop, [&] { return waiting_.has_value(); }))
            return; // stopped with nothing left to write
        // Moving out of the optional alone would leave it engaged and the loop would write again;
        // the exchange empties it.
        const Write write = std::move(*std::exchange(waiting_, std::nullopt));
        // Set before the lock is released, so wait() cannot see an empty slot and return during
        // the write.
        writing_ = true;
        // Released during the disk work, so save() can leave a newer record meanwhile.
        lock.unlock();
        const bool ok = Settings::write_file(write.path, write.text);
        if (!ok)
            logger()->warn("Could not save the settings in {}", write.path.string());
        lock.lock();
        writing_ = false;
        last_ok_ = ok;
        changed_.notify_all();
    }
}

void Settings::add_recent_project(const std::string &path)
{
    // Erasing first prevents duplicates. With a maximum of 3 and [a, b, c], adding b gives [b, a,
    // c]; adding d then gives [d, b, a].
    std::erase(recent_projects, path);
    recent_projects.insert(recent_projects.begin(), path);
    // A maximum below 1 would drop the project just opened; keep at least that one.
    const size_t limit = static_cast<size_t>(std::max(1, max_recent_projects));
    // Without this check, resize() would pad a shorter list with empty paths.
    if (recent_projects.size() > limit)
        recent_projects.resize(limit);
}

} // namespace casemire
