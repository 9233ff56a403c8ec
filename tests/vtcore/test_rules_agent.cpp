// The vtcore-rules configuration, password sources, the schedule agent on a simulated clock, and
// the command itself, against the loopback Hikvision simulator.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/fake_http/rule_simulators.h"
#include "support/test_support.h"
#include "vtcore/rules/agent.h"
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
const char *const PASSWORD = "S3cret&Pass:w0rd";

void write_file(const std::filesystem::path &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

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
    EXPECT_TRUE(d.config.device.password.empty());
    ASSERT_EQ(d.rules.size(), 2u);
    EXPECT_EQ(d.rules[0].schedule.windows.size(), 2u);
    EXPECT_EQ(d.rules[0].schedule.timezone, std::optional<std::string>("America/Chicago"));
    ASSERT_EQ(d.rules[1].schedule.windows.size(), 2u);
    EXPECT_EQ(d.rules[1].schedule.windows[1].from_time, hours(12));
}

TEST(RulesConfig, RefusesPasswordsAndBadEntries)
{
    auto with_password = nlohmann::json{{"devices", {device_json(80)}}};
    with_password["devices"][0]["Password"] = PASSWORD;
    try {
        parse_rules_config(with_password);
        FAIL() << "a password in the configuration was accepted";
    } catch (const ConfigError &e) {
        EXPECT_THAT(e.what(), HasSubstr("password_env"));
        EXPECT_THAT(e.what(), Not(HasSubstr("S3cret")));
    }
    const auto refuses = [](const std::function<void(nlohmann::json &)> &change) {
        auto doc = nlohmann::json{{"devices", {device_json(80)}}};
        change(doc["devices"][0]);
        EXPECT_THROW(parse_rules_config(doc), ConfigError) << doc.dump();
    };
    refuses([](auto &d) { d["platform"] = "dahua"; });
    refuses([](auto &d) { d.erase("password_env"); });
    refuses([](auto &d) { d["timezone"] = "Mars/Olympus"; });
    refuses([](auto &d) { d["rules"][0]["schedule"]["monday"]["start"] = "8 o'clock"; });
    refuses([](auto &d) {
        d["rules"][0]["schedule"] =
            nlohmann::json{{"someday", {{"start", "01:00"}, {"end", "02:00"}}}};
    });
}

// A configuration nested far beyond any real one is refused, not walked until the stack ends.
TEST(RulesConfig, DeeplyNestedFileIsRefused)
{
    TempDir dir;
    const auto path = dir / "rules.json";
    write_file(path,
               "{\"devices\": [{\"name\": \"gate\", \"rules\": " + std::string(60000, '[') +
                   std::string(60000, ']') + "}]}",
               0600);
    EXPECT_THROW(load_rules_config(path.string()), ConfigError);
}

TEST(RulesConfig, PasswordsFromTheEnvironmentOrAPrivateFile)
{
    TempDir dir;
    DeviceEntry d;
    d.name = "gate";
    d.password_env = "VT_TEST_GATE_PASSWORD";
    const auto env = [](const std::string &name) -> std::optional<std::string> {
        if (name == "VT_TEST_GATE_PASSWORD")
            return std::string(PASSWORD);
        return std::nullopt;
    };
    EXPECT_EQ(read_password(d, env), PASSWORD);
    const auto none = [](const std::string &) -> std::optional<std::string> { return {}; };
    EXPECT_THROW(read_password(d, none), ConfigError);

    d.password_file = (dir / "gate.pw").string();
    write_file(d.password_file, std::string(PASSWORD) + "\n", 0600);
    EXPECT_EQ(read_password(d, none), PASSWORD);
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
    std::filesystem::create_symlink(d.password_file, dir / "link.pw");
    d.password_file = (dir / "link.pw").string();
    EXPECT_THROW(read_password(d, none), ConfigError);
}

TEST(RulesConfig, FixedOffsetZones)
{
    const auto t = sys_days(year(2026) / June / 1) + hours(12);
    const auto local = [&](int offset) {
        return fixed_offset_zone(offset).to_local(vtcore::axis::SysTime(t)).time_since_epoch();
    };
    EXPECT_EQ(local(-21600), (t - hours(6)).time_since_epoch());
    EXPECT_EQ(local(19800), (t + hours(5) + minutes(30)).time_since_epoch());
}

// --- The agent on a simulated clock ---

class SimulatedClock : public AgentClock
{
public:
    SysSeconds t;
    SysSeconds end;
    std::function<void(SysSeconds)> on_advance;

    SysSeconds now() override { return t; }
    bool sleep_until(SysSeconds deadline, std::stop_token stop) override
    {
        if (stop.stop_requested() || deadline > end)
            return false;
        t = std::max(t, deadline);
        if (on_advance)
            on_advance(t);
        return true;
    }
};

SysSeconds utc(int day_of_december, int h, int m = 0, int s = 0)
{
    return sys_days(year(2026) / December / day_of_december) + hours(h) + minutes(m) + seconds(s);
}

class AgentTest : public testing::Test
{
protected:
    AgentTest()
        : sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr)
        , rules(sim)
    {
        rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}}}});
        auto doc =
            nlohmann::json{{"retry_seconds", 60}, {"devices", {device_json(sim.server().port())}}};
        config = parse_rules_config(doc);
    }

    AdapterMaker maker()
    {
        return [](const DeviceEntry &d) {
            DeviceConfig c = d.config;
            c.device.password = read_password(
                d, [](const std::string &) { return std::optional<std::string>(PASSWORD); });
            return get_adapter(c);
        };
    }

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
    clock.end = utc(16, 0);
    std::vector<std::pair<SysSeconds, bool>> device_state;
    clock.on_advance = [&](SysSeconds t) {
        sim.drop = t >= utc(15, 13) && t < utc(15, 15, 30);
        if (!sim.drop)
            device_state.emplace_back(t, armed());
    };
    RuleAgent agent(config, maker(), clock);
    agent.run({});

    std::vector<RuleAgent::Change> done;
    int failed = 0;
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
    const std::vector<std::pair<SysSeconds, bool>> expected{{utc(14, 12), false},
                                                            {utc(14, 14), true},
                                                            {utc(14, 23, 0, 1), false},
                                                            {utc(15, 15, 30), true},
                                                            {utc(15, 23, 0, 1), false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(done[i].at, expected[i].first) << i;
        EXPECT_EQ(done[i].armed, expected[i].second) << i;
    }
    // Tried once a minute while down: 14:00 to 15:29.
    EXPECT_EQ(failed, 90);
    EXPECT_FALSE(armed());
    EXPECT_EQ(agent.applied_state("gate", "trigger-ch2-VMD-VMD-2"), std::optional<bool>(false));
    // The device was in the wanted state at every moment the agent woke while it was up.
    const vtcore::schedule::ScheduleFilter filter(config.devices[0].rules[0].schedule.windows);
    const auto chicago = vtcore::axis::CameraTimeZone::from_text("America/Chicago");
    // (Observed as the agent wakes, before it acts: the state of the second before; the wake that
    // ends the outage is the one moment the device is behind.)
    for (const auto &[t, state] : device_state) {
        if (t > utc(14, 12) && t != utc(15, 15, 30)) {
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
    // The device says its zone is UTC+1 ("CST-1:00:00"): Monday 13:00 there, 06:00 in Chicago.
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {}}});
    config.devices[0].rules[0].rule = "Ch2: Vmd";
    config.devices[0].timezone.reset();
    SimulatedClock clock;
    clock.t = utc(14, 12);
    clock.end = utc(14, 12);
    RuleAgent agent(config, maker(), clock);
    const auto next = agent.tick();
    ASSERT_EQ(agent.changes().size(), 1u);
    EXPECT_TRUE(agent.changes()[0].applied);
    EXPECT_TRUE(armed());
    // The next edge is 17:00:01 on the device's clock.
    EXPECT_EQ(next, utc(14, 16, 0, 1));
}

TEST_F(AgentTest, DeviceDownAtStartIsRetried)
{
    sim.drop = true;
    config.devices[0].timezone.reset();
    SimulatedClock clock;
    clock.t = utc(14, 14);
    clock.end = utc(14, 15);
    RuleAgent agent(config, maker(), clock);
    EXPECT_EQ(agent.tick(), utc(14, 14, 1));
    EXPECT_FALSE(agent.applied_state("gate", "trigger-ch2-VMD-VMD-2"));
    sim.drop = false;
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {}}});
    clock.t = utc(14, 14, 1);
    agent.tick();
    EXPECT_TRUE(armed());
}

// --- The command ---

struct Run
{
    int status = -1;
    std::string output;
};

Run run_tool(const std::string &args)
{
    Run r;
    FILE *pipe = ::popen((std::string(VTCORE_RULES_BIN) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buffer{};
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
    write_file(config, nlohmann::json{{"devices", {device_json(sim.server().port())}}}.dump(2),
               0644);
    ::setenv("VT_TEST_GATE_PASSWORD", PASSWORD, 1);

    const auto test = run_tool("test " + config.string());
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_THAT(test.output, HasSubstr("gate: OK - Connected to Site recorder"));
    const auto list = run_tool("list " + config.string());
    EXPECT_EQ(list.status, 0) << list.output;
    EXPECT_THAT(list.output, HasSubstr("trigger-ch2-VMD-VMD-2  Ch2: Vmd  armed"));
    EXPECT_THAT(list.output, HasSubstr("configured: weekday 08:00-17:00, weekend 10:00-11:00"));
    const auto apply = run_tool("apply " + config.string());
    EXPECT_THAT(apply.output, HasSubstr("use \"run\""));

    ::setenv("VT_TEST_GATE_PASSWORD", "wrong", 1);
    const auto refused = run_tool("test " + config.string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, HasSubstr("gate: FAILED"));

    auto with_password = nlohmann::json{{"devices", {device_json(sim.server().port())}}};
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

TEST(RulesCommand, RunOnceBringsRulesToTheirScheduledState)
{
    HikvisionSimulator sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr);
    HikvisionRules rules(sim);
    rules.set_triggers({{"VMD-2", "VMD", "", "2", {}}});
    TempDir dir;
    auto device = device_json(sim.server().port());
    // Whole days: the wanted state is the same at any moment the test may run.
    device["rules"][0]["schedule"] = {{"weekday", {{"start", "00:00"}, {"end", "00:00"}}},
                                      {"weekend", {{"start", "00:00"}, {"end", "00:00"}}}};
    device.erase("password_env");
    device["password_file"] = (dir / "gate.pw").string();
    write_file(dir / "gate.pw", PASSWORD, 0600);
    write_file(dir / "devices.json", nlohmann::json{{"devices", {device}}}.dump(), 0600);
    const auto run = run_tool("run " + (dir / "devices.json").string() + " --once");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Armed rule trigger-ch2-VMD-VMD-2 on device gate"));
    EXPECT_THAT(run.output, Not(HasSubstr("S3cret")));
    const auto trigger = rules.trigger("VMD-2");
    ASSERT_TRUE(trigger);
    EXPECT_FALSE(trigger->notifications.empty());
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
    write_file(config, nlohmann::json{{"devices", {device}}}.dump(), 0644);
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
    EXPECT_FALSE(rules.rule_named("Motion")->enabled);
    EXPECT_EQ(rules.scheduled_events().size(), 2u);
    for (const auto &r : sim.server().requests())
        EXPECT_THAT(r.target, Not(HasSubstr("S3cret")));
    EXPECT_THAT(applied.output, Not(HasSubstr("S3cret")));
}

} // namespace
