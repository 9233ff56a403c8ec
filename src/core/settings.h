#pragma once

#include <array>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/json_format.h"

namespace casemire {

// Per-user application settings, kept in one JSON file in the user's configuration directory.
// Plain value type: the main window owns the live instance and saves it after each change.
struct Settings
{
    std::vector<std::string> recent_projects;
    int max_recent_projects = 10;
    std::vector<std::string> default_analytics{"motion"};
    double default_playback_speed = 1.0;
    std::string theme = "dark";
    bool generate_thumbnails = true;
    std::array<int, 2> thumbnail_size{160, 90};
    std::string last_video_directory;
    std::string last_project_directory;
    bool auto_save_enabled = true;
    int auto_save_interval_minutes = 5;
    bool backup_on_save = true;
    int max_backups = 5;
    // How many videos a batch analyses at once, each in a process of its own; 0: as many as the
    // cores and the memory allow.
    int batch_processes = 0;
    // The main window's layout and pane choices, as the window writes them ("geometry",
    // "main_splitter", "left_splitter", "show_detections", "clip_*"); an object, else empty.
    Json window = Json::object();

    // Reads the settings file; defaults when it is missing or unreadable. Never fails.
    static Settings load();
    // Writes the whole record, creating the directory. False (and a printed line) on failure.
    bool save() const;
    // The settings file's text for this record.
    std::string file_text() const;
    // Writes `text` as the settings file at `path` (through a temporary file and a rename),
    // creating its directory. False (and a printed line) on failure.
    static bool write_file(const std::filesystem::path &path, const std::string &text);

    Json to_dict() const;
    // Known keys only; missing keys and values of the wrong type keep their defaults.
    static Settings from_dict(const Json &data);

    static std::filesystem::path _get_config_path();

    // Moves or inserts `path` at the head of the recent list and cuts the list to its maximum.
    void add_recent_project(const std::string &path);
};

// Writes the settings on a thread of its own (at CaseSaver::BACKGROUND_NICE), so that the
// interface never waits for the disk: each write syncs the file and its folder, which takes from
// well under a millisecond to tens of milliseconds on a busy disk. Only the newest record given
// matters: one given while another is being written replaces any still waiting. The file's path
// and text are taken on the caller's thread, when save() is called.
class SettingsSaver
{
public:
    SettingsSaver();
    // Writes what is still waiting first: no setting given is lost.
    ~SettingsSaver();
    SettingsSaver(const SettingsSaver &) = delete;
    SettingsSaver &operator=(const SettingsSaver &) = delete;

    void save(const Settings &settings);
    // Until everything given so far is written; false when the last write failed.
    bool wait();

private:
    struct Write
    {
        std::filesystem::path path;
        std::string text;
    };
    void _run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Write> waiting_;
    bool writing_ = false;
    bool last_ok_ = true;
    std::jthread worker_; // last: started once the rest exists, stopped first
};

// The user's home directory ($HOME, else the password database, else the current directory).
std::filesystem::path home_directory();

} // namespace casemire
