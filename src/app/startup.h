#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include <QString>
#include <QStringList>
#include <QtGlobal>

class QApplication;

namespace casemire::app {

inline constexpr const char *APP_NAME = "Veltrane Casemire";
inline constexpr const char *ORGANISATION_NAME = "Veltrane";
inline constexpr const char *ORGANISATION_DOMAIN = "veltrane.local";
inline constexpr const char *APP_VERSION = "0.1.0";
inline constexpr const char *STARTUP_CHECK_ARG = "--startup-check";
inline constexpr const char *STARTUP_CHECK_PASSED = "Veltrane Casemire startup check passed";

bool _is_startup_check(int argc, char **argv);

// What the command line asks for besides Qt's own options.
struct CommandLine
{
    bool help = false;
    bool version = false;
    // Case files named on the command line (the first one is opened).
    QStringList case_files;
    // Arguments that are neither options of ours nor case files (reported, then ignored).
    QStringList ignored;
    QString help_text;
};

// Reads `arguments` (program name first). Qt's own options must have been taken out already
// (QApplication does that); unknown options are left for Qt and listed in `ignored`.
CommandLine parse_command_line(const QStringList &arguments);

// The text --version prints.
QString version_text();

// Where start-up failures are recorded for this platform.
std::filesystem::path _startup_log_path();

// Appends "=== Startup failure @ <local time> ===" and a description of the failure to the
// start-up log. Never throws; a record that cannot be written is lost.
void _write_startup_failure(const std::string &description);
std::string describe_exception(const std::exception_ptr &error);

// Routes Qt's messages to our log (debug dropped, font point-size noise dropped).
void qt_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// On Linux, falls back to the "offscreen" platform when no display is available or when the
// xcb platform's libxcb-cursor is missing. A platform chosen by the user always stands.
void _ensure_qt_platform();

// Looks for styles/<theme>.qss under `resources_dir` (falling back to dark.qss) and applies it to
// the application. Returns the path applied, or empty when neither exists.
std::string apply_startup_stylesheet(QApplication &app, const std::string &resources_dir,
                                     const std::string &theme);

// Runs the application; returns the event loop's exit status.
int main(int argc, char **argv);

// The process entry: start-up check, failure log, then main.
int run(int argc, char **argv);

} // namespace casemire::app
