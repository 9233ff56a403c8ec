/*
 * Takes the process from its arguments to a running Qt window, and turns an exception caught in
 * run into a log record and exit status 1. Control enters at run, which answers the start-up
 * check, help and version itself and otherwise calls main. There the platform choice and the
 * message handler must precede the QApplication, and the stylesheet is applied before the window
 * is built. The command line is parsed twice by the same function: raw for help and version, then
 * without Qt's own options for the case file.
 */
#include "app/startup.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

#include "core/settings.h"
#include "ui/main_window.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire::app {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    // Created on the first call and shared by the later ones, so no logger is requested during
    // static initialisation.
    static auto l = logging::get_logger("app.main");
    return l;
}

// A variable that is set but empty counts as unset.
bool env_set(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

} // namespace

bool _is_startup_check(int argc, char **argv)
{
    // Starts after the program name and wants the whole argument to match: "--startup-check=1"
    // does not count.
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::string(argv[i]) == STARTUP_CHECK_ARG)
            return true;
    return false;
}

fs::path _startup_log_path()
{
#if defined(__APPLE__)
    return home_directory() / "Library" / "Logs" / APP_NAME / "startup.log";
#elif defined(_WIN32)
    const char *local = std::getenv("LOCALAPPDATA");
    // An unset or empty LOCALAPPDATA falls back to the home directory, so the path never starts
    // from an empty base.
    const fs::path base = (local && *local) ? fs::path(local) : home_directory();
    return base / APP_NAME / "startup.log";
#else
    return home_directory() / ".config" / "vtcasemire" / "startup.log";
#endif
}

std::string describe_exception(const std::exception_ptr &error)
{
    // Rethrowing is the only way to get at the object behind an exception_ptr; the handlers below
    // then sort it by type. A null pointer throws nothing and falls through to "unknown failure".
    try {
        if (error)
            std::rethrow_exception(error);
        return "unknown failure";
    } catch (const std::exception &e) {
        // The reference is polymorphic, so typeid names the thrown type rather than
        // std::exception. With GCC a runtime_error saying "disk full" reads "St13runtime_error:
        // disk full".
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "non-standard exception";
    }
}

void _write_startup_failure(const std::string &description)
{
    // Called from the catch block of run, where nothing further out would handle an exception, so
    // whatever building the path or text throws must end here.
    try {
        const fs::path path = _startup_log_path();
        std::error_code ec;
        // The error is not looked at: if the folder could not be made, the open below fails and
        // the function returns.
        fs::create_directories(path.parent_path(), ec);
        // Appended only to a regular file: opening a FIFO put there would block the report of
        // the failure for good, and a device would swallow it.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        struct stat st
        {
        };
        // The check is made on the open descriptor, not the path, so it describes the very file
        // that will be written.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        // Built as one string for a single write, which O_APPEND places at the current end of the
        // file even if another process is appending too.
        const std::string text =
            std::string("=== Startup failure @ ") + stamp + " ===\n" + description + "\n";
        const ssize_t written = ::write(fd, text.data(), text.size());
        (void)written; // a failure to write the report of a failure is not reported anywhere
        ::close(fd);
    } catch (...) {
        // The record is simply lost.
    }
}

QString version_text()
{
    return QStringLiteral("%1 %2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION));
}

CommandLine parse_command_line(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's own options are single-dash words (-platform, -reverse): read as long options, never as
    // bundles of letters ("-reverse" is not -r -e -v ...).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Forensic video analysis: review footage frame by frame, run motion and "
                       "object analytics, review events, export clips and enhanced stills."));
    // Our own --help and --version (Qt's built-in ones would need an application object).
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    // Option names are registered without dashes, so the + 2 turns "--startup-check" into
    // "startup-check". Registering it puts it in the help text; the request itself is answered in
    // run before any parsing.
    const QCommandLineOption check(
        QString::fromUtf8(STARTUP_CHECK_ARG + 2),
        QStringLiteral("Check that the application can start, and exit."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(check);
    parser.addPositionalArgument(QStringLiteral("case"),
                                 QStringLiteral("A case file (.vtvproj) to open."),
                                 QStringLiteral("[case.vtvproj]"));
    // Qt's own options (-platform, -style, ...) may still be in the list before QApplication has
    // taken them out: unknown options are not an error here.
    parser.parse(arguments);

    CommandLine out;
    out.help = parser.isSet(help);
    out.version = parser.isSet(version);
    // Without an application object Qt writes this placeholder where the program's name belongs,
    // which is the case when run asks for the help.
    out.help_text = parser.helpText().replace(QStringLiteral("<executable_name>"),
                                              QStringLiteral("vtcasemire"));
    for (const QString &arg : parser.positionalArguments()) {
        // Only the ending is judged here, in either case: "A.VTVPROJ" is a case file, "a.mp4" is
        // ignored. Whether the file exists is checked in main.
        if (arg.endsWith(QStringLiteral(".vtvproj"), Qt::CaseInsensitive))
            out.case_files.append(arg);
        else
            out.ignored.append(arg);
    }
    // Qt reports these names without their dashes, so "--foo" is listed as "foo", after the
    // ignored positional arguments.
    for (const QString &name : parser.unknownOptionNames())
        out.ignored.append(name);
    return out;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Matched as a fragment because Qt adds the offending size to the message.
    if (message.contains(QStringLiteral("QFont::setPointSize: Point size <= 0")))
        return;
    const std::string text = message.toStdString();
    switch (type) {
    case QtWarningMsg:
        logger()->warn("Qt: {}", text);
        break;
    case QtCriticalMsg:
        logger()->error("Qt Critical: {}", text);
        break;
    // Qt aborts the process once the handler returns from a fatal message, so this is the last
    // chance to log it.
    case QtFatalMsg:
        logger()->critical("Qt Fatal: {}", text);
        break;
    case QtInfoMsg:
        logger()->info("Qt: {}", text);
        break;
    case QtDebugMsg:
        break;
    }
}

void _ensure_qt_platform()
{
#if defined(__linux__)
    if (env_set("QT_QPA_PLATFORM"))
        return;
    // Either variable is enough to count as a display. The setenv calls here overwrite, because
    // QT_QPA_PLATFORM may still exist with an empty value.
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        logger()->warn("No DISPLAY or WAYLAND_DISPLAY set — selecting Qt 'offscreen' platform");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return;
    }
    // Only a probe of whether the loader can find the library: the handle is closed again at once
    // and no symbol is used.
    void *handle = ::dlopen("libxcb-cursor.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (handle) {
        ::dlclose(handle);
        return;
    }
    logger()->warn("libxcb-cursor0 not found — required by Qt 6.5+ for the xcb platform plugin. "
                   "Install it with:  sudo apt-get install -y libxcb-cursor0\n"
                   "Falling back to Qt 'offscreen' platform.");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
}

std::string apply_startup_stylesheet(QApplication &app, const std::string &resources_dir,
                                     const std::string &theme)
{
    // A theme of "light" gives styles/light.qss under the resources folder.
    const fs::path wanted = fs::path(resources_dir) / "styles" / (theme + ".qss");
    // Reports failure before touching the application, so a file that cannot be opened leaves the
    // current stylesheet alone and lets the fallback have its turn.
    auto apply = [&](const fs::path &p) {
        QFile f(QString::fromStdString(p.string()));
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        app.setStyleSheet(QString::fromUtf8(f.readAll()));
        return true;
    };
    std::error_code ec;
    if (fs::is_regular_file(wanted, ec) && apply(wanted)) {
        logger()->info("Stylesheet loaded from: {}", wanted.string());
        return wanted.string();
    }
    logger()->warn("Stylesheet not found at: {}", wanted.string());
    const fs::path dark = fs::path(resources_dir) / "styles" / "dark.qss";
    if (fs::is_regular_file(dark, ec) && apply(dark)) {
        logger()->info("Fallback to dark theme stylesheet");
        return dark.string();
    }
    return {};
}

int main(int argc, char **argv)
{
    logger()->info("Starting Veltrane Casemire");
    // Qt reads QT_QPA_PLATFORM while the QApplication is being constructed; setting it later would
    // have no effect.
    _ensure_qt_platform();
    // Installed this early so that messages from the QApplication constructor reach the log as
    // well.
    qInstallMessageHandler(qt_message_handler);
    // Qt requires this policy to be set before the application object exists. PassThrough keeps
    // fractional factors: 1.5 stays 1.5.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    QApplication app(argc, argv);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setOrganizationName(ORGANISATION_NAME);
    QApplication::setOrganizationDomain(ORGANISATION_DOMAIN);
    QApplication::setApplicationVersion(APP_VERSION);

    const std::string icon_path = resource_path("resources/icons/app.ico");
    std::error_code ec;
    if (fs::exists(icon_path, ec)) {
        QApplication::setWindowIcon(QIcon(QString::fromStdString(icon_path)));
        logger()->info("Application icon loaded from: {}", icon_path);
    } else {
        logger()->warn("Application icon not found at: {}", icon_path);
    }

    const Settings settings = Settings::load();
    apply_startup_stylesheet(app, get_resource_path(""), settings.theme);

    // QApplication has taken its own options out by now.
    const CommandLine command_line = parse_command_line(QApplication::arguments());
    for (const QString &ignored : command_line.ignored)
        logger()->warn("Ignoring command-line argument: {}", ignored.toStdString());

    // Declared after app and therefore destroyed before it, as widgets must not outlive the
    // QApplication.
    casemire::ui::MainWindow window;
    window.show();
    logger()->info("Application window displayed");
    if (!command_line.case_files.isEmpty()) {
        // Only the first case file is used. Its path is made absolute now, so a later change of
        // working directory cannot redirect it.
        const QString file = QFileInfo(command_line.case_files.constFirst()).absoluteFilePath();
        // Opened once the event loop runs, so a message about it has a shown window to sit on.
        QTimer::singleShot(0, &window, [&window, file] {
            if (!QFileInfo(file).isFile()) {
                logger()->error("The case file named on the command line does not exist: {}",
                                file.toStdString());
                QMessageBox::critical(&window, QObject::tr("Error"),
                                      QObject::tr("The case file does not exist:\n%1").arg(file));
                return;
            }
            window.open_project_file(file);
        });
    }
    return app.exec();
}

int run(int argc, char **argv)
{
    // The detector library of a development build sits in ../vtstream/src beside bin/.
    const std::string exe_dir = executable_directory();
    if (!exe_dir.empty()) {
        std::error_code ec;
        // For an executable in /opt/x/bin this gives /opt/x/vtstream/src. The weak form accepts a
        // path whose last parts do not exist.
        const fs::path dev =
            fs::weakly_canonical(fs::path(exe_dir) / ".." / "vtstream" / "src", ec);
        prepend_library_search_dir(dev.string());
    }
    try {
        // Answered before any Qt object is created.
        if (_is_startup_check(argc, argv)) {
            std::cout << STARTUP_CHECK_PASSED << std::endl;
            return 0;
        }
        // --help and --version answer without a display or a window.
        QStringList arguments;
        // The program name is included because the parser skips the first entry.
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        const CommandLine command_line = parse_command_line(arguments);
        // Help is tested first, so it wins when both options are given.
        if (command_line.help) {
            std::cout << command_line.help_text.toStdString();
            return 0;
        }
        if (command_line.version) {
            std::cout << version_text().toStdString() << std::endl;
            return 0;
        }
        // Inside this namespace the name means casemire::app::main, not the global entry point
        // that called run.
        return main(argc, argv);
    } catch (...) {
        const std::string description = describe_exception(std::current_exception());
        _write_startup_failure(description);
        std::cerr << "Fatal start-up error: " << description << std::endl;
        return 1;
    }
}

} // namespace casemire::app
