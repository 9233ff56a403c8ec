// The vtcore-rules configuration, password sources, the schedule agent on a simulated clock, and
// the command itself, against the loopback Hikvision simulator.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/fake_http/rule_simulators.h"
#include "support/test_support.h"
#include "vtcore/rules/agent.h"
#include "vtcore/rules/agent_state.h"
#include "vtcore/rules/hikvision.h"
#include "vtcore_log_capture.h"

namespace {

using namespace std::chrono;
using namespace casemire::test::fake_http;
using namespace vtcore::rules;
using casemire::test::TempDir;
using testing::HasSubstr;
using testing::Not;

const char *const USER = "admin";
// The punctuation in this value has a meaning of its own in URLs, XML and user:password pairs, so
// a place that does not escape it breaks the login. The leak checks look for the leading letters
// and digits alone, because that part stays the same when the rest is escaped.
const char *const PASSWORD = "S3cret&Pass:w0rd";

void write_file(const std::filesystem::path &path, const std::string &text, mode_t mode)
{
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode changes. Setting the mode with chmod makes it exact whatever the umask, and also
    // resets the mode of a file that was there before.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// One device entry with one rule, which the tests change field by field. The trigger ID is put
// together from channel 2, type VMD and the simulator's trigger VMD-2, so it has to match what
// set_triggers installs. "Weekday" has a capital and "weekend" has none, so parsing this entry
// also shows that day names are read without regard to case.
nlohmann::json device_json(int port)
{
    return {{"name", "gate"},
            {"platform", "hikvision"},
            {"address", "127.0.0.1"},
            {"port", port},
            {"username", USER},
            {"password_env", "VT_TEST_GATE_PASSWORD"},
            {"timezone", "America/Chicago"},
            {"rules",
             {{{"rule", "trigger-ch2-VMD-VMD-2"},
               {"schedule",
                {{"Weekday", {{"start", "08:00"}, {"end", "17:00"}}},
                 {"weekend", {{"start", "10:00"}, {"end", "11:00"}}}}}}}}};
}

// --- Configuration and passwords ---

TEST(RulesConfig, ReadsDevicesRulesAndSchedules)
{
    auto doc = nlohmann::json{{"retry_seconds", 30}, {"devices", {device_json(8080)}}};
    // The second rule uses the other way to write a schedule, a list of windows instead of an
    // object keyed by day. That form can hold two windows for the same day, which one key per day
    // cannot.
    doc["devices"][0]["rules"].push_back(
        {{"rule", "Motion"},
         {"windows",
          {{{"day", "monday"}, {"start", "22:00"}, {"end", "06:00"}},
           {{"day", "monday"}, {"start", "12:00"}, {"end", "13:00"}}}}});
    const auto config = parse_rules_config(doc);
    EXPECT_EQ(config.retry_interval, seconds(30));
    ASSERT_EQ(config.devices.size(), 1u);
    const auto &d = config.devices[0];
    EXPECT_EQ(d.config.device_platform, "hikvision");
    EXPECT_EQ(d.config.device.http_port, 8080);
    // Parsing keeps the name of the password source and not a password. The field stays empty
    // until an adapter is made and read_password fills it in.
    EXPECT_TRUE(d.config.device.password.empty());
    ASSERT_EQ(d.rules.size(), 2u);
    EXPECT_EQ(d.rules[0].schedule.windows.size(), 2u);
    // The zone is written once on the device, and parsing hands it down to the schedule of the
    // rule.
    EXPECT_EQ(d.rules[0].schedule.timezone, std::optional<std::string>("America/Chicago"));
    ASSERT_EQ(d.rules[1].schedule.windows.size(), 2u);
    // The windows keep the order of the file. The one from 22:00 to 06:00 stays a single window
    // although it crosses midnight, so index 1 is the one starting at 12:00.
    EXPECT_EQ(d.rules[1].schedule.windows[1].from_time, hours(12));
}

TEST(RulesConfig, RefusesPasswordsAndBadEntries)
{
    auto with_password = nlohmann::json{{"devices", {device_json(80)}}};
    // The key has a capital here and is lower case in the command's test, so the refusal must not
    // hang on its spelling.
    with_password["devices"][0]["Password"] = PASSWORD;
    try {
        parse_rules_config(with_password);
        FAIL() << "a password in the configuration was accepted";
    } catch (const ConfigError &e) {
        // The message has to name the setting to use instead and must not repeat the value it
        // refuses, since errors end up in logs and on terminals.
        EXPECT_THAT(e.what(), HasSubstr("password_env"));
        EXPECT_THAT(e.what(), Not(HasSubstr("S3cret")));
    }
    // Each change is made to a fresh copy of a good document, so one case cannot hide behind the
    // fault of the one before. The dump shows which document was accepted when a case fails.
    const auto refuses = [](const std::function<void(nlohmann::json &)> &change) {
        auto doc = nlohmann::json{{"devices", {device_json(80)}}};
        change(doc["devices"][0]);
        EXPECT_THROW(parse_rules_config(doc), ConfigError) << doc.dump();
    };
    refuses([](auto &d) { d["platform"] = "dahua"; });
    // The entry has no password_file either, so without this key there is no source for the
    // password. That is refused at parsing, before a device is contacted.
    refuses([](auto &d) { d.erase("password_env"); });
    refuses([](auto &d) { d["timezone"] = "Mars/Olympus"; });
    refuses([](auto &d) { d["rules"][0]["schedule"]["monday"]["start"] = "8 o'clock"; });
    refuses([](auto &d) {
        d["rules"][0]["schedule"] =
            nlohmann::json{{"someday", {{"start", "01:00"}, {"end", "02:00"}}}};
    });
}

TEST(RulesConfig, PasswordsFromTheEnvironmentOrAPrivateFile)
{
    TempDir dir;
    DeviceEntry d;
    d.name = "gate";
    d.password_env = "VT_TEST_GATE_PASSWORD";
    // The lookup is passed in as a function, so this test neither reads nor changes the
    // environment of its own process.
    const auto env = [](const std::string &name) -> std::optional<std::string> {
        if (name == "VT_TEST_GATE_PASSWORD")
            return std::string(PASSWORD);
        return std::nullopt;
    };
    EXPECT_EQ(read_password(d, env), PASSWORD);
    const auto none = [](const std::string &) -> std::optional<std::string> { return {}; };
    // A variable that is not set is an error. Going on with an empty password would cost a failed
    // login on the device.
    EXPECT_THROW(read_password(d, none), ConfigError);

    d.password_file = (dir / "gate.pw").string();
    // password_env is still set, but the lookup used from here on finds nothing, so the password
    // has to come from the file. The line break that editors leave at the end must not become part
    // of it.
    write_file(d.password_file, std::string(PASSWORD) + "\n", 0600);
    EXPECT_EQ(read_password(d, none), PASSWORD);
    // The modes give read access to group and others, read access to the group alone, and write
    // access to others alone. One bit beyond the owner's is enough for a refusal, and being able
    // to write counts as much as being able to read.
    for (const mode_t open_mode : {0644, 0640, 0602}) {
        ::chmod(d.password_file.c_str(), open_mode);
        try {
            read_password(d, none);
            FAIL() << "a password file of mode " << std::oct << open_mode << " was read";
        } catch (const ConfigError &e) {
            EXPECT_THAT(e.what(), HasSubstr("chmod 600"));
            EXPECT_THAT(e.what(), Not(HasSubstr("S3cret")));
        }
    }
    // A link to a private file is not followed.
    ::chmod(d.password_file.c_str(), 0600);
    // The target is back at 0600 and could be read by its own name, so the refusal below can come
    // only from the link.
    std::filesystem::create_symlink(d.password_file, dir / "link.pw");
    d.password_file = (dir / "link.pw").string();
    EXPECT_THROW(read_password(d, none), ConfigError);
}

TEST(RulesConfig, FixedOffsetZones)
{
    const auto t = sys_days(year(2026) / June / 1) + hours(12);
    // Offsets are seconds east of UTC: -21600 is six hours behind, so 12:00 UTC becomes 06:00, and
    // 19800 is five and a half hours ahead, giving 17:30. Local and system time are different
    // types, which is why both sides are compared as time since the epoch.
    const auto local = [&](int offset) {
        return vtcore::axis::CameraTimeZone::fixed_offset(std::chrono::seconds(offset))
            .to_local(vtcore::axis::SysTime(t))
            .time_since_epoch();
    };
    EXPECT_EQ(local(-21600), (t - hours(6)).time_since_epoch());
    EXPECT_EQ(local(19800), (t + hours(5) + minutes(30)).time_since_epoch());
}

TEST(AgentStateFile, PrivateReplacedWholeAndRefusedWhenOthersCanReachIt)
{
    TempDir dir;
    const auto path = dir / "state" / "state.json";
    const AgentStateFile state(path.string());
    // Neither the folder nor the file exists yet. That counts as an empty state and not as an
    // error, because a first run starts this way.
    EXPECT_TRUE(state.device("hikvision://192.0.2.5:80").empty());
    // The callback changes the device's record in place. The first update also has to create the
    // folder, with mode 0700, and the file, with mode 0600, which the checks below confirm.
    state.update_device("hikvision://192.0.2.5:80", [](nlohmann::json &record) {
        record["rules"]["r"] = {{"kept", 1}};
    });
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // memory() is a view of one device's record: it finds under "r" what the callback stored in
    // record["rules"]["r"]. It goes to the file on use, so it also meets the mode check further
    // down.
    const auto memory = state.memory("hikvision://192.0.2.5:80");
    EXPECT_EQ(memory->recall("r"), std::optional<nlohmann::json>(nlohmann::json{{"kept", 1}}));
    memory->forget("r");
    // Forgetting the last rule leaves no empty "rules" object behind, so the device reads the same
    // as one that was never stored.
    EXPECT_TRUE(state.device("hikvision://192.0.2.5:80").empty());
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              2); // the file and its lock

    ::chmod(path.c_str(), 0644);
    try {
        // The device asked for has no record. The file's mode is checked before its content
        // matters, so even this lookup must fail.
        state.device("x");
        FAIL() << "a state file others can read was used";
    } catch (const ConfigError &e) {
        EXPECT_THAT(e.what(), HasSubstr("chmod 600"));
    }
    EXPECT_THROW(memory->remember("r", 1), ConfigError);
    // The text breaks off before its closing brace. write_file also puts the mode back to 0600, so
    // the error now comes from the content. A damaged file must not pass for an empty state, since
    // what was kept for re-arming would then be lost without a word.
    write_file(path, "{\"format\": \"vtcore-rules state\"", 0600);
    EXPECT_THROW(state.device("x"), ConfigError);
    std::filesystem::remove(path);
    // The link's target does not exist. A missing file reads as an empty state, as at the start of
    // this test, so the error shows that the link itself is refused.
    std::filesystem::create_symlink(dir / "elsewhere.json", path);
    EXPECT_THROW(state.device("x"), ConfigError);
}

TEST(RulesConfig, FilesAreReadWithSizeAndDepthLimits)
{
    TempDir dir;
    // The brackets balance, so this is well-formed JSON: 100 arrays one inside the other, or 101
    // levels with the object around them.
    std::string deep = std::string(100, '[') + std::string(100, ']');
    write_file(dir / "deep.json", "{\"devices\": " + deep + "}", 0600);
    EXPECT_THROW(load_rules_config((dir / "deep.json").string()), ConfigError);
    std::filesystem::create_symlink(dir / "deep.json", dir / "link.json");
    EXPECT_THROW(load_rules_config((dir / "link.json").string()), ConfigError);
    write_file(dir / "big.json", std::string(5 * 1024 * 1024, ' '), 0600);
    EXPECT_THROW(load_rules_config((dir / "big.json").string()), ConfigError);
}

// --- The agent on a simulated clock ---

class SimulatedClock : public AgentClock
{
public:
    SysSeconds t;
    // The last instant that can be slept to. A deadline equal to it is still reached, a later one
    // is refused.
    SysSeconds end;
    // Called after the time has moved and before the agent acts on the wake. A test can therefore
    // switch the device on or off for that very wake, and what it observes is the state left by
    // the wake before.
    std::function<void(SysSeconds)> on_advance;

    SysSeconds now() override { return t; }
    // Takes no real time, so days pass in a moment. The tests run the agent with an empty stop
    // token, so refusing a deadline beyond `end` is what bounds a run.
    bool sleep_until(SysSeconds deadline, std::stop_token stop) override
    {
        if (stop.stop_requested() || deadline > end)
            return false;
        // A deadline that has already passed must not turn the clock back.
        t = std::max(t, deadline);
        if (on_advance)
            on_advance(t);
        return true;
    }
};

// An instant in December 2026, given in UTC. Chicago is at UTC-6 then, so utc(14, 14) is Monday
// 08:00 there, the start of the weekday window, and utc(14, 23) is 17:00, its end.
SysSeconds utc(int day_of_december, int h, int m = 0, int s = 0)
{
    return sys_days(year(2026) / December / day_of_december) + hours(h) + minutes(m) + seconds(s);
}

// An agent's surroundings: a simulated recorder with one trigger, and a configuration pointing at
// it. Members are built in the order they are declared, so the simulator has its port before the
// constructor's body writes that port into the configuration, and the log capture, declared first,
// is in place before the simulator starts.
class AgentTest : public testing::Test
{
protected:
    AgentTest()
        : sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr)
        , rules(sim)
    {
        // The trigger starts with one notification, which means armed. A test that begins outside
        // the window therefore sees a disarm as the first change.
        rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}}}});
        auto doc =
            nlohmann::json{{"retry_seconds", 60}, {"devices", {device_json(sim.server().port())}}};
        config = parse_rules_config(doc);
    }

    // The password goes through read_password, as in real use, with a lookup that answers every
    // name with it. It is captured by value because the returned function outlives the parameter,
    // and it is put into a copy of the device's settings, so the configuration itself stays
    // without one.
    AdapterMaker maker(std::string password = PASSWORD)
    {
        return [password](const DeviceEntry &d) {
            DeviceConfig c = d.config;
            c.device.password = read_password(
                d, [&](const std::string &) { return std::optional<std::string>(password); });
            return get_adapter(c);
        };
    }

    // Here a trigger is armed when it has something to do: disarming empties its notifications.
    // This asks the simulator and not the agent, so the two can be checked against each other.
    bool armed() const { return !rules.trigger("VMD-2")->notifications.empty(); }

    VtcoreLogCapture log;
    HikvisionSimulator sim;
    HikvisionRules rules;
    RulesConfig config;
};

TEST_F(AgentTest, ArmsAndDisarmsAtTheEdgesAndCatchesUpAfterAnOutage)
{
    // Monday 2026-12-14 06:00 in Chicago (UTC-6); the device goes down on Tuesday from 07:00 to
    // 09:30 local, across the 08:00 edge.
    SimulatedClock clock;
    clock.t = utc(14, 12);
    // Tuesday 18:00 in Chicago, one hour after that day's window ends. The run thus holds both
    // edges of two days.
    clock.end = utc(16, 0);
    std::vector<std::pair<SysSeconds, bool>> device_state;
    clock.on_advance = [&](SysSeconds t) {
        // The outage includes its first instant and not its last, so the wake at 15:30 UTC already
        // finds the device up and its attempt succeeds.
        sim.drop = t >= utc(15, 13) && t < utc(15, 15, 30);
        if (!sim.drop)
            device_state.emplace_back(t, armed());
    };
    RuleAgent agent(config, maker(), clock);
    agent.run({});

    std::vector<RuleAgent::Change> done;
    int failed = 0;
    // The agent records failed attempts as changes too, with `applied` false. They must all be
    // tries to arm, from the missed 08:00 edge until the device returns. The first hour of the
    // outage has none, because nothing was due then.
    for (const auto &c : agent.changes()) {
        if (c.applied) {
            done.push_back(c);
        } else {
            ++failed;
            EXPECT_TRUE(c.armed);
            EXPECT_GE(c.at, utc(15, 14));
            EXPECT_LT(c.at, utc(15, 15, 30));
        }
    }
    ASSERT_EQ(done.size(), 5u);
    // The list is the disarm at the start, Monday's two edges, Tuesday's arming moved from 14:00
    // to 15:30 UTC by the outage, and Tuesday's end at its normal time.
    const std::vector<std::pair<SysSeconds, bool>> expected{{utc(14, 12), false},
                                                            {utc(14, 14), true},
                                                            {utc(14, 23), false},
                                                            {utc(15, 15, 30), true},
                                                            {utc(15, 23), false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(done[i].at, expected[i].first) << i;
        EXPECT_EQ(done[i].armed, expected[i].second) << i;
    }
    // Tried once a minute while down: 14:00 to 15:29.
    EXPECT_EQ(failed, 90);
    EXPECT_FALSE(armed());
    // The state is looked up by the device's name and the rule's text as the configuration has it.
    EXPECT_EQ(agent.applied_state("gate", "trigger-ch2-VMD-VMD-2"), std::optional<bool>(false));
    // The device was in the wanted state at every moment the agent woke while it was up.
    const vtcore::schedule::ScheduleFilter filter(config.devices[0].rules[0].schedule.windows);
    const auto chicago = vtcore::axis::CameraTimeZone::from_text("America/Chicago");
    // (Observed as the agent wakes, before it acts: the state of the second before; the wake that
    // ends the outage is the one moment the device is behind.)
    for (const auto &[t, state] : device_state) {
        if (t > utc(14, 12) && t != utc(15, 15, 30)) {
            // For example, the wake at 14:00 UTC on Monday still sees the trigger disarmed, and
            // one second earlier it is 07:59:59 in Chicago, outside the window. Without taking off
            // the second, every edge would look like a mismatch.
            EXPECT_EQ(state, filter.is_active_at(t - seconds(1), chicago))
                << t.time_since_epoch().count();
        }
    }
    EXPECT_TRUE(log.contains("catching up"));
    for (const auto &line : log.lines())
        EXPECT_THAT(line, Not(HasSubstr("S3cret")));
    for (const auto &r : sim.server().requests())
        EXPECT_THAT(r.target, Not(HasSubstr("S3cret")));
}

TEST_F(AgentTest, RulesNamedInsteadOfIdAndDeviceZoneWhenNoneConfigured)
{
    // The device says its zone is UTC+1 ("CST-1:00:00"): Monday 18:00 there, 11:00 in Chicago.
    config.devices[0].rules[0].rule = "Ch2: Vmd";
    // In Chicago's zone this moment lies inside the 08:00 to 17:00 window and the trigger would
    // stay armed. The disarm below can therefore come only from the zone the device reports.
    config.devices[0].timezone.reset();
    SimulatedClock clock;
    clock.t = utc(14, 17);
    clock.end = utc(14, 17);
    RuleAgent agent(config, maker(), clock);
    // tick() makes one pass and returns when the next is due, without sleeping, so a test can step
    // the agent by hand.
    const auto next = agent.tick();
    ASSERT_EQ(agent.changes().size(), 1u);
    EXPECT_TRUE(agent.changes()[0].applied);
    EXPECT_FALSE(armed());
    EXPECT_TRUE(agent.all_in_state());
    // The next edge is Tuesday 08:00 on the device's clock.
    EXPECT_EQ(next, utc(15, 7));
}

TEST_F(AgentTest, DeviceDownAtStartIsRetried)
{
    sim.drop = true;
    config.devices[0].timezone.reset();
    SimulatedClock clock;
    clock.t = utc(14, 17);
    clock.end = utc(14, 18);
    RuleAgent agent(config, maker(), clock);
    // The device's zone is not known yet, so no edge can be worked out. The next pass is due after
    // the retry interval of 60 seconds instead.
    EXPECT_EQ(agent.tick(), utc(14, 17, 1));
    EXPECT_FALSE(agent.all_in_state());
    // This checks that there is no value at all. An optional holding false would count as true
    // here, and it would mean that a disarm had been applied.
    EXPECT_FALSE(agent.applied_state("gate", "trigger-ch2-VMD-VMD-2"));
    sim.drop = false;
    clock.t = utc(14, 17, 1);
    agent.tick();
    EXPECT_FALSE(armed());
    EXPECT_TRUE(agent.all_in_state());
}

TEST_F(AgentTest, RulesGivenByNameAreFoundOnceADeviceDownAtStartAnswers)
{
    sim.drop = true;
    // A name can be matched to a trigger only with the device's own list, which cannot be fetched
    // during the first five minutes.
    config.devices[0].rules[0].rule = "Ch2: Vmd";
    SimulatedClock clock;
    clock.t = utc(14, 12);
    clock.end = utc(14, 13);
    clock.on_advance = [&](SysSeconds t) { sim.drop = t < utc(14, 12, 5); };
    RuleAgent agent(config, maker(), clock);
    agent.run({});
    // Down at 12:00 (06:00 in Chicago, outside the window): disarmed once it answered.
    EXPECT_FALSE(armed());
    EXPECT_EQ(agent.applied_state("gate", "Ch2: Vmd"), std::optional<bool>(false));
    // While the device is down the name must stay unresolved. Handing it on as if it were an ID
    // would bring up this message.
    EXPECT_FALSE(log.contains("Unknown Hikvision rule ID format"));
    EXPECT_TRUE(rules.misses().empty());
}

TEST_F(AgentTest, ARefusedPasswordIsSentOnceAndTheDeviceLeftAlone)
{
    // The device locks the account after three refused logins; the agent retries every second.
    sim.lock_after = 3;
    auto doc =
        nlohmann::json{{"retry_seconds", 1}, {"devices", {device_json(sim.server().port())}}};
    config = parse_rules_config(doc);
    SimulatedClock clock;
    clock.t = utc(14, 12);
    // One hour with a retry each second leaves room for thousands of logins, so an ordinary retry
    // would reach the lock within seconds.
    clock.end = utc(14, 13);
    RuleAgent agent(config, maker("wrong"), clock);
    agent.run({});
    EXPECT_EQ(sim.bad_logins(), 1);
    EXPECT_FALSE(sim.locked());
    EXPECT_FALSE(agent.all_in_state());
    // The refusal is logged once and not at each wake, or it would fill the log.
    int told = 0;
    for (const auto &line : log.lines())
        told += line.find("refused the user name and password") != std::string::npos ? 1 : 0;
    EXPECT_EQ(told, 1);
}

TEST_F(AgentTest, ALongBackOffSetInTheConfigurationTriesARefusedLoginAgain)
{
    auto doc = nlohmann::json{{"retry_seconds", 1},
                              {"login_retry_seconds", 3600},
                              {"devices", {device_json(sim.server().port())}}};
    config = parse_rules_config(doc);
    SimulatedClock clock;
    clock.t = utc(14, 12);
    // The run stops at 15:30, before a fifth attempt would be due at 16:00. The retry interval of
    // one second applies to other failures and does not shorten the wait after a refused login.
    clock.end = utc(14, 15, 30);
    RuleAgent agent(config, maker("wrong"), clock);
    agent.run({});
    // Tried at 12:00, 13:00, 14:00 and 15:00.
    EXPECT_EQ(sim.bad_logins(), 4);
    // A wait this short is refused at parsing, although it is longer than retry_seconds: an
    // attempt each minute could still lock the account.
    doc["login_retry_seconds"] = 60;
    EXPECT_THROW(parse_rules_config(doc), ConfigError);
}

struct DeviceZoneCase
{
    const char *text;
    const char *iana;
    // A Sunday and the instant its 18:00 is on the device's clock.
    year_month_day sunday;
    SysSeconds six_pm;
};

class DeviceZone : public testing::TestWithParam<DeviceZoneCase>
{
};

TEST_P(DeviceZone, TheAgentReadsTheZoneTextAsTheDeviceWritesIt)
{
    const auto &c = GetParam();
    VtcoreLogCapture log;
    HikvisionSimulator sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules rules(sim);
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}}}});
    // The simulator gets the text it reports and the zone's IANA name. The agent is told neither,
    // because the timezone is erased from its configuration below.
    sim.set_clock(c.text, c.iana);
    auto doc = nlohmann::json{{"devices", {device_json(sim.server().port())}}};
    doc["devices"][0].erase("timezone");
    doc["devices"][0]["rules"][0]["schedule"] = {
        {"sunday", {{"start", "18:00"}, {"end", "23:00"}}}};
    SimulatedClock clock;
    // From 06:00 UTC on Sunday to 06:00 UTC on Monday. That holds the whole window in both places:
    // in summer it runs from 16:00 to 21:00 UTC in Berlin, and in winter from 23:00 to 04:00 UTC
    // in New York, past midnight UTC.
    clock.t = sys_days(c.sunday) + hours(6);
    clock.end = sys_days(c.sunday) + days(1) + hours(6);
    RuleAgent agent(
        parse_rules_config(doc),
        [](const DeviceEntry &d) {
            DeviceConfig config = d.config;
            config.device.password = PASSWORD;
            return get_adapter(config);
        },
        clock);
    agent.run({});
    // The disarm at the start, the arming at 18:00 local time and the disarm five hours later. A
    // zone read wrongly shifts the last two.
    ASSERT_EQ(agent.changes().size(), 3u);
    EXPECT_FALSE(agent.changes()[0].armed);
    EXPECT_TRUE(agent.changes()[1].armed);
    EXPECT_EQ(agent.changes()[1].at, c.six_pm);
    EXPECT_EQ(agent.changes()[2].at, c.six_pm + hours(5));
}

// Offsets in these texts count west of Greenwich, so CST-1 is UTC+1. What follows the summer name
// differs: in the device's form it is the time added, so EST5:00:00EDT01:00:00 gives UTC-4 in July
// and 18:00 is 22:00 UTC. In the POSIX form EDT4 is the offset itself, again UTC-4. Reading the
// first form by the POSIX rule would put New York at UTC-1.
INSTANTIATE_TEST_SUITE_P(
    HalvesOfTheYear, DeviceZone,
    testing::Values(
        // Berlin as its recorders write it: UTC+2 in summer, UTC+1 in winter.
        DeviceZoneCase{"CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", "Europe/Berlin",
                       year(2026) / July / 5, sys_days(year(2026) / July / 5) + hours(16)},
        DeviceZoneCase{"CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00", "Europe/Berlin",
                       year(2026) / December / 13,
                       sys_days(year(2026) / December / 13) + hours(17)},
        // New York in the same form, and in the strict POSIX form some firmware send.
        DeviceZoneCase{"EST5:00:00EDT01:00:00,M3.2.0/02:00:00,M11.1.0/02:00:00", "America/New_York",
                       year(2026) / July / 5, sys_days(year(2026) / July / 5) + hours(22)},
        DeviceZoneCase{"EST5EDT4,M3.2.0,M11.1.0", "America/New_York", year(2026) / December / 13,
                       sys_days(year(2026) / December / 13) + hours(23)}));

// --- The command ---

struct Run
{
    // Stays -1 when the command could not be started or was ended by a signal. The tests expect 0
    // for success, 1 when a device could not be dealt with, and 2 for a configuration that is
    // refused.
    int status = -1;
    std::string output;
};

// A configuration for the command, with its state file in the test's folder.
nlohmann::json tool_config(const TempDir &dir, const std::vector<nlohmann::json> &devices)
{
    return {{"state_file", (dir / "state" / "state.json").string()},
            {"devices", nlohmann::json(devices)}};
}

// The arguments go to a shell as they are, so paths must not contain spaces or characters the
// shell treats specially. Error output is joined to normal output, so the checks for messages and
// for leaked passwords cover both.
Run run_tool(const std::string &args)
{
    Run r;
    FILE *pipe = ::popen((std::string(VTCORE_RULES_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buffer{};
    // Reads to the end before pclose. Closing early could cut off a command that is still writing
    // and change its exit status.
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        r.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(RulesCommand, TestsListsAndRefusesPasswordsInTheConfiguration)
{
    HikvisionSimulator sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules rules(sim);
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}}}});
    TempDir dir;
    const auto config = dir / "devices.json";
    // Others may read the configuration, since it holds no password; the strict mode is asked of
    // password and state files.
    write_file(config, tool_config(dir, {device_json(sim.server().port())}).dump(2), 0644);
    ::setenv("VT_TEST_GATE_PASSWORD", PASSWORD, 1);

    const auto test = run_tool("test " + config.string());
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_THAT(test.output, HasSubstr("gate: OK - Connected to Site recorder"));
    const auto list = run_tool("list " + config.string());
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_THAT(list.output, HasSubstr("trigger-ch2-VMD-VMD-2  Ch2: Vmd  armed"));
    EXPECT_THAT(list.output, HasSubstr("configured: weekday 08:00-17:00, weekend 10:00-11:00"));
    // This kind of device does not get a schedule written to it, so apply points to the command
    // that keeps the agent running.
    const auto apply = run_tool("apply " + config.string());
    EXPECT_THAT(apply.output, HasSubstr("use \"run\""));

    ::setenv("VT_TEST_GATE_PASSWORD", "wrong", 1);
    const auto refused = run_tool("test " + config.string());
    // A refused login is the device's answer and gives 1. A bad configuration, below, gives 2, so
    // a script can tell them apart.
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("gate: FAILED"));

    auto with_password = tool_config(dir, {device_json(sim.server().port())});
    with_password["devices"][0]["password"] = PASSWORD;
    write_file(config, with_password.dump(), 0600);
    const auto bad = run_tool("test " + config.string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_THAT(bad.output, HasSubstr("passwords are never read from the configuration"));
    EXPECT_EQ(run_tool("test " + config.string() + " --password x").status, 2);
    ::unsetenv("VT_TEST_GATE_PASSWORD");
    for (const auto *out : {&test.output, &list.output, &refused.output, &bad.output})
        EXPECT_THAT(*out, Not(HasSubstr("S3cret")));
    for (const auto &r : sim.server().requests())
        EXPECT_THAT(r.target, Not(HasSubstr("S3cret")));
}

TEST(RulesCommand, ALaterRunArmsATriggerWithWhatAnEarlierRunRemoved)
{
    HikvisionSimulator sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules rules(sim);
    // Two notifications, so that giving back just one of them, or a default one, would show in the
    // comparison after re-arming.
    const std::vector<HikvisionRules::Notification> methods{{"record", "record", "beginning"},
                                                            {"center", "center", "beginning"}};
    rules.set_triggers({{"VMD-1", "VMD", "", "1", methods}});
    TempDir dir;
    auto device = device_json(sim.server().port());
    device["rules"][0]["rule"] = "trigger-ch1-VMD-VMD-1";
    device.erase("password_env");
    device["password_file"] = (dir / "gate.pw").string();
    write_file(dir / "gate.pw", PASSWORD, 0600);
    // Off all week, then on all week: each run is its own process, as from cron.
    const auto run_with = [&](const nlohmann::json &windows) {
        device["rules"][0].erase("schedule");
        device["rules"][0]["windows"] = windows;
        write_file(dir / "devices.json", tool_config(dir, {device}).dump(), 0600);
        return run_tool("run " + (dir / "devices.json").string() + " --once");
    };
    // A window from 00:00 to 00:00 is a full day, and weekday and weekend together fill the week.
    // The command uses the real clock, so this and the empty list are the schedules whose outcome
    // does not depend on when the test runs.
    const nlohmann::json always =
        nlohmann::json::array({{{"day", "weekday"}, {"start", "00:00"}, {"end", "00:00"}},
                               {{"day", "weekend"}, {"start", "00:00"}, {"end", "00:00"}}});

    const auto off = run_with(nlohmann::json::array());
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_THAT(off.output, HasSubstr("Disarmed rule trigger-ch1-VMD-VMD-1 on device gate"));
    EXPECT_TRUE(rules.trigger("VMD-1")->notifications.empty());
    const auto state = dir / "state" / "state.json";
    struct stat st
    {
    };
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream kept;
    kept << std::ifstream(state).rdbuf();
    // Disarming empties the trigger on the device, so the removed notifications must be on disk
    // before the process ends, or the next run could not put them back.
    EXPECT_THAT(kept.str(), HasSubstr("record"));
    EXPECT_THAT(kept.str(), Not(HasSubstr("S3cret")));

    const auto on = run_with(always);
    EXPECT_EQ(on.status, 0) << on.output;
    EXPECT_THAT(on.output, HasSubstr("Armed rule trigger-ch1-VMD-VMD-1 on device gate"));
    EXPECT_EQ(rules.trigger("VMD-1")->notifications, methods);

    // Without the state file nothing says what the trigger did: it is not armed with less.
    EXPECT_EQ(run_with(nlohmann::json::array()).status, 0);
    std::filesystem::remove(state);
    const auto lost = run_with(always);
    EXPECT_EQ(lost.status, 1);
    EXPECT_THAT(lost.output, HasSubstr("left disarmed rather than armed with less"));
    EXPECT_TRUE(rules.trigger("VMD-1")->notifications.empty());
    for (const auto *out : {&off.output, &on.output, &lost.output})
        EXPECT_THAT(*out, Not(HasSubstr("S3cret")));
}

TEST(RulesCommand, RunOnceSaysWhenNothingCouldBeDoneAndKeepsARefusalAcrossRuns)
{
    HikvisionSimulator sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules rules(sim);
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}}}});
    TempDir dir;
    auto device = device_json(sim.server().port());
    device.erase("timezone");
    device.erase("password_env");
    device["password_file"] = (dir / "gate.pw").string();
    write_file(dir / "gate.pw", PASSWORD, 0600);
    const auto config = dir / "devices.json";
    write_file(config, tool_config(dir, {device}).dump(), 0600);
    const auto run = [&] { return run_tool("run " + config.string() + " --once"); };

    // Down, with no zone configured: nothing could be done.
    sim.drop = true;
    // The rule cannot even be judged, as the zone would have to come from the device. A single
    // pass must report that with its exit status, because no later pass in the same process will
    // make up for it.
    const auto down = run();
    EXPECT_EQ(down.status, 1) << down.output;
    EXPECT_THAT(down.output, HasSubstr("not reachable"));
    sim.drop = false;

    // A wrong password is sent once; the next run leaves the device alone and says why.
    write_file(dir / "gate.pw", "wrong", 0600);
    const auto refused = run();
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_EQ(sim.bad_logins(), 1);
    // Counts every request and not just logins, so the next run has to stay off the network
    // completely. The refusal reaches that new process through the state file.
    const auto requests = sim.server().request_count();
    const auto again = run();
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.output, HasSubstr("refused the user name and password"));
    EXPECT_EQ(sim.server().request_count(), requests);
    // The hold covers the other commands too, or listing the rules would spend another login
    // attempt.
    const auto listed = run_tool("list " + config.string());
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(sim.server().request_count(), requests);

    // A new password in the file is tried.
    write_file(dir / "gate.pw", PASSWORD, 0600);
    // The hold belongs to the password that was refused. A different one is tried at once, without
    // waiting and without clearing the state by hand.
    const auto fixed = run();
    EXPECT_EQ(fixed.status, 0) << fixed.output;
    EXPECT_EQ(sim.bad_logins(), 1);
    for (const auto *out : {&down.output, &refused.output, &again.output, &fixed.output})
        EXPECT_THAT(*out, Not(HasSubstr("S3cret")));
}

TEST(RulesCommand, AxisRulesGoByTheCamerasNamesAndAreFoundAfterTheyWereRebuilt)
{
    AxisSimulator sim(USER, PASSWORD);
    AxisRules rules(sim);
    rules.set_rules({{"1", "Record on motion", true, "", {}, "3"},
                     {"2", "Tamper & notify", true, "", {}, "4"}});
    TempDir dir;
    // One rule is given by its name and the other by its ID, "2". The ID is the harder case, since
    // applying a schedule changes it.
    nlohmann::json device{
        {"name", "lobby"},
        {"platform", "axis"},
        {"address", "127.0.0.1"},
        {"port", sim.server().port()},
        {"username", USER},
        {"password_file", (dir / "lobby.pw").string()},
        {"rules",
         {{{"rule", "Record on motion"},
           {"schedule", {{"weekday", {{"start", "18:00"}, {"end", "07:00"}}}}}},
          {{"rule", "2"},
           {"windows", {{{"day", "monday"}, {"start", "08:00"}, {"end", "12:00"}}}}}}}};
    const auto config = dir / "devices.json";
    write_file(config, tool_config(dir, {device}).dump(), 0600);
    write_file(dir / "lobby.pw", PASSWORD, 0600);

    const auto list = run_tool("list " + config.string());
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_THAT(list.output, HasSubstr("  1  Record on motion  armed\n"));
    EXPECT_THAT(list.output, HasSubstr("  2  Tamper & notify  armed\n"));

    const auto first = run_tool("apply " + config.string());
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_THAT(first.output, HasSubstr("lobby: Record on motion: schedule applied"));
    EXPECT_THAT(first.output, HasSubstr("lobby: 2: schedule applied"));
    // The window runs past midnight, from 18:00 to 07:00, yet it gives one rule for each weekday
    // it starts on and none for Saturday.
    for (const char *day : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"})
        EXPECT_TRUE(rules.rule_named(std::string("Record on motion [VT ") + day + "]")) << day;
    ASSERT_TRUE(rules.rule_named("Tamper & notify [VT Monday]"));
    // Disarming the template rebuilt it under a new id; the next run still finds it.
    const auto rebuilt = rules.rule_named("Tamper & notify")->id;
    ASSERT_NE(rebuilt, "2");
    const auto second = run_tool("apply " + config.string());
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_THAT(second.output, Not(HasSubstr("rule not found")));
    // The configuration still says "2", so the command follows the rule to its present ID and
    // tells the user about the move.
    EXPECT_THAT(second.output, HasSubstr("lobby: 2 is now rule " + rebuilt +
                                         " (Tamper & notify; it was rebuilt)"));
    // The ID is the same after the second run: applying a schedule that is already in place does
    // not rebuild the rule again.
    EXPECT_EQ(rules.rule_named("Tamper & notify")->id, rebuilt);
}

TEST(RulesCommand, AppliesDayRulesOntoAnAxisCamera)
{
    AxisSimulator sim(USER, PASSWORD);
    AxisRules rules(sim);
    rules.set_rules({{"1", "Motion", true, "", {}, "3"}});
    TempDir dir;
    const auto config = dir / "devices.json";
    nlohmann::json device{{"name", "lobby"},
                          {"platform", "axis"},
                          {"address", "127.0.0.1"},
                          {"port", sim.server().port()},
                          {"username", USER},
                          {"password_file", (dir / "lobby.pw").string()},
                          {"rules",
                           {{{"rule", "Motion"},
                             {"windows",
                              {{{"day", "monday"}, {"start", "08:00"}, {"end", "17:00"}},
                               {{"day", "friday"}, {"start", "08:00"}, {"end", "12:00"}}}}}}}};
    write_file(config, tool_config(dir, {device}).dump(), 0644);
    // The group can read this file, which is enough to refuse it. The check after the run shows
    // that nothing was written to the camera.
    write_file(dir / "lobby.pw", std::string(PASSWORD) + "\n", 0640);
    const auto refused = run_tool("apply " + config.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("chmod 600"));
    EXPECT_FALSE(rules.rule_named("Motion [VT Monday]"));

    ::chmod((dir / "lobby.pw").c_str(), 0600);
    const auto applied = run_tool("apply " + config.string());
    EXPECT_EQ(applied.status, 0) << applied.output;
    EXPECT_THAT(applied.output, HasSubstr("lobby: Motion: schedule applied"));
    ASSERT_TRUE(rules.rule_named("Motion [VT Monday]"));
    ASSERT_TRUE(rules.rule_named("Motion [VT Friday]"));
    // The copies made for each day now do the work. If the original stayed enabled it would go on
    // acting outside the windows.
    EXPECT_FALSE(rules.rule_named("Motion")->enabled);
    EXPECT_EQ(rules.scheduled_events().size(), 2u);
    for (const auto &r : sim.server().requests())
        EXPECT_THAT(r.target, Not(HasSubstr("S3cret")));
    EXPECT_THAT(applied.output, Not(HasSubstr("S3cret")));
}

// --- One schedule, three kinds of device, a week across a daylight-saving night ---

struct WeekCase
{
    const char *zone;
    // The Sunday the clocks change.
    year_month_day sunday;
    // What the Saturday-night and Sunday windows come to that night, in UTC, as the schedule's
    // meaning has them (worked out by hand).
    std::vector<std::pair<SysSeconds, bool>> night;
};

SysSeconds at_utc(year_month_day day, int h)
{
    return sys_days(day) + hours(h);
}

class ScheduleWeek : public testing::TestWithParam<WeekCase>
{
};

// Initial state at `from`, then every change, looking once a minute (every window is on whole
// hours, so every change falls on a minute).
std::vector<std::pair<SysSeconds, bool>> scan(const std::function<bool(SysSeconds)> &state,
                                              SysSeconds from, SysSeconds to)
{
    // The first entry is the state at the start, like the change the agent records on its first
    // pass. Both lists then have the same shape and can be compared as a whole.
    std::vector<std::pair<SysSeconds, bool>> out{{from, state(from)}};
    for (auto t = from + minutes(1); t < to; t += minutes(1))
        if (const bool s = state(t); s != out.back().second)
            out.emplace_back(t, s);
    return out;
}

TEST_P(ScheduleWeek, EveryKindArmsAndDisarmsAtTheSameInstants)
{
    const auto &c = GetParam();
    VtcoreLogCapture log;
    HikvisionSimulator hik(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules triggers(hik);
    triggers.set_triggers({{"VMD-1", "VMD", "", "1", {{"record", "record"}}}});
    NxSimulator nx(USER, PASSWORD, ServerOptions{true});
    NxRules events(nx);
    const std::string nx_rule = "{a1b2c3d4-0000-4000-8000-000000000001}";
    events.set_rules(nlohmann::json::array({{{"id", nx_rule},
                                             {"comment", "Motion"},
                                             {"disabled", false},
                                             {"eventType", "cameraMotionEvent"},
                                             {"actionType", "bookmarkAction"},
                                             {"schedule", ""}}}));
    AxisSimulator axis(USER, PASSWORD);
    AxisRules actions(axis);
    actions.set_rules({{"1", "Motion", true, "", {}, "3"}});

    TempDir dir;
    write_file(dir / "pw", PASSWORD, 0600);
    // Weekday nights cross midnight, Saturday's window ends at 01:00 on the Sunday the clocks
    // change, and one of Sunday's starts at 02:00, where the change falls or just after it. The
    // window at noon is an ordinary one to compare with.
    const nlohmann::json windows =
        nlohmann::json::array({{{"day", "weekday"}, {"start", "18:00"}, {"end", "07:00"}},
                               {{"day", "saturday"}, {"start", "22:00"}, {"end", "01:00"}},
                               {{"day", "sunday"}, {"start", "02:00"}, {"end", "04:00"}},
                               {{"day", "sunday"}, {"start", "12:00"}, {"end", "13:00"}}});
    const auto device = [&](const char *name, const char *platform, int port, const char *rule) {
        return nlohmann::json{{"name", name},
                              {"platform", platform},
                              {"address", "127.0.0.1"},
                              {"port", port},
                              {"username", USER},
                              {"password_file", (dir / "pw").string()},
                              {"verify_tls", false},
                              {"timezone", c.zone},
                              {"rules", {{{"rule", rule}, {"windows", windows}}}}};
    };
    const auto path = dir / "devices.json";
    write_file(path,
               tool_config(dir, {device("gate", "hikvision", hik.server().port(), "Ch1: Vmd"),
                                 device("server", "nx_witness", nx.server().port(), "Motion"),
                                 device("lobby", "axis", axis.server().port(), "Motion")})
                   .dump(),
               0600);

    // The kinds that keep schedules get them written; the agent drives the other.
    const auto apply = run_tool("apply " + path.string());
    ASSERT_EQ(apply.status, 0) << apply.output;
    const auto config = load_rules_config(path.string());
    // Seven days from Wednesday to Wednesday, 00:00 UTC, with the Sunday in the middle.
    const SysSeconds from = sys_days(c.sunday) - days(4);
    const SysSeconds to = sys_days(c.sunday) + days(3);
    SimulatedClock clock;
    clock.t = from;
    // The clock still reaches a deadline equal to its end, while scan() stops before `to`. Taking
    // off one second makes both leave out the last instant.
    clock.end = to - seconds(1);
    // The same state file the command used. The adapters hold a pointer to this object, so it has
    // to outlive the agent.
    const AgentStateFile state(config.state_file);
    RuleAgent agent(
        config, [&](const DeviceEntry &d) { return make_adapter(d, &state); }, clock, state);
    agent.run({});

    std::vector<std::pair<SysSeconds, bool>> hikvision;
    for (const auto &change : agent.changes()) {
        EXPECT_TRUE(change.applied);
        // The agent must leave the other two devices alone, because they now carry out their own
        // schedules.
        EXPECT_EQ(change.device, "gate");
        hikvision.emplace_back(change.at, change.armed);
    }
    // Both simulators work out the state from what the command wrote to them, minute by minute in
    // the case's zone, and not from the configuration.
    const auto nx_week =
        scan([&](SysSeconds t) { return events.active_at(nx_rule, t, c.zone); }, from, to);
    const auto axis_week =
        scan([&](SysSeconds t) { return actions.acts_at("Motion", t, c.zone); }, from, to);
    EXPECT_EQ(nx_week, hikvision);
    EXPECT_EQ(axis_week, hikvision);
    // Three equal lists could still share one mistake, so the night's edges are also checked
    // against times worked out by hand.
    for (const auto &edge : c.night)
        EXPECT_NE(std::find(hikvision.begin(), hikvision.end(), edge), hikvision.end())
            << edge.first.time_since_epoch().count() << " " << edge.second;
    // Friday's weeknight runs into Saturday morning; the weekend's days have no weeknight.
    const auto friday = sys_days(c.sunday) - days(2);
    // Some disarm must fall between 00:00 and 14:00 UTC on Saturday. Friday's window ends at 07:00
    // local time, which is 05:00 or 06:00 UTC in Berlin and 12:00 or 13:00 UTC in Chicago, so this
    // span fits all four cases.
    EXPECT_FALSE(std::none_of(hikvision.begin(), hikvision.end(), [&](const auto &e) {
        return !e.second && e.first > friday + days(1) && e.first < friday + days(1) + hours(14);
    }));
}

// Sunday's window from 02:00 to 04:00 is two hours on the clock but not always in real time. It
// lasts one hour in both springs, three in Berlin's autumn, where the repeated hour lies inside
// it, and two in Chicago's autumn, where that hour comes before it.
INSTANTIATE_TEST_SUITE_P(
    DaylightSavingNights, ScheduleWeek,
    testing::Values(
        // Berlin, spring: 02:00-03:00 is skipped (01:00 UTC). Saturday 22:00 CET is 21:00 UTC and
        // its window ends at 01:00 CET; Sunday's 02:00 start is the change itself, its 04:00 CEST
        // end 02:00 UTC.
        WeekCase{"Europe/Berlin",
                 year(2026) / March / 29,
                 {{at_utc(year(2026) / March / 28, 21), true},
                  {at_utc(year(2026) / March / 29, 0), false},
                  {at_utc(year(2026) / March / 29, 1), true},
                  {at_utc(year(2026) / March / 29, 2), false}}},
        // Berlin, autumn: 02:00-03:00 happens twice (from 00:00 and from 01:00 UTC). Sunday's
        // window from 02:00 holds both: from the first 02:00 to 04:00 CET.
        WeekCase{"Europe/Berlin",
                 year(2026) / October / 25,
                 {{at_utc(year(2026) / October / 24, 20), true},
                  {at_utc(year(2026) / October / 24, 23), false},
                  {at_utc(year(2026) / October / 25, 0), true},
                  {at_utc(year(2026) / October / 25, 3), false}}},
        // Chicago, spring: 02:00-03:00 is skipped (08:00 UTC).
        WeekCase{"America/Chicago",
                 year(2026) / March / 8,
                 {{at_utc(year(2026) / March / 8, 4), true},
                  {at_utc(year(2026) / March / 8, 7), false},
                  {at_utc(year(2026) / March / 8, 8), true},
                  {at_utc(year(2026) / March / 8, 9), false}}},
        // Chicago, autumn: 01:00-02:00 happens twice; Saturday's window ends when 01:00 is first
        // reached (06:00 UTC), the repeated hour is outside it.
        WeekCase{"America/Chicago",
                 year(2026) / November / 1,
                 {{at_utc(year(2026) / November / 1, 3), true},
                  {at_utc(year(2026) / November / 1, 6), false},
                  {at_utc(year(2026) / November / 1, 8), true},
                  {at_utc(year(2026) / November / 1, 10), false}}}));

} // namespace
