#pragma once

#include <array>
#include <filesystem>
#include <string>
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

    Json to_dict() const;
    // Known keys only; missing keys and values of the wrong type keep their defaults.
    static Settings from_dict(const Json &data);

    static std::filesystem::path _get_config_path();

    // Moves or inserts `path` at the head of the recent list and cuts the list to its maximum.
    void add_recent_project(const std::string &path);
};

// The user's home directory ($HOME, else the password database, else the current directory).
std::filesystem::path home_directory();

} // namespace casemire
