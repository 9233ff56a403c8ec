#include <gtest/gtest.h>

#include <regex>

#include <QApplication>

#include "app/startup.h"
#include "support/test_support.h"
#include "utils/resources.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

size_t count_files(const fs::path &dir)
{
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

} // namespace

TEST(Startup, StartupCheckInAnyPositionPrintsAndTouchesNothing)
{
    for (const std::string args : {"--startup-check", "-platform offscreen --startup-check", "--startup-check --x"}) {
        test::TempDir home;
        std::string out;
        const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + test::shell_quote(home.str()) + " "
                                + test::shell_quote(VT_APP_BINARY) + " " + args + " 2>/dev/null";
        EXPECT_EQ(test::run_command(cmd, &out), 0) << args;
        EXPECT_EQ(out, "Veltrane Casemire startup check passed\n");
        EXPECT_EQ(count_files(home.path()), 0u) << "start-up check created files";
    }
    char a0[] = "vtcasemire", a1[] = "--startup-checks", a2[] = "--startup-check";
    char *no[] = {a0, a1};
    char *yes[] = {a0, a1, a2};
    EXPECT_FALSE(app::_is_startup_check(2, no));
    EXPECT_TRUE(app::_is_startup_check(3, yes));
}

TEST(Startup, FailureRecordsAppendOldestFirst)
{
    test::TempDir home;
    test::ScopedEnv env("HOME", home.str().c_str());
    EXPECT_EQ(app::_startup_log_path(), home / ".config/vtcasemire/startup.log");
    app::_write_startup_failure("std::runtime_error: first");
    app::_write_startup_failure("std::runtime_error: second");
    const std::string log = test::read_file(app::_startup_log_path());
    const auto first = log.find("=== Startup failure @ ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("=== Startup failure @ ", first + 1), std::string::npos);
    EXPECT_LT(log.find("first"), log.find("second"));
    // Unwritable location: silently ignored.
    test::write_file(home / ".config", "file in the way");
    EXPECT_NO_THROW(app::_write_startup_failure("lost"));
}

TEST(Startup, QtPlatformFallback)
{
    {
        test::ScopedEnv p("QT_QPA_PLATFORM", "minimal");
        test::ScopedEnv d("DISPLAY", nullptr);
        test::ScopedEnv w("WAYLAND_DISPLAY", nullptr);
        app::_ensure_qt_platform();
        EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "minimal"); // the user's choice stands
    }
    {
        test::ScopedEnv p("QT_QPA_PLATFORM", nullptr);
        test::ScopedEnv d("DISPLAY", "");
        test::ScopedEnv w("WAYLAND_DISPLAY", nullptr);
        test::LogCapture logs;
        app::_ensure_qt_platform();
        EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
        EXPECT_TRUE(logs.contains("No DISPLAY or WAYLAND_DISPLAY set — selecting Qt 'offscreen' platform"));
        EXPECT_FALSE(logs.contains("libxcb-cursor0"));
    }
}

TEST(Startup, QtMessageFilter)
{
    test::LogCapture logs;
    const QMessageLogContext ctx;
    app::qt_message_handler(QtWarningMsg, ctx, "QFont::setPointSize: Point size <= 0 (-1), must be greater than 0");
    app::qt_message_handler(QtDebugMsg, ctx, "debug chatter");
    app::qt_message_handler(QtWarningMsg, ctx, "a warning");
    app::qt_message_handler(QtCriticalMsg, ctx, "a critical");
    app::qt_message_handler(QtInfoMsg, ctx, "an info");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" - WARNING - Qt: a warning"), std::string::npos);
    EXPECT_NE(lines[1].find(" - ERROR - Qt Critical: a critical"), std::string::npos);
    EXPECT_NE(lines[2].find(" - INFO - Qt: an info"), std::string::npos);
    // The line format: "YYYY-MM-DD HH:MM:SS,mmm - name - LEVEL - message".
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - app\.main - WARNING - )")));
}

TEST(Startup, StylesheetFallsBackToDarkThenToNone)
{
    int argc = 1;
    char a0[] = "app_tests";
    char *argv[] = {a0};
    QApplication app(argc, argv);
    test::TempDir res;
    test::write_file(res / "styles" / "dark.qss", "QWidget { color: #eeeeee; }");
    test::LogCapture logs;
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"), (res / "styles" / "dark.qss").string());
    EXPECT_TRUE(logs.contains("Stylesheet not found at: " + (res / "styles" / "light.qss").string()));
    EXPECT_TRUE(logs.contains("Fallback to dark theme stylesheet"));
    EXPECT_EQ(app.styleSheet(), "QWidget { color: #eeeeee; }");
    // Stored names are not normalised here: "Light" looks for Light.qss.
    test::write_file(res / "styles" / "light.qss", "QWidget { color: #111111; }");
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "Light"), (res / "styles" / "dark.qss").string());
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"), (res / "styles" / "light.qss").string());
    fs::remove_all(res / "styles");
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"), "");
    // The shipped resources exist for both themes.
    EXPECT_TRUE(fs::exists(get_resource_path("styles/dark.qss")));
    EXPECT_TRUE(fs::exists(get_resource_path("styles/light.qss")));
    EXPECT_TRUE(fs::exists(resource_path("resources/icons/app.ico")));
    EXPECT_TRUE(fs::exists(get_resource_path("veltrane_logo.png")));
}

TEST(Startup, OpensTheMainWindowWithTheStoredTheme)
{
    // The real program, left running for a moment: it must reach the event loop with the main
    // window shown, on the stored theme's style sheet, and be alive when it is stopped.
    test::TempDir home;
    test::write_file(home / ".config" / "vtcasemire" / "settings.json", "{\"theme\": \"light\"}");
    std::string out;
    const std::string cmd = "env QT_QPA_PLATFORM=offscreen HOME=" + test::shell_quote(home.str())
                            + " timeout -s TERM 3 " + test::shell_quote(VT_APP_BINARY) + " 2>&1";
    const int status = test::run_command(cmd, &out);
    EXPECT_EQ(status, 124) << out; // still running when the time ran out
    EXPECT_NE(out.find("Stylesheet loaded from: " + get_resource_path("styles/light.qss")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Application window displayed"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(home / ".config" / "vtcasemire" / "startup.log"));
}
