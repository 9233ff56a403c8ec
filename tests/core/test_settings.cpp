/*
 * Checks how the settings record is read from and written to a JSON file below the home directory,
 * and how a separate saver writes it. The fixture points HOME at a temporary directory, so both
 * loading and saving resolve their path inside it. Most cases plant a file or an obstacle at that
 * path, then check the loaded fields, the return value or the printed message. Loading falls back
 * to defaults on bad input, while saving reports failure by returning false. The recent-project
 * list is tested in memory, without the fixture.
 */
#include <optional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/settings.h"
#include "support/python_json.h"
#include "support/test_support.h"

using namespace casemire;
namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test
{
protected:
    // Must stay declared before env, whose initializer calls home.str(); members are built in
    // declaration order and destroyed in reverse, so env also goes before the directory does.
    test::TempDir home;
    test::ScopedEnv env{"HOME", home.str().c_str()};
    // Built from home and not from HOME, so it still names the original location when a test
    // points HOME elsewhere.
    fs::path config() const { return home / ".config/vtcasemire/settings.json"; }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing)
{
    EXPECT_EQ(Settings::_get_config_path(), config());
    const Settings s = Settings::load();
    EXPECT_TRUE(s.recent_projects.empty());
    EXPECT_EQ(s.max_recent_projects, 10);
    EXPECT_EQ(s.default_analytics, std::vector<std::string>{"motion"});
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.auto_save_interval_minutes, 5);
    EXPECT_EQ(s.max_backups, 5);
    EXPECT_EQ(s.batch_processes, 0); // as many as the machine allows
    // Loading is a pure read: even the parent directory must not appear.
    EXPECT_FALSE(fs::exists(home / ".config"));
}

TEST_F(SettingsTest, SavedFileIsByteIdenticalToPythonAndKeepsFieldOrder)
{
    Settings s;
    // Covers a two-byte UTF-8 character and a four-byte one outside the Basic Multilingual Plane,
    // which a writer that escapes to ASCII has to spell as a surrogate pair.
    s.recent_projects = {"/cases/Caf\xc3\xa9/case.vtvproj", "/cases/\xf0\x9f\x93\xb9/b.vtvproj"};
    s.default_playback_speed = 0.25;
    s.last_video_directory = "/media/ÜSB";
    ASSERT_TRUE(s.save());
    const std::string text = test::read_file(config());
    // The expected text is made from the saved file itself, so this checks form, not whether the
    // right values were written; the checks below do that.
    EXPECT_EQ(text, test::python_redump(config()));
    const std::vector<std::string> order = {"recent_projects",
                                            "max_recent_projects",
                                            "default_analytics",
                                            "default_playback_speed",
                                            "theme",
                                            "generate_thumbnails",
                                            "thumbnail_size",
                                            "last_video_directory",
                                            "last_project_directory",
                                            "auto_save_enabled",
                                            "auto_save_interval_minutes",
                                            "backup_on_save",
                                            "max_backups",
                                            "batch_processes"};
    size_t pos = 0;
    for (const auto &key : order) {
        // Searching from the previous key's position turns presence into an order check: were
        // "theme" written before "default_playback_speed", the search would start past it and
        // return npos. The surrounding quotes rule out a match on part of a longer key.
        const size_t at = text.find("\"" + key + "\"", pos);
        ASSERT_NE(at, std::string::npos) << key;
        pos = at;
    }
    EXPECT_NE(text.find("\"default_playback_speed\": 0.25"), std::string::npos);
    EXPECT_NE(text.find("\"thumbnail_size\": [\n    160,\n    90\n  ]"), std::string::npos);

    const Settings back = Settings::load();
    EXPECT_EQ(back.recent_projects, s.recent_projects);
    EXPECT_EQ(back.last_video_directory, s.last_video_directory);
}

TEST_F(SettingsTest, UnknownKeysDropAndMissingKeysDefault)
{
    test::write_file(
        config(),
        R"({"theme": "light", "legacy_option": 3, "max_backups": 9, "batch_processes": 3})");
    Settings s = Settings::load();
    EXPECT_EQ(s.theme, "light");
    EXPECT_EQ(s.max_backups, 9);
    EXPECT_EQ(s.batch_processes, 3);
    EXPECT_TRUE(s.auto_save_enabled);
    ASSERT_TRUE(s.save());
    EXPECT_EQ(test::read_file(config()).find("legacy_option"), std::string::npos);
}

TEST_F(SettingsTest, MalformedOrHostileFilesGiveDefaultsWithoutCrashing)
{
    // The flag says whether loading prints an error. Text that cannot be read as a JSON object
    // does; an object whose fields have wrong types does not, and those fields silently keep their
    // defaults. So 2.5 for max_recent_projects yields 10, not a truncated 2.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"{\"theme\": ", true},           // truncated
        {"[1, 2, 3]", true},              // not an object
        {"\xff\xfe garbage", true},       // not JSON at all
        {std::string(200000, '{'), true}, // hostile nesting
        {"", true},                       // empty file
        {R"({"theme": 5, "max_backups": "many", "recent_projects": [1, 2], "thumbnail_size": "big",
             "auto_save_enabled": "yes", "max_recent_projects": 2.5})",
         false}, // wrong types
    };
    for (const auto &[content, prints_error] : cases) {
        test::write_file(config(), content);
        test::CaptureStdout out;
        const Settings s = Settings::load();
        EXPECT_EQ(s.theme, "dark");
        EXPECT_EQ(s.max_backups, 5);
        EXPECT_TRUE(s.recent_projects.empty());
        EXPECT_TRUE(s.auto_save_enabled);
        EXPECT_EQ(s.max_recent_projects, 10);
        // rfind with position 0 can match only at the start, so this is a prefix test, and
        // comparing it with the flag also fails on an unexpected message.
        EXPECT_EQ(out.text().rfind("Error loading settings: ", 0) == 0, prints_error) << out.text();
    }
    // A malformed file is overwritten by the next save.
    test::write_file(config(), "{oops");
    ASSERT_TRUE(Settings::load().save());
    EXPECT_EQ(Settings::load().theme, "dark");
}

TEST_F(SettingsTest, SaveFailureReportsAndReturnsFalse)
{
    // A plain file where the configuration directory should be.
    test::write_file(home / ".config", "not a directory");
    test::CaptureStdout out;
    EXPECT_FALSE(Settings{}.save());
    EXPECT_EQ(out.text().rfind("Error saving settings: ", 0), 0u);
}

// A FIFO or a link to a device in the settings' place: start-up neither blocks nor replaces it.
TEST_F(SettingsTest, FileThatIsNotRegularIsNeitherReadNorReplaced)
{
    fs::create_directories(config().parent_path());
    const fs::path fifo = home / "settings.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The two targets fail differently: opening a FIFO for reading waits for a writer, while
    // /dev/null opens at once and reads as empty.
    for (const fs::path &target : {fifo, fs::path("/dev/null")}) {
        // Removes the link left by the previous pass, not its target; on the first pass there is
        // nothing to remove, which is no error.
        fs::remove(config());
        fs::create_symlink(target, config());
        test::CaptureStdout out;
        const Settings loaded = Settings::load(); // returns: a blocking open would hang here
        EXPECT_EQ(loaded.theme, "dark");
        EXPECT_NE(out.text().find("not a regular file"), std::string::npos) << out.text();
        Settings changed;
        changed.theme = "light";
        EXPECT_FALSE(changed.save());
        EXPECT_NE(out.text().find("not a regular file"), std::string::npos) << out.text();
        // Writing a new file and renaming it over the path would have replaced the link, even with
        // the target untouched.
        EXPECT_TRUE(fs::is_symlink(config()));
    }
    struct stat st
    {
    };
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The window hands its settings to a saver and goes on: the file ends up holding the newest
// record given, where the settings lived when it was given, however the writes were timed; a
// saver going away writes what it was given first.
TEST_F(SettingsTest, TheSaverWritesTheNewestRecordWhereItWasGiven)
{
    test::TempDir other;
    Settings settings;
    {
        std::optional<test::ScopedEnv> moved; // outlives the saver
        SettingsSaver saver;
        // The middle theme differs from the last, so a stale write finishing late would show up as
        // "dark".
        for (const char *theme : {"light", "dark", "light"}) {
            settings.theme = theme;
            saver.save(settings);
        }
        EXPECT_TRUE(saver.wait());
        EXPECT_EQ(Settings::load().theme, "light");
        settings.add_recent_project("/cases/quay.vtvproj");
        // No wait() follows, so this record reaches the disk only if the saver's destructor
        // finishes the pending write.
        saver.save(settings);
        // The home changes after the save was asked for: the record still goes to the old one.
        moved.emplace("HOME", other.str().c_str());
    }
    EXPECT_EQ(Settings::load().recent_projects, std::vector<std::string>{"/cases/quay.vtvproj"});
    EXPECT_FALSE(fs::exists(other / ".config"));
    // Text written is the record's own.
    EXPECT_EQ(test::read_file(config()), settings.file_text());
}

TEST_F(SettingsTest, TheSaverSaysWhenTheLastWriteFailed)
{
    test::write_file(home / ".config", "not a directory");
    test::CaptureStdout out;
    SettingsSaver saver;
    saver.save(Settings{});
    EXPECT_FALSE(saver.wait());
    EXPECT_EQ(out.text().rfind("Error saving settings: ", 0), 0u);
    fs::remove(home / ".config");
    // The same saver is used again once the obstacle is gone: an earlier failure must not stick to
    // later results.
    saver.save(Settings{});
    EXPECT_TRUE(saver.wait());
    EXPECT_TRUE(fs::is_regular_file(config()));
}

TEST(SettingsRecent, MovesExistingPathToFrontAndCapsTheList)
{
    Settings s;
    // Each path goes to the front, leaving 10 first and 1 last.
    for (int i = 1; i <= 10; ++i)
        s.add_recent_project("/p/" + std::to_string(i));
    ASSERT_EQ(s.recent_projects.size(), 10u);
    EXPECT_EQ(s.recent_projects.front(), "/p/10");

    // The list becomes 8, 10, 9, 7 and so on down to 1: the entry moves without being duplicated,
    // so nothing is dropped.
    s.add_recent_project("/p/8"); // third in the list
    EXPECT_EQ(s.recent_projects.size(), 10u);
    EXPECT_EQ(s.recent_projects[0], "/p/8");
    EXPECT_EQ(s.recent_projects[1], "/p/10");
    EXPECT_EQ(s.recent_projects[2], "/p/9");

    // With 1 at the end, adding an eleventh path pushes it out and leaves "/p/2" last.
    s.add_recent_project("/p/11"); // eleventh distinct path drops the oldest
    EXPECT_EQ(s.recent_projects.size(), 10u);
    EXPECT_EQ(s.recent_projects.back(), "/p/2");

    // Paths are compared as plain text: a different case or a doubled slash makes a separate
    // entry, so three spellings stand side by side.
    s.add_recent_project("/P/11");
    s.add_recent_project("/p//11");
    EXPECT_EQ(s.recent_projects[0], "/p//11");
    EXPECT_EQ(s.recent_projects[1], "/P/11");
    EXPECT_EQ(s.recent_projects[2], "/p/11");
}
