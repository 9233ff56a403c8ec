#include "app/startup.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include <dlfcn.h>

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QStringList>

#include "core/settings.h"
#include "ui/main_window.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire::app {
namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("app.main");
    return l;
}

bool env_set(const char *name)
{
    const char *v = std::getenv(name);
    return v && *v;
}

} // namespace

bool _is_startup_check(int argc, char **argv)
{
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
    const fs::path base = (local && *local) ? fs::path(local) : home_directory();
    return base / APP_NAME / "startup.log";
#else
    return home_directory() / ".config" / "vtcasemire" / "startup.log";
#endif
}

std::string describe_exception(const std::exception_ptr &error)
{
    try {
        if (error)
            std::rethrow_exception(error);
        return "unknown failure";
    } catch (const std::exception &e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    } catch (...) {
        return "non-standard exception";
    }
}

void _write_startup_failure(const std::string &description)
{
    try {
        const fs::path path = _startup_log_path();
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::app | std::ios::binary);
        if (!out)
            return;
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        out << "=== Startup failure @ " << stamp << " ===\n" << description << "\n";
    } catch (...) {
        // The record is simply lost.
    }
}

void qt_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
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
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        logger()->warn("No DISPLAY or WAYLAND_DISPLAY set — selecting Qt 'offscreen' platform");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return;
    }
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
    const fs::path wanted = fs::path(resources_dir) / "styles" / (theme + ".qss");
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
    _ensure_qt_platform();
    qInstallMessageHandler(qt_message_handler);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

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

    casemire::ui::MainWindow window;
    window.show();
    logger()->info("Application window displayed");
    return app.exec();
}

int run(int argc, char **argv)
{
    // The detector library of a development build sits in ../vtstream/src beside bin/.
    const std::string exe_dir = executable_directory();
    if (!exe_dir.empty()) {
        std::error_code ec;
        const fs::path dev = fs::weakly_canonical(fs::path(exe_dir) / ".." / "vtstream" / "src", ec);
        prepend_library_search_dir(dev.string());
    }
    try {
        if (_is_startup_check(argc, argv)) {
            std::cout << STARTUP_CHECK_PASSED << std::endl;
            return 0;
        }
        return main(argc, argv);
    } catch (...) {
        const std::string description = describe_exception(std::current_exception());
        _write_startup_failure(description);
        std::cerr << "Fatal start-up error: " << description << std::endl;
        return 1;
    }
}

} // namespace casemire::app
