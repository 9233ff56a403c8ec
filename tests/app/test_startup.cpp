/*
 * Tests how the application starts, from two sides. Some cases call functions of the app namespace
 * directly, with the environment, the log or a style folder set up for them; others run the built
 * program named by VT_APP_BINARY. Short runs go through a shell and are judged by exit code and
 * standard output. Runs that open the window go through run_program_until, which watches the
 * output for a given line and then ends the process. Where a case looks at files left behind, the
 * child gets a temporary HOME, so what is found there came from that run.
 */
#include <regex>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include "app/startup.h"
#include "core/project.h"
#include "support/test_support.h"
#include "utils/resources.h"

using namespace casemire;
namespace fs = std::filesystem;

namespace {

// Directories count as well as files, so even an empty folder left behind makes the result
// nonzero. A folder that does not exist makes the iterator throw instead of giving 0.
size_t count_files(const fs::path &dir)
{
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it)
        ++n;
    return n;
}

} // namespace

TEST(Startup, StartupCheckInAnyPositionPrintsAndTouchesNothing)
{
    // The arguments go into the command unquoted, so the shell splits the second entry into three
    // words and the option is tried in last place as well as first.
    for (const std::string args :
         {"--startup-check", "-platform offscreen --startup-check", "--startup-check --x"}) {
        test::TempDir home;
        std::string out;
        // Both display variables are removed, so the check has to pass with no screen at all.
        // Standard error is dropped because the whole of standard output is compared below.
        const std::string cmd =
            "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + test::shell_quote(home.str()) + " " +
            test::shell_quote(VT_APP_BINARY) + " " + args + " 2>/dev/null";
        EXPECT_EQ(test::run_command(cmd, &out), 0) << args;
        EXPECT_EQ(out, "Veltrane Casemire startup check passed\n");
        EXPECT_EQ(count_files(home.path()), 0u) << "start-up check created files";
    }
    // The option must match as a whole word: with the extra s it does not count, and a2 is found
    // although it comes last. The arrays are writable because argv holds plain char pointers.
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
        // Here DISPLAY exists but is empty, which must count as no display; a test for mere
        // presence would leave the platform unchosen and fail the check below.
        test::ScopedEnv d("DISPLAY", "");
        test::ScopedEnv w("WAYLAND_DISPLAY", nullptr);
        test::LogCapture logs;
        app::_ensure_qt_platform();
        EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
        EXPECT_TRUE(
            logs.contains("No DISPLAY or WAYLAND_DISPLAY set — selecting Qt 'offscreen' platform"));
        EXPECT_FALSE(logs.contains("libxcb-cursor0"));
    }
}

TEST(Startup, QtMessageFilter)
{
    test::LogCapture logs;
    const QMessageLogContext ctx;
    // The handler is called directly, without being installed in Qt. Of the five messages the font
    // size warning and the debug one must vanish, which leaves three lines in the order sent.
    app::qt_message_handler(QtWarningMsg, ctx,
                            "QFont::setPointSize: Point size <= 0 (-1), must be greater than 0");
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
    EXPECT_TRUE(std::regex_search(
        lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - app\.main - WARNING - )")));
}

TEST(Startup, StylesheetFallsBackToDarkThenToNone)
{
    // QApplication keeps references to argc and argv, so both are declared before it and outlive
    // it.
    int argc = 1;
    char a0[] = "app_tests";
    char *argv[] = {a0};
    QApplication app(argc, argv);
    test::TempDir res;
    test::write_file(res / "styles" / "dark.qss", "QWidget { color: #eeeeee; }");
    test::LogCapture logs;
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"),
              (res / "styles" / "dark.qss").string());
    EXPECT_TRUE(
        logs.contains("Stylesheet not found at: " + (res / "styles" / "light.qss").string()));
    EXPECT_TRUE(logs.contains("Fallback to dark theme stylesheet"));
    EXPECT_EQ(app.styleSheet(), "QWidget { color: #eeeeee; }");
    // Stored names are not normalised here: "Light" looks for Light.qss.
    test::write_file(res / "styles" / "light.qss", "QWidget { color: #111111; }");
    // light.qss is there by now, yet Light still ends at dark. This holds on a file system that
    // tells upper from lower case; elsewhere Light.qss would open light.qss.
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "Light"),
              (res / "styles" / "dark.qss").string());
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"),
              (res / "styles" / "light.qss").string());
    fs::remove_all(res / "styles");
    // With the folder gone the fallback is missing too, and the empty string is how the caller
    // learns that no sheet was found.
    EXPECT_EQ(app::apply_startup_stylesheet(app, res.str(), "light"), "");
    // The shipped resources exist for both themes.
    EXPECT_TRUE(fs::exists(get_resource_path("styles/dark.qss")));
    EXPECT_TRUE(fs::exists(get_resource_path("styles/light.qss")));
    EXPECT_TRUE(fs::exists(resource_path("resources/icons/app.ico")));
    EXPECT_TRUE(fs::exists(get_resource_path("veltrane_logo.png")));
}

// The real program, run until its log shows `line` (or it ends, or a generous bound passes), then
// asked to stop. Waits on what the program says, not on a fixed time.
struct RunUntil
{
    QString output;
    bool seen = false;
    // Sampled before the process is asked to stop; a program that printed the line and then quit
    // by itself shows false here.
    bool still_running = false;
};

RunUntil run_program_until(const QStringList &args, const fs::path &home, const std::string &line)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", QString::fromStdString(home.string()));
    process.setProcessEnvironment(env);
    // The streams are merged so that the awaited line is found whichever of the two the log goes
    // to.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromUtf8(VT_APP_BINARY), args);
    RunUntil result;
    if (!process.waitForStarted(60000))
        return result;
    QElapsedTimer clock;
    clock.start();
    while (!result.seen && process.state() == QProcess::Running && clock.elapsed() < 120000) {
        // Waits at most a second at a time, so a silent program still has its state and the 120
        // second bound checked again.
        process.waitForReadyRead(1000);
        result.output += QString::fromUtf8(process.readAll());
        // The search runs over all output so far, since one read may end in the middle of the
        // line.
        result.seen = result.output.contains(QString::fromStdString(line));
    }
    // Must come before terminate, after which a stopped process would say nothing about the
    // program.
    result.still_running = process.state() == QProcess::Running;
    process.terminate();
    if (!process.waitForFinished(30000))
        process.kill();
    process.waitForFinished(30000);
    result.output += QString::fromUtf8(process.readAll());
    return result;
}

TEST(Startup, OpensTheMainWindowWithTheStoredTheme)
{
    // It must reach the event loop with the main window shown, on the stored theme's style
    // sheet, and still be running when asked to stop.
    test::TempDir home;
    test::write_file(home / ".config" / "vtcasemire" / "settings.json", "{\"theme\": \"light\"}");
    const auto run = run_program_until({}, home.path(), "Application window displayed");
    EXPECT_TRUE(run.seen) << run.output.toStdString();
    EXPECT_TRUE(run.still_running) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(
        QString::fromStdString("Stylesheet loaded from: " + get_resource_path("styles/light.qss"))))
        << run.output.toStdString();
    // This is the file that failure records go to, so its absence shows that no start-up failure
    // was recorded.
    EXPECT_FALSE(fs::exists(home / ".config" / "vtcasemire" / "startup.log"));
}

TEST(Startup, HelpAndVersionAnswerWithoutADisplay)
{
    for (const std::string arg : {"--version", "-v"}) {
        test::TempDir home;
        std::string out;
        const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" +
                                test::shell_quote(home.str()) + " " +
                                test::shell_quote(VT_APP_BINARY) + " " + arg + " 2>/dev/null";
        EXPECT_EQ(test::run_command(cmd, &out), 0) << arg;
        EXPECT_EQ(out, "Veltrane Casemire 0.1.0\n");
        EXPECT_EQ(count_files(home.path()), 0u);
    }
    std::string help;
    EXPECT_EQ(
        test::run_command("env -u DISPLAY " + test::shell_quote(VT_APP_BINARY) + " --help", &help),
        0);
    EXPECT_NE(help.find("Usage: vtcasemire [options] [case.vtvproj]"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
    EXPECT_NE(help.find("--startup-check"), std::string::npos) << help;
}

TEST(Startup, CommandLineNamesCaseFilesAndLeavesTheRest)
{
    struct Case
    {
        QStringList args;
        bool help, version;
        QStringList files, ignored;
    };
    // The suffix is matched without regard to case, so A.VTVPROJ is a case file while notes.txt is
    // ignored. An unknown option lands in ignored without its dashes, and neither it nor -v keeps
    // a following file from being picked up.
    const std::vector<Case> cases = {
        {{"vtcasemire"}, false, false, {}, {}},
        {{"vtcasemire", "/cases/a.vtvproj"}, false, false, {"/cases/a.vtvproj"}, {}},
        {{"vtcasemire", "A.VTVPROJ", "notes.txt"}, false, false, {"A.VTVPROJ"}, {"notes.txt"}},
        {{"vtcasemire", "--help"}, true, false, {}, {}},
        {{"vtcasemire", "-v", "x.vtvproj"}, false, true, {"x.vtvproj"}, {}},
        {{"vtcasemire", "--frobnicate", "x.vtvproj"}, false, false, {"x.vtvproj"}, {"frobnicate"}},
    };
    for (const auto &c : cases) {
        const auto parsed = app::parse_command_line(c.args);
        const std::string label = c.args.join(' ').toStdString();
        EXPECT_EQ(parsed.help, c.help) << label;
        EXPECT_EQ(parsed.version, c.version) << label;
        EXPECT_EQ(parsed.case_files, c.files) << label;
        EXPECT_EQ(parsed.ignored, c.ignored) << label;
    }
}

TEST(Startup, OpensTheCaseNamedOnTheCommandLine)
{
    test::TempDir home;
    const fs::path file = home / "cases" / "quay.vtvproj";
    Project project;
    project.name = "Quay";
    // Stops here on failure, since the run below would otherwise wait up to two minutes for a line
    // that cannot come.
    ASSERT_TRUE(project.save(file.string()));
    auto run = run_program_until({QString::fromStdString(file.string())}, home.path(),
                                 "Opened project: " + file.string());
    EXPECT_TRUE(run.seen) << run.output.toStdString();
    EXPECT_TRUE(run.still_running);

    // A case file that is not there is reported (and the window stays up).
    const fs::path missing = home / "cases" / "gone.vtvproj";
    run = run_program_until({QString::fromStdString(missing.string())}, home.path(),
                            "The case file named on the command line does not exist: " +
                                missing.string());
    EXPECT_TRUE(run.seen) << run.output.toStdString();
    EXPECT_TRUE(run.still_running);
}
