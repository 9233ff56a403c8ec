// Device rule adapters (Nx Witness, Hikvision, Axis) and the factory, against the loopback
// device simulators with their rule extensions.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_http/rule_simulators.h"
#include "vtcore/axis/provisioner.h"
#include "vtcore/nx/schedule.h"
#include "vtcore/rules/axis_camera.h"
#include "vtcore/rules/hikvision.h"
#include "vtcore/rules/nx_witness.h"
#include "vtcore_log_capture.h"

namespace {

using namespace casemire::test::fake_http;
using namespace vtcore::rules;
using testing::HasSubstr;
using testing::Not;
using vtcore::schedule::ScheduleWindow;
using vtcore::schedule::TimeOfDay;

const char *const USER = "admin";
// The & and : have a meaning of their own in query strings, XML and user:password pairs, so a
// request built without escaping would break on them. The leading letters need no escaping, which
// is why expect_no_password can search for them even in encoded text.
const char *const PASSWORD = "S3cret&Pass:w0rd";

// Counts in seconds from midnight, so tod(9) is 32400 and tod(17) is 61200. As the end of a
// window, tod(0) is the midnight that closes the day.
TimeOfDay tod(int h, int m = 0)
{
    return TimeOfDay(h * 3600 + m * 60);
}

// Turns off certificate verification and leaves every other option at its default. The Nx adapters
// here are built with it, while the Hikvision and Axis fixtures pass no options at all.
AdapterOptions insecure()
{
    AdapterOptions o;
    o.verify_ssl = false;
    return o;
}

// Nothing that went to the device carries the password in its request line, and no log line
// carries it at all.
template<typename Sim>
void expect_no_password(Sim &sim, const VtcoreLogCapture &log)
{
    for (const auto &r : sim.server().requests()) {
        // This catches the password sent as it is. An escaped copy would no longer equal the whole
        // text, so the next check looks for its plain leading letters instead.
        EXPECT_THAT(r.target, Not(HasSubstr(PASSWORD)));
        // Cutting the raw request at the first line break leaves just the request line. Headers
        // and body are deliberately outside this check, since credentials may legitimately travel
        // there in a protected form.
        EXPECT_THAT(r.raw.substr(0, r.raw.find("\r\n")), Not(HasSubstr("S3cret")));
    }
    // The fixtures declare their log before the adapter, so lines written while the adapter is
    // being constructed are checked as well.
    for (const auto &line : log.lines())
        EXPECT_THAT(line, Not(HasSubstr("S3cret")));
}

// --- Factory ---

TEST(RuleAdapterFactory, PortsAndPlatforms)
{
    DeviceConfig axis;
    axis.device_platform = "axis";
    axis.device.ip_address = "192.0.2.10";
    auto adapter = get_adapter(axis);
    EXPECT_EQ(adapter->class_name(), "AxisCameraAdapter");
    // No port is set in this configuration, so 443 is the default that the factory picks for Axis.
    EXPECT_EQ(adapter->port(), 443);
    // The cast to a reference throws std::bad_cast if the factory made another type, which fails
    // the test. The expected URL keeps the http scheme and spells out the port, even though the
    // port is 443.
    EXPECT_EQ(dynamic_cast<AxisCameraAdapter &>(*adapter).client().base_url(),
              "http://192.0.2.10:443");

    DeviceConfig hik;
    hik.device_platform = "hikvision";
    hik.device.ip_address = "192.0.2.11";
    hik.device.http_port = 80;
    // Both ports are set and differ, 80 and 8080, so the check below proves that isapi_port wins
    // over the general http_port.
    hik.isapi_port = 8080;
    adapter = get_adapter(hik);
    EXPECT_EQ(adapter->port(), 8080);
    EXPECT_FALSE(adapter->supports_onboard_schedules());
    // Callers must ask supports_onboard_schedules first: even an empty map throws here instead of
    // giving an empty result.
    EXPECT_THROW(adapter->apply_schedules({}), NotImplementedError);

    DeviceConfig other;
    other.device_platform = "dahua";
    // A plain try block is used in place of EXPECT_THROW because the message is checked too. FAIL
    // leaves the test at once if get_adapter returns normally.
    try {
        get_adapter(other);
        FAIL() << "an unknown platform was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "No adapter registered for platform: dahua");
    }
}

// --- Nx Witness ---

class NxRulesTest : public testing::Test
{
protected:
    NxRulesTest()
        : sim(USER, PASSWORD, ServerOptions{true})
        , rules(sim)
        , adapter("127.0.0.1", sim.server().port(), USER, PASSWORD, insecure())
    {
        // The two rules are opposites: one enabled, named and with a limited schedule, the other
        // disabled, unnamed and with no limits. The first schedule has 42 hex digits, which is 168
        // bits, one for each hour of a week starting on Monday. In 007f80, Monday's 24 bits, bits
        // 9 to 16 are set, so the window read back is 09:00 to 17:00.
        rules.set_rules(nlohmann::json::array({{{"id", "{a1b2c3d4-0000-4000-8000-000000000001}"},
                                                {"comment", "Door motion"},
                                                {"disabled", false},
                                                {"eventType", "cameraMotionEvent"},
                                                {"actionType", "bookmarkAction"},
                                                {"schedule", "007f80" + std::string(36, '0')}},
                                               {{"id", "{b1b2c3d4-0000-4000-8000-000000000002}"},
                                                {"comment", ""},
                                                {"disabled", true},
                                                {"eventType", "cameraInputEvent"},
                                                {"actionType", "sendMailAction"},
                                                {"schedule", std::string(41, 'f')}}}));
    }

    const std::string door = "{a1b2c3d4-0000-4000-8000-000000000001}";
    const std::string input = "{b1b2c3d4-0000-4000-8000-000000000002}";
    // Members are built in the order declared here and destroyed in reverse. The simulator must
    // exist before the rules attach to it and before the adapter asks for its port, and the
    // adapter must be gone before the server it talks to.
    VtcoreLogCapture log;
    NxSimulator sim;
    NxRules rules;
    NxWitnessAdapter adapter;
};

TEST_F(NxRulesTest, DiscoversRulesWithNamesStatesAndSchedules)
{
    const auto found = adapter.discover_rules();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "Door motion");
    EXPECT_TRUE(found[0].is_enabled);
    // A rule with an empty comment is named after the first eight characters of its id, and the
    // opening brace is one of them.
    EXPECT_EQ(found[1].name, "Rule {b1b2c3d");
    EXPECT_FALSE(found[1].is_enabled);
    EXPECT_EQ(found[1].metadata["eventType"], "cameraInputEvent");

    // An id the server does not have is left out of the status result. Arming is different: there
    // an unknown id is present with false, as ArmAndDisarmSaveTheWholeRule shows.
    const auto status = adapter.get_rule_status({door, input, "{unknown}"});
    EXPECT_EQ(status, (RuleResults{{door, true}, {input, false}}));

    const auto schedules = adapter.get_rule_schedules({door, input});
    ASSERT_TRUE(schedules.at(door));
    // The rule is in the map but its optional is empty. A schedule of nothing but f digits is
    // reported as no schedule, not as seven full-day windows.
    EXPECT_FALSE(schedules.at(input));
    EXPECT_EQ(schedules.at(door)->windows,
              (std::vector<ScheduleWindow>{{"monday", tod(9), tod(17)}}));
    EXPECT_TRUE(adapter.test_connection().success);
    // The count covers disabled rules too: one of the two is off.
    EXPECT_EQ(adapter.test_connection().message, "Connected. 2 event rules found.");
    expect_no_password(sim, log);
}

TEST_F(NxRulesTest, ArmAndDisarmSaveTheWholeRule)
{
    EXPECT_EQ(adapter.arm_rules({input, "{unknown}"}),
              (RuleResults{{input, true}, {"{unknown}", false}}));
    EXPECT_EQ(rules.rule(input)["disabled"], false);
    // The server is given the complete rule, not just the changed flag. A save that left out the
    // other fields would lose this one.
    EXPECT_EQ(rules.rule(input)["actionType"], "sendMailAction");
    EXPECT_EQ(adapter.disarm_rules({door}), (RuleResults{{door, true}}));
    EXPECT_EQ(rules.rule(door)["disabled"], true);
}

TEST_F(NxRulesTest, ApplySchedulesWritesOnlyWhatChanged)
{
    // Same schedule on an enabled rule: nothing saved.
    EXPECT_EQ(adapter.apply_schedules({{door, {{"monday", tod(9), tod(17)}}}}),
              (RuleResults{{door, true}}));
    // The stored schedule already decodes to Monday 09:00 to 17:00 and the rule is enabled, so
    // success is reported without a write. Repeating an apply therefore costs the server nothing.
    EXPECT_TRUE(rules.saves().empty());
    // A disabled rule is saved and enabled even when only that differs.
    const std::vector<ScheduleWindow> evenings{{"weekday", tod(18), tod(0)}};
    EXPECT_EQ(adapter.apply_schedules({{input, evenings}}), (RuleResults{{input, true}}));
    ASSERT_EQ(rules.saves().size(), 1u);
    EXPECT_EQ(rules.rule(input)["disabled"], false);
    // The expected text comes from the library's own encoder, so this checks that the right hours
    // reached the server, not the encoding itself. The encoding is pinned by the literal schedule
    // in the fixture and the windows read from it.
    EXPECT_EQ(rules.rule(input)["schedule"],
              vtcore::nx::encode_schedule_hex(vtcore::nx::schedule_windows_to_day_hours(evenings)));
    // An unknown day name and an unknown rule id both end as false in the result. Neither throws,
    // so one bad entry does not cost the caller the answers for the rest.
    EXPECT_EQ(adapter.apply_schedules({{door, {{"someday", tod(1), tod(2)}}}, {"{x}", {}}}),
              (RuleResults{{door, false}, {"{x}", false}}));
}

TEST_F(NxRulesTest, RulesReachedThroughTheSessionWhereDigestIsRefused)
{
    // The very first call here is a write, with no test_connection before it, so the change of
    // login method has to happen inside the save path too.
    sim.digest_enabled = false;
    EXPECT_EQ(adapter.disarm_rules({door}), (RuleResults{{door, true}}));
    EXPECT_EQ(rules.rule(door)["disabled"], true);
    EXPECT_TRUE(adapter.client().uses_session());
    expect_no_password(sim, log);
}

TEST_F(NxRulesTest, AccountsWithoutDigestPermissionAreSignedInWithASession)
{
    // 5.x/6.x servers offer Digest to everyone and refuse it for accounts without the
    // permission (the default for new users).
    sim.digest_refused_for_user = true;
    // This first call meets the refusal and moves to a session. The two writes that follow must
    // reuse that session, which the count of digest answers at the end confirms.
    EXPECT_TRUE(adapter.test_connection().success);
    EXPECT_EQ(adapter.apply_schedules({{door, {{"weekday", tod(18), tod(7)}}}}),
              (RuleResults{{door, true}}));
    // The window runs from 18:00 past midnight to 07:00, so each weekday evening spills into the
    // hours of the following day.
    EXPECT_EQ(rules.rule(door)["schedule"],
              vtcore::nx::encode_schedule_hex(
                  vtcore::nx::schedule_windows_to_day_hours({{"weekday", tod(18), tod(7)}})));
    EXPECT_EQ(adapter.disarm_rules({door}), (RuleResults{{door, true}}));
    EXPECT_TRUE(adapter.client().uses_session());
    // A refused Digest must not be taken for a wrong password. If it set this flag, the adapter
    // would stop sending, as the next test shows, although the account is good.
    EXPECT_FALSE(adapter.refused_login());
    // Digest was answered once, before the session; never again.
    EXPECT_EQ(sim.digest_answers(), 1);
    expect_no_password(sim, log);
}

TEST_F(NxRulesTest, AWrongPasswordIsTriedOnceThenNothingIsSent)
{
    // A separate adapter is used because the refusal is remembered per adapter and would otherwise
    // leave the fixture's own one unusable.
    NxWitnessAdapter wrong("127.0.0.1", sim.server().port(), USER, "wrong", insecure());
    EXPECT_FALSE(wrong.test_connection().success);
    ASSERT_TRUE(wrong.refused_login());
    // The count is taken after the one failed login, so any request made by the two calls below
    // would change it.
    const auto sent = sim.server().request_count();
    EXPECT_EQ(wrong.arm_rules({door}), (RuleResults{{door, false}}));
    // Arming can answer false for each rule, but discovery has no such place to report a refusal.
    // An empty list would look like a server without rules, so it throws.
    EXPECT_THROW(wrong.discover_rules(), LoginRefusedError);
    EXPECT_EQ(sim.server().request_count(), sent);
}

TEST_F(NxRulesTest, DeviceTimeFromTheServerClock)
{
    using namespace std::chrono;
    // One hour of difference from this computer makes sure the reading comes from the server and
    // not from the local clock.
    sim.clock_offset_ms = 3600 * 1000;
    const auto before = floor<seconds>(system_clock::now()) + hours(1);
    const auto info = adapter.get_device_time();
    const auto after = floor<seconds>(system_clock::now()) + hours(1);
    // The device time and the system clock are different time point types, so only their durations
    // since the epoch can be compared. The bounds are taken just before and after the call, in UTC
    // plus the hour set above, with no zone offset added.
    EXPECT_GE(info.device_datetime.time_since_epoch(), before.time_since_epoch());
    EXPECT_LE(info.device_datetime.time_since_epoch(), after.time_since_epoch());
    EXPECT_EQ(info.device_timezone, std::optional<std::string>("America/Chicago"));
    // Six hours behind UTC, 6 * 3600 seconds, with the sign negative to the west.
    EXPECT_EQ(info.utc_offset_seconds, -21600);
}

TEST_F(NxRulesTest, UnreachableServerIsAFailedTestNotACrash)
{
    sim.fail_status = 503;
    const auto result = adapter.test_connection();
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.message.empty());
    // Server errors become false for each rule instead of an exception, so a caller can go through
    // its devices without guarding every call.
    EXPECT_EQ(adapter.arm_rules({door}), (RuleResults{{door, false}}));
    const auto time = adapter.get_device_time();
    // Even the device time does not throw for this adapter. It falls back to a result labelled
    // UTC.
    EXPECT_EQ(time.device_timezone, "UTC");
}

// --- Hikvision ---

class HikvisionRulesTest : public testing::Test
{
protected:
    HikvisionRulesTest()
        : sim(USER, PASSWORD, HikvisionSimulator::Profile::Nvr)
        , rules(sim)
        , adapter("127.0.0.1", sim.server().port(), USER, PASSWORD)
    {
        // Each trigger covers one case: a channel with two notification methods, a channel with
        // none, and an input that has a name of its own but no channel. A trigger counts as
        // enabled while it has at least one method.
        rules.set_triggers({{"VMD-2", "VMD", "", "2", {{"center", "center"}, {"record", "record"}}},
                            {"linedetection-2", "line_detection", "", "2", {}},
                            {"IO-1", "IO", "Alarm input 1", "", {{"email", "email"}}}});
        // Host 1 is an unused slot, host 2 is in use and host 3 has an address but is switched off
        // by its flag. The first two carry no enabled element at all. Tests see the hosts as rules
        // only after setting no_triggers, because a device that has triggers is listed by those
        // alone.
        rules.set_hosts({{"1", "0.0.0.0", "/", std::nullopt},
                         {"2", "192.0.2.50", "/events", std::nullopt},
                         {"3", "192.0.2.51", "/hooks", false}});
    }

    VtcoreLogCapture log;
    HikvisionSimulator sim;
    HikvisionRules rules;
    HikvisionAdapter adapter;
};

TEST_F(HikvisionRulesTest, TriggersAreNamedAndIdentifiedByChannelTypeAndDeviceId)
{
    for (const bool wrapped : {false, true}) {
        // The device may or may not put an extra element around the notification list. Both shapes
        // have to give identical rules.
        rules.wrap_event_notification = wrapped;
        const auto found = adapter.discover_rules();
        ASSERT_EQ(found.size(), 3u) << wrapped;
        // The id is built from channel, type and the device's own trigger id. That last part
        // contains a hyphen itself, so cutting at the last hyphen would give 2 where VMD-2 is
        // needed.
        EXPECT_EQ(found[0].external_id, "trigger-ch2-VMD-VMD-2");
        EXPECT_EQ(found[0].name, "Ch2: Vmd");
        EXPECT_TRUE(found[0].is_enabled);
        EXPECT_EQ(found[1].external_id, "trigger-ch2-line_detection-linedetection-2");
        // Without a name of its own, a trigger is named after its channel and type, with
        // underscores turned into spaces and each word capitalised.
        EXPECT_EQ(found[1].name, "Ch2: Line Detection");
        EXPECT_FALSE(found[1].is_enabled);
        // With no channel the ch part is left out completely, and the device's own description is
        // used as the name.
        EXPECT_EQ(found[2].external_id, "trigger-IO-IO-1");
        EXPECT_EQ(found[2].name, "Alarm input 1");
    }
}

TEST_F(HikvisionRulesTest, DisarmAndArmAddressTheDevicesOwnTriggerId)
{
    const std::string id = "trigger-ch2-VMD-VMD-2";
    EXPECT_EQ(adapter.disarm_rules({id}), (RuleResults{{id, true}}));
    // Disarming empties the method list, because these triggers have no separate switch. What was
    // in it has to be remembered by the adapter, or arming could not bring it back.
    EXPECT_TRUE(rules.trigger("VMD-2")->notifications.empty());
    EXPECT_EQ(adapter.get_rule_status({id}), (RuleResults{{id, false}}));
    EXPECT_EQ(adapter.arm_rules({id}), (RuleResults{{id, true}}));
    const auto restored = rules.trigger("VMD-2")->notifications;
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[0].method, "center");
    EXPECT_EQ(restored[1].method, "record");
    EXPECT_EQ(adapter.get_rule_status({id}), (RuleResults{{id, true}}));
    // Every request named the device's id; the composite id never reached the device.
    EXPECT_TRUE(rules.misses().empty());
    for (const auto &p : rules.puts())
        EXPECT_EQ(p, "/ISAPI/Event/triggers/VMD-2");
    expect_no_password(sim, log);
}

TEST_F(HikvisionRulesTest, ArmingAgainInAnotherAdapterRestoresExactlyWhatWasRemoved)
{
    const std::string id = "trigger-ch2-VMD-VMD-2";
    // The order and the third field differ from the fixture's trigger on purpose. Rebuilding the
    // list from defaults, or sorting it, would not give this result.
    rules.set_triggers({{"VMD-2",
                         "VMD",
                         "",
                         "2",
                         {{"record", "record", "beginning"}, {"center", "center", "all"}}}});
    // Each adapter stands for one run of the agent; what they share is its state file.
    const auto memory = std::make_shared<ProcessRuleMemory>();
    AdapterOptions options;
    options.memory = memory;
    {
        // The inner block destroys the first adapter before the second is made, so the shared
        // memory object is the only thing that can carry the methods across.
        HikvisionAdapter first("127.0.0.1", sim.server().port(), USER, PASSWORD, options);
        EXPECT_EQ(first.disarm_rules({id}), (RuleResults{{id, true}}));
    }
    EXPECT_TRUE(rules.trigger("VMD-2")->notifications.empty());
    HikvisionAdapter second("127.0.0.1", sim.server().port(), USER, PASSWORD, options);
    EXPECT_EQ(second.arm_rules({id}), (RuleResults{{id, true}}));
    EXPECT_EQ(rules.trigger("VMD-2")->notifications,
              (std::vector<HikvisionRules::Notification>{{"record", "record", "beginning"},
                                                         {"center", "center", "all"}}));
    // The record is dropped once the trigger is armed again, so an old list cannot be written over
    // methods that are changed on the device afterwards.
    EXPECT_FALSE(memory->recall(id));
}

TEST_F(HikvisionRulesTest, ATriggerWhoseMethodsAreNotKnownIsNotArmedWithLess)
{
    // Disarmed elsewhere (or the state file is gone): nothing says what it notified.
    const std::string id = "trigger-ch2-line_detection-linedetection-2";
    rules.wrap_event_notification = true;
    // With no remembered methods, arming fails and sends nothing. Inventing a default list would
    // report the rule as armed while it notified fewer places than before.
    EXPECT_EQ(adapter.arm_rules({id}), (RuleResults{{id, false}}));
    EXPECT_TRUE(rules.trigger("linedetection-2")->notifications.empty());
    EXPECT_TRUE(log.contains("left disarmed rather than armed with less"));
    EXPECT_TRUE(rules.puts().empty());
}

TEST_F(HikvisionRulesTest, NoDisarmWhenWhatItRemovesCannotBeKept)
{
    // Only remember is overridden, so recalling works as usual and the failure is limited to the
    // moment of saving.
    struct FullDisk : ProcessRuleMemory
    {
        void remember(const std::string &, const nlohmann::json &) override
        {
            throw vtcore::Error("No space left on device");
        }
    };
    AdapterOptions options;
    options.memory = std::make_shared<FullDisk>();
    HikvisionAdapter full("127.0.0.1", sim.server().port(), USER, PASSWORD, options);
    const std::string id = "trigger-ch2-VMD-VMD-2";
    EXPECT_EQ(full.disarm_rules({id}), (RuleResults{{id, false}}));
    EXPECT_EQ(rules.trigger("VMD-2")->notifications.size(), 2u);
    // Zero writes proves the order inside disarm: the methods are saved first and the device is
    // changed after that. The other way round, a failed save would leave the trigger emptied with
    // no record of what it held.
    EXPECT_TRUE(rules.puts().empty());
}

TEST_F(HikvisionRulesTest, HostsAreDisarmedByTheirAddressAndArmedWithItBack)
{
    rules.no_triggers = true;
    // Firmware that keep an enabled element but notify while the host has an address.
    rules.honours_enabled = false;
    rules.set_hosts({{"1", "0.0.0.0", "/", std::nullopt},
                     {"2", "192.0.2.50", "/events", std::nullopt},
                     {"3", "192.0.2.51", "/hooks", false},
                     {"4", "0.0.0.0", "/alarms", true, "vms.example"}});
    const auto found = adapter.discover_rules();
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].external_id, "host-1");
    EXPECT_FALSE(found[0].is_enabled) << "an unused slot with authentication 'none'";
    EXPECT_TRUE(found[1].is_enabled);
    EXPECT_EQ(found[1].name, "HTTP Notification \u2192 192.0.2.50");
    EXPECT_FALSE(found[2].is_enabled);
    EXPECT_TRUE(found[3].is_enabled);

    // Host 3 is off by its flag alone, which this firmware ignores.
    EXPECT_TRUE(rules.notifies("3"));
    // Host 3 is already listed as disabled, yet this device still notifies it. Disarming must
    // therefore not skip it on the strength of the flag, and has to take its address away like the
    // others.
    EXPECT_EQ(adapter.disarm_rules({"host-2", "host-4", "host-3"}),
              (RuleResults{{"host-2", true}, {"host-4", true}, {"host-3", true}}));
    EXPECT_FALSE(rules.notifies("2"));
    EXPECT_FALSE(rules.notifies("4"));
    EXPECT_FALSE(rules.notifies("3"));
    EXPECT_EQ(adapter.get_rule_status({"host-2", "host-4"}),
              (RuleResults{{"host-2", false}, {"host-4", false}}));
    EXPECT_EQ(
        adapter.arm_rules({"host-2", "host-4", "host-1", "bogus-1"}),
        (RuleResults{{"host-2", true}, {"host-4", true}, {"host-1", false}, {"bogus-1", false}}));
    // The hosts are indexed from zero, so entry 1 is host 2 and entry 3 is host 4. The path and
    // the host name have to come back along with the address.
    EXPECT_EQ(rules.hosts()[1].ip_address, "192.0.2.50");
    EXPECT_EQ(rules.hosts()[1].url, "/events");
    EXPECT_EQ(rules.hosts()[3].host_name, "vms.example");
    EXPECT_TRUE(rules.notifies("2"));
    EXPECT_TRUE(rules.notifies("4"));
    EXPECT_TRUE(log.contains("Unknown Hikvision rule ID format: bogus-1"));
}

TEST_F(HikvisionRulesTest, HostSwitchedOffByItsFlagIsArmedByIt)
{
    rules.no_triggers = true;
    // Nothing is remembered for host 3, but its address is still in place, so turning the flag on
    // is enough. Host 1 in the test above shows the case where the address is missing as well.
    EXPECT_EQ(adapter.arm_rules({"host-3"}), (RuleResults{{"host-3", true}}));
    EXPECT_EQ(rules.hosts()[2].enabled, std::optional<bool>(true));
    EXPECT_EQ(rules.hosts()[2].ip_address, "192.0.2.51");
    EXPECT_TRUE(rules.notifies("3"));
}

TEST_F(HikvisionRulesTest, ADeviceThatIsDownHasNotShownItLacksTriggers)
{
    sim.drop = true;
    // A lost connection must not be read as a device without triggers, since the adapter would
    // then list the notification hosts instead. It throws, and the next call shows that no wrong
    // conclusion was kept.
    EXPECT_THROW(adapter.discover_rules(), std::exception);
    sim.drop = false;
    EXPECT_EQ(adapter.discover_rules().size(), 3u);
    EXPECT_TRUE(rules.misses().empty());
}

TEST_F(HikvisionRulesTest, DeviceTimeKeepsTheOffsetOfItsLocalTime)
{
    using namespace std::chrono;
    const auto info = adapter.get_device_time();
    // The wall-clock time is kept as the device gives it. Converting it to UTC would have given
    // 08:00.
    EXPECT_EQ(info.device_datetime, local_days(year(2026) / December / 14) + hours(9));
    EXPECT_EQ(info.device_timezone, std::optional<std::string>("CST-1:00:00"));
    // In zone texts of this form the sign counts westward, so CST-1 is one hour ahead of UTC and
    // the offset is +3600.
    EXPECT_EQ(info.utc_offset_seconds, 3600);
    const auto test = adapter.test_connection();
    EXPECT_TRUE(test.success);
    EXPECT_EQ(test.message, "Connected to Site recorder (DS-7608NI-K2).");
    EXPECT_EQ(test.server_version, std::optional<std::string>("DS-7608NI-K2 (V4.30.005)"));
}

TEST_F(HikvisionRulesTest, DeviceTimeReadsTheZoneInTheDevicesOwnForm)
{
    using namespace std::chrono;
    // Berlin: the field after the summer name is the saving, not a POSIX summer offset.
    const std::string berlin = "CST-1:00:00DST01:00:00,M3.5.0/02:00:00,M10.5.0/03:00:00";
    sim.set_clock(berlin, "Europe/Berlin");
    const auto info = adapter.get_device_time();
    EXPECT_EQ(info.device_timezone, std::optional<std::string>(berlin));
    ASSERT_TRUE(info.zone);
    // In July the zone is one hour plus one hour of saving, so 16:00 UTC must read 18:00. Taking
    // the 01:00:00 after DST as a POSIX offset would put summer an hour behind UTC. In December
    // 17:00 UTC also reads 18:00, with one hour added.
    const auto july = vtcore::axis::SysTime(sys_days(year(2026) / July / 5) + hours(16));
    EXPECT_EQ(info.zone->to_local(july).time_since_epoch(), (july + hours(2)).time_since_epoch());
    const auto winter = vtcore::axis::SysTime(sys_days(year(2026) / December / 13) + hours(17));
    EXPECT_EQ(info.zone->to_local(winter).time_since_epoch(),
              (winter + hours(1)).time_since_epoch());
}

TEST_F(HikvisionRulesTest, DeviceDownGivesFalseForEachRule)
{
    sim.drop = true;
    // A connection failure gives one false for each id asked for, triggers and hosts alike, so the
    // result has the same keys as on a working device.
    EXPECT_EQ(adapter.disarm_rules({"trigger-ch2-VMD-VMD-2", "host-3"}),
              (RuleResults{{"trigger-ch2-VMD-VMD-2", false}, {"host-3", false}}));
    EXPECT_FALSE(adapter.test_connection().success);
    sim.drop = false;
    // The same adapter works again once the device answers. A dropped connection is not remembered
    // the way a refused login is.
    EXPECT_EQ(adapter.disarm_rules({"trigger-ch2-VMD-VMD-2"}),
              (RuleResults{{"trigger-ch2-VMD-VMD-2", true}}));
}

// --- Axis ---

const char *const MOTION_EVENT =
    "<act:StartEvent><wsnt:TopicExpression "
    "Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
    "tns1:VideoAnalytics/tnsaxis:MotionDetection</wsnt:TopicExpression><wsnt:MessageContent "
    "Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\">"
    "boolean(//SimpleItem[@Name=&quot;window&quot; and @Value=&quot;0&quot;])"
    "</wsnt:MessageContent></act:StartEvent>";
// A bare fragment, like MOTION_EVENT: the prefixes it uses are not declared inside it and depend
// on the surrounding envelope. Tests look for its topic to see that a rule's original condition
// survives a rebuild.
const char *const INPUT_CONDITION =
    "<act:Condition><wsnt:TopicExpression "
    "Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
    "tns1:Device/tnsaxis:IO/Port</wsnt:TopicExpression><wsnt:MessageContent "
    "Dialect=\"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter\">"
    "boolean(//SimpleItem[@Name=&quot;port&quot; and @Value=&quot;1&quot;])"
    "</wsnt:MessageContent></act:Condition>";

class AxisRulesTest : public testing::Test
{
protected:
    AxisRulesTest()
        : sim(USER, PASSWORD)
        , rules(sim)
        , adapter("127.0.0.1", sim.server().port(), USER, PASSWORD)
    {
        // What is learned about a camera's interfaces is kept by the library per client address,
        // outside the adapter. It is cleared here and in the destructor, because each test gives
        // the camera a different set of interfaces and must not start from another test's
        // findings.
        vtcore::axis::forget_capabilities(adapter.client());
        // The fields are id, name, enabled state, start event, conditions and primary action. Rule
        // 1 carries a condition of its own that must not get lost. Rule 2 has an & in its name,
        // which breaks the XML unless it is escaped when the rule is written back.
        rules.set_rules({{"1", "Motion", true, MOTION_EVENT, {INPUT_CONDITION}, "3"},
                         {"2", "Lights & Siren", false, MOTION_EVENT, {}, "4"}});
    }
    ~AxisRulesTest() override { vtcore::axis::forget_capabilities(adapter.client()); }

    // Sorted, because rules that are removed and added again change their place in the camera's
    // list, and the tests care about which rules exist, not their order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &r : rules.rules())
            out.push_back(r.name);
        std::sort(out.begin(), out.end());
        return out;
    }

    VtcoreLogCapture log;
    AxisSimulator sim;
    AxisRules rules;
    AxisCameraAdapter adapter;
};

TEST_F(AxisRulesTest, ArmAndDisarmRebuildTheRuleWhereTheCallsAreMissing)
{
    EXPECT_EQ(adapter.arm_rules({"2"}), (RuleResults{{"2", true}}));
    auto siren = rules.rule_named("Lights & Siren");
    ASSERT_TRUE(siren);
    EXPECT_TRUE(siren->enabled);
    // The camera cannot switch a rule in place here, so the rule is removed and added again and
    // gets a new id. The result is still keyed by the id the caller passed, so callers must look
    // the rule up again before using it further.
    EXPECT_NE(siren->id, "2");
    EXPECT_EQ(siren->primary_action, "4");
    EXPECT_THAT(siren->start_event, HasSubstr("tnsaxis:MotionDetection"));

    // Disarming keeps every condition; the camera is not asked for the missing call again.
    EXPECT_EQ(adapter.disarm_rules({"1"}), (RuleResults{{"1", true}}));
    const auto motion = rules.rule_named("Motion");
    ASSERT_TRUE(motion);
    EXPECT_FALSE(motion->enabled);
    ASSERT_EQ(motion->conditions.size(), 1u);
    EXPECT_THAT(motion->conditions[0], HasSubstr("tnsaxis:IO/Port"));
    // Arming rule 2 tried the missing call once and learned that it is absent. Disarming rule 1
    // relied on that, so the count stays at one.
    EXPECT_EQ(rules.requests("state"), 1);
    EXPECT_EQ(vtcore::axis::capabilities(adapter.client()).action_rule_state_calls, false);
    EXPECT_TRUE(log.contains("by removing and re-adding it"));
    expect_no_password(sim, log);
}

TEST_F(AxisRulesTest, CamerasWithTheCallsAreSwitchedInPlace)
{
    rules.state_calls = true;
    EXPECT_EQ(adapter.arm_rules({"2"}), (RuleResults{{"2", true}}));
    // The id is unchanged, which shows that the rule was not rebuilt.
    EXPECT_EQ(rules.rule_named("Lights & Siren")->id, "2");
    EXPECT_EQ(adapter.get_rule_status({"2", "9"}), (RuleResults{{"2", true}}));
}

TEST_F(AxisRulesTest, ApplySchedulesMakesDayRulesOnScheduledEvents)
{
    const std::vector<ScheduleWindow> windows{{"monday", tod(8), tod(17)},
                                              {"wednesday", tod(9), tod(12)}};
    EXPECT_EQ(adapter.apply_schedules({{"1", windows}}), (RuleResults{{"1", true}}));
    // Each day gets a copy of the base rule with the day in its name. The base itself stays on the
    // camera but is disarmed, or it would also fire outside the windows.
    EXPECT_EQ(names(), (std::vector<std::string>{"Lights & Siren", "Motion", "Motion [VT Monday]",
                                                 "Motion [VT Wednesday]"}));
    const auto events = rules.scheduled_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "veltrane-monday-0800-1700");
    // The date is a fixed anchor that supplies the time of day. It falls on a Thursday, and the
    // weekday that counts is the one in BYDAY.
    EXPECT_THAT(events[0].ical, HasSubstr("DTSTART:20260101T080000"));
    EXPECT_THAT(events[0].ical, HasSubstr("RRULE:FREQ=WEEKLY;BYDAY=MO"));
    EXPECT_FALSE(rules.rule_named("Motion")->enabled);
    const auto monday = rules.rule_named("Motion [VT Monday]");
    EXPECT_TRUE(monday->enabled);
    // The copy keeps the base rule's own condition and adds the schedule's after it, so both must
    // hold for the rule to fire.
    ASSERT_EQ(monday->conditions.size(), 2u);
    EXPECT_THAT(monday->conditions[0], HasSubstr("tnsaxis:IO/Port"));
    EXPECT_THAT(monday->conditions[1], HasSubstr(">tns1:UserAlarm/tnsaxis:Recurring/Interval<"));
    // The condition names the schedule by the id the camera gave it, not by its name, so the
    // schedule has to exist before the rule can be written.
    EXPECT_THAT(monday->conditions[1], HasSubstr("@Value=&quot;" + events[0].id + "&quot;"));
    EXPECT_THAT(monday->conditions[1], HasSubstr("@Name=&quot;active&quot; and @Value=&quot;1"));

    // Disarming the base rebuilt it under a new id (the camera has no DisableActionRule).
    const auto base = rules.rule_named("Motion")->id;
    EXPECT_NE(base, "1");
    // The absent interfaces were asked once and are remembered.
    const int event1 = rules.requests("event1");
    const auto adds = rules.scheduled_event_adds().size();
    const auto before = rules.rules();
    // Applying the same windows again must change nothing: no schedule is added and both the base
    // and Monday's rule keep their ids. A needless rebuild would leave the camera without the rule
    // for a moment and change its id once more.
    EXPECT_EQ(adapter.apply_schedules({{base, windows}}), (RuleResults{{base, true}}));
    EXPECT_EQ(rules.scheduled_event_adds().size(), adds);
    EXPECT_EQ(rules.rule_named("Motion")->id, base);
    EXPECT_EQ(rules.rules().size(), before.size());
    EXPECT_EQ(rules.rule_named("Motion [VT Monday]")->id, monday->id);
    // These three counts cover both applies. The interfaces the camera lacks were tried once and
    // then skipped, while the one it does have is asked again to read the present schedules.
    EXPECT_EQ(rules.requests("rest"), 1);
    EXPECT_EQ(rules.requests("json"), 1);
    EXPECT_EQ(rules.requests("schedule1"), 1);
    EXPECT_GT(rules.requests("event1"), event1);

    // Dropping Wednesday removes its rule and the schedule no rule follows any more; the base
    // stays, disarmed.
    EXPECT_EQ(adapter.apply_schedules({{base, {windows[0]}}}), (RuleResults{{base, true}}));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"Lights & Siren", "Motion", "Motion [VT Monday]"}));
    ASSERT_EQ(rules.scheduled_events().size(), 1u);
    EXPECT_EQ(rules.scheduled_events()[0].name, "veltrane-monday-0800-1700");
    expect_no_password(sim, log);
}

TEST_F(AxisRulesTest, GroupWindowsBecomeRulesOfEachOfTheirDays)
{
    // Saturday is set up first so that the next apply has something left over to remove.
    adapter.apply_schedules({{"1", {{"saturday", tod(8), tod(9)}}}});
    ASSERT_TRUE(rules.rule_named("Motion [VT Saturday]"));
    const auto base = rules.rule_named("Motion")->id;
    // Weeknights, with Wednesday's own window in place of the group's.
    EXPECT_EQ(adapter.apply_schedules(
                  {{base, {{"weekday", tod(18), tod(7)}, {"wednesday", tod(20), tod(6)}}}}),
              (RuleResults{{base, true}}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Lights & Siren", "Motion", "Motion [VT Friday]",
                                                 "Motion [VT Monday]", "Motion [VT Thursday]",
                                                 "Motion [VT Tuesday]", "Motion [VT Wednesday]"}));
    EXPECT_FALSE(rules.rule_named("Motion")->enabled);
    std::map<std::string, std::string> ical;
    for (const auto &e : rules.scheduled_events())
        ical[e.name] = e.ical;
    // A window that ends before it starts runs overnight, so its end is written on the following
    // date: 18:00 on the 1st to 07:00 on the 2nd.
    EXPECT_EQ(ical["veltrane-friday-1800-0700"],
              "DTSTART:20260101T180000\r\nDTEND:20260102T070000\r\nRRULE:FREQ=WEEKLY;BYDAY=FR");
    EXPECT_THAT(ical["veltrane-wednesday-2000-0600"], HasSubstr("DTEND:20260102T060000"));
    // The schedule is removed along with the last rule that followed it, so unused schedules do
    // not pile up on the camera.
    EXPECT_EQ(ical.count("veltrane-saturday-0800-0900"), 0u);
    EXPECT_EQ(adapter.apply_schedules({{"77", {}}}), (RuleResults{{"77", false}}));
}

TEST_F(AxisRulesTest, ACameraThatCannotHoldTheScheduleKeepsItsRulesAsTheyWere)
{
    // No schedule interface at all: no day rule can be made, so the base is not touched.
    rules.scheduled_events_service = false;
    EXPECT_EQ(adapter.apply_schedules({{"1", {{"monday", tod(8), tod(17)}}}}),
              (RuleResults{{"1", false}}));
    const auto motion = rules.rule_named("Motion");
    ASSERT_TRUE(motion);
    // The unchanged id shows that the base was not even rebuilt. Day rules have to be in place
    // before the base is disarmed, or a failure here would leave the camera with no active motion
    // rule.
    EXPECT_EQ(motion->id, "1");
    EXPECT_TRUE(motion->enabled);
    EXPECT_EQ(names(), (std::vector<std::string>{"Lights & Siren", "Motion"}));
}

TEST_F(AxisRulesTest, AFailedApplyTakesBackWhatItDid)
{
    ASSERT_EQ(adapter.apply_schedules({{"1", {{"monday", tod(8), tod(17)}}}}),
              (RuleResults{{"1", true}}));
    const auto base = rules.rule_named("Motion")->id;
    const auto monday_event = rules.scheduled_events().at(0).id;
    // Monday's rule is re-pointed and Tuesday's made; Wednesday's is refused.
    rules.refuse_nth_add = 3;
    EXPECT_EQ(adapter.apply_schedules({{base,
                                        {{"monday", tod(9), tod(17)},
                                         {"tuesday", tod(8), tod(12)},
                                         {"wednesday", tod(8), tod(12)}}}}),
              (RuleResults{{base, false}}));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"Lights & Siren", "Motion", "Motion [VT Monday]"}));
    const auto monday = rules.rule_named("Motion [VT Monday]");
    ASSERT_EQ(monday->conditions.size(), 2u);
    // Monday's rule has to point at its original schedule again, not just exist under the same
    // name.
    EXPECT_THAT(monday->conditions[1], HasSubstr("@Value=&quot;" + monday_event + "&quot;"));
    // The schedules made for the failed apply are removed too, and the original one still has its
    // first id. It must therefore not be deleted before all the new rules are in place.
    ASSERT_EQ(rules.scheduled_events().size(), 1u);
    EXPECT_EQ(rules.scheduled_events()[0].id, monday_event);
    EXPECT_TRUE(log.contains("the camera is put back as it was"));
}

TEST_F(AxisRulesTest, EveryWindowOfADayHasItsOwnRuleAndSchedule)
{
    // Two windows on one Monday, and another rule with a Monday window of its own: three
    // schedules, none shared between different windows.
    const RuleScheduleMap map{{"1", {{"monday", tod(8), tod(17)}, {"monday", tod(20), tod(22)}}},
                              {"2", {{"monday", tod(22), tod(6)}}}};
    EXPECT_EQ(adapter.apply_schedules(map), (RuleResults{{"1", true}, {"2", true}}));
    // The second window of a day gets a number in its name. It sorts before the first because a
    // space comes before a closing bracket.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"Lights & Siren", "Lights & Siren [VT Monday]", "Motion",
                                        "Motion [VT Monday 2]", "Motion [VT Monday]"}));
    std::map<std::string, std::string> event_of;
    for (const auto &e : rules.scheduled_events())
        event_of[e.name] = e.id;
    ASSERT_EQ(event_of.size(), 3u);
    // The assertion inside returns from the lambda, not from the test, so a missing rule is
    // reported and the remaining checks still run. It relies on the schedule's condition being the
    // last one in the rule.
    const auto follows = [&](const std::string &rule, const std::string &schedule) {
        const auto r = rules.rule_named(rule);
        ASSERT_TRUE(r) << rule;
        EXPECT_THAT(r->conditions.back(),
                    HasSubstr("@Value=&quot;" + event_of[schedule] + "&quot;"))
            << rule;
    };
    follows("Motion [VT Monday]", "veltrane-monday-0800-1700");
    follows("Motion [VT Monday 2]", "veltrane-monday-2000-2200");
    follows("Lights & Siren [VT Monday]", "veltrane-monday-2200-0600");

    // Applied again (by the rules' new ids): nothing is added or rebuilt.
    const auto adds = rules.scheduled_event_adds().size();
    const auto before = rules.rules();
    // The ids are looked up again because the first apply may have rebuilt the base rules under
    // new ones.
    EXPECT_EQ(adapter.apply_schedules({{rules.rule_named("Motion")->id, map.at("1")},
                                       {rules.rule_named("Lights & Siren")->id, map.at("2")}}),
              (RuleResults{{rules.rule_named("Motion")->id, true},
                           {rules.rule_named("Lights & Siren")->id, true}}));
    EXPECT_EQ(rules.scheduled_event_adds().size(), adds);
    for (const auto &r : before)
        EXPECT_EQ(rules.rule_named(r.name)->id, r.id) << r.name;
    // The map still holds the ids from the first apply, so this also proves that the schedule was
    // not replaced.
    follows("Lights & Siren [VT Monday]", "veltrane-monday-2200-0600");
}

TEST_F(AxisRulesTest, RefusedReAddPutsTheOriginalBack)
{
    // Adding a condition means removing the rule and adding it again in its new form. Refusing one
    // add fails that second step, when the original is already gone, and the add that restores it
    // then goes through.
    rules.refuse_adds = 1;
    EXPECT_FALSE(vtcore::axis::add_schedule_condition(adapter.client(), "2", "veltrane-monday"));
    const auto siren = rules.rule_named("Lights & Siren");
    ASSERT_TRUE(siren);
    // The restored rule must match the original in state, conditions and action. A default for any
    // of these would quietly change what the camera does.
    EXPECT_FALSE(siren->enabled);
    EXPECT_TRUE(siren->conditions.empty());
    EXPECT_EQ(siren->primary_action, "4");
}

TEST_F(AxisRulesTest, ConditionsAreReadFromEitherPrefix)
{
    // The camera's answers may use either prefix for the same elements, so they must be matched
    // without depending on it. The condition is written while one is in use and read back under
    // the other.
    rules.action_prefix = "act";
    ASSERT_TRUE(vtcore::axis::add_schedule_condition(adapter.client(), "2", "veltrane-tuesday"));
    const auto id = rules.rule_named("Lights & Siren")->id;
    rules.action_prefix = "aa";
    EXPECT_TRUE(vtcore::axis::has_veltrane_schedule_condition(adapter.client(), id,
                                                              std::string("veltrane-tuesday")));
    const auto conditions = vtcore::axis::get_rule_conditions(adapter.client(), id);
    ASSERT_EQ(conditions.size(), 1u);
    EXPECT_EQ(conditions[0].condition_type, "Schedule");
    // Adding it again changes nothing.
    const auto count = rules.rules().size();
    // The condition is already present, so the call reports success without a rebuild, and the id
    // stays as it was.
    EXPECT_TRUE(vtcore::axis::add_schedule_condition(adapter.client(), id, "veltrane-tuesday"));
    EXPECT_EQ(rules.rule_named("Lights & Siren")->id, id);
    EXPECT_EQ(rules.rules().size(), count);
}

TEST_F(AxisRulesTest, UnreadableScheduleConditionIsDroppedFromTheTemplate)
{
    // The second condition uses a prefix only the answer's envelope declares: it cannot be read
    // on its own, but its topic shows it is a schedule condition.
    rules.set_rules(
        {{"2",
          "Lights & Siren",
          true,
          MOTION_EVENT,
          {INPUT_CONDITION, "<act:Condition><wsnt:TopicExpression>" +
                                std::string(vtcore::axis::SCHEDULE_TOPIC) +
                                "</wsnt:TopicExpression><SOAP-ENV:Header/></act:Condition>"},
          "4"}});
    // Returns the id of the rebuilt rule, or an empty string if that failed. The rebuild works
    // from the rule as read, so each condition has to be carried over or left out on purpose.
    const auto id = vtcore::axis::rewrite_rule_enabled_state(adapter.client(), "2", false);
    ASSERT_FALSE(id.empty());
    const auto siren = rules.rule_named("Lights & Siren");
    ASSERT_TRUE(siren);
    EXPECT_EQ(siren->id, id);
    EXPECT_FALSE(siren->enabled);
    // The readable input condition stays and the schedule condition goes. Copying the latter as it
    // is would send the camera an element whose prefix is not declared.
    ASSERT_EQ(siren->conditions.size(), 1u);
    EXPECT_THAT(siren->conditions[0], HasSubstr("tnsaxis:IO/Port"));
}

TEST_F(AxisRulesTest, EventOnlyUpdateWithoutIdFindsTheScheduleByName)
{
    rules.set_scheduled_events({{"old-1", "veltrane",
                                 "DTSTART:20260101T080000\r\nDTEND:"
                                 "20260101T090000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO"}});
    // The camera accepts the new schedule but its answer does not say which id it got. The id then
    // has to be found by reading the schedules back and matching the name.
    rules.omit_event_id = true;
    const auto id =
        vtcore::axis::ensure_veltrane_schedule(adapter.client(), {{"tuesday", tod(10), tod(11)}});
    ASSERT_TRUE(id);
    const auto events = rules.scheduled_events();
    // The old Monday schedule is replaced, not joined by a second one of the same name. That would
    // make the search by name ambiguous.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*id, events[0].id);
    EXPECT_NE(*id, "old-1");
    EXPECT_THAT(events[0].ical, HasSubstr("BYDAY=TU"));
}

TEST(AxisSchedules, SingleICalendarValueKeepsTheLargestGroup)
{
    using vtcore::axis::single_ical_value;
    std::vector<ScheduleWindow> windows;
    for (const char *d : {"monday", "tuesday", "wednesday", "thursday", "friday"})
        windows.push_back({d, tod(18), tod(23)});
    // One iCalendar value holds a single time span repeated on a set of days. The five weekdays
    // share 18:00 to 23:00 and outnumber the lone Saturday window, so they are kept and Saturday
    // is dropped.
    windows.push_back({"saturday", tod(0), tod(0)});
    EXPECT_EQ(single_ical_value(windows), "DTSTART:20260101T180000\r\nDTEND:20260101T230000\r\n"
                                          "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR");
    EXPECT_THAT(single_ical_value({{"sunday", tod(22), tod(6)}}),
                HasSubstr("DTEND:20260102T060000"));
    EXPECT_EQ(single_ical_value({}), "");
    // The order of the input does not matter: Wednesday's own window comes before the group and
    // Monday's after it, and both replace the group's 05:00 to 06:00 for their day. Days without a
    // window are left out, and the result runs in week order from Monday to Friday.
    const auto grouped = vtcore::axis::group_windows_by_day(
        {{"wednesday", tod(1), tod(2)}, {"weekday", tod(5), tod(6)}, {"monday", tod(3), tod(4)}});
    ASSERT_EQ(grouped.size(), 5u);
    EXPECT_EQ(grouped[0].first, "monday");
    EXPECT_EQ(grouped[0].second, (std::vector<ScheduleWindow>{{"monday", tod(3), tod(4)}}));
    EXPECT_EQ(grouped[1].second, (std::vector<ScheduleWindow>{{"tuesday", tod(5), tod(6)}}));
    EXPECT_EQ(grouped[2].second, (std::vector<ScheduleWindow>{{"wednesday", tod(1), tod(2)}}));
    EXPECT_EQ(grouped[4].first, "friday");
}

TEST(AxisSchedules, CollapsedEventScheduleIsKeptAsItIs)
{
    // Monday and Tuesday share a time and Friday does not, so the single value made from these
    // windows holds only the first two days.
    const std::vector<ScheduleWindow> windows{
        {"monday", tod(8), tod(9)}, {"tuesday", tod(8), tod(9)}, {"friday", tod(13), tod(14)}};
    vtcore::axis::AxisScheduleInfo existing{
        "e1", "veltrane",
        vtcore::axis::normalize_schedule_text(vtcore::axis::single_ical_value(windows)), "event1"};
    // The stored text is compared with what this interface is able to store, not with the full
    // list. Otherwise Friday's absence would look like a difference each time and the schedule
    // would be rewritten on every apply.
    EXPECT_EQ(vtcore::axis::schedule_matches(existing, windows), std::optional<bool>(true));
    existing.source = "json";
    // The same text said to come from the json interface is in a form that cannot be compared
    // there. The answer is then neither yes nor no but unknown, which callers must handle
    // separately from a mismatch.
    EXPECT_EQ(vtcore::axis::schedule_matches(existing, windows), std::nullopt);
    existing.schedule_spec = vtcore::axis::weekly_entries_spec(windows);
    EXPECT_EQ(vtcore::axis::schedule_matches(existing, windows), std::optional<bool>(false));
}

TEST(AxisZones, OffsetsOfZoneTexts)
{
    using namespace std::chrono;
    const sys_seconds winter = sys_days(year(2026) / January / 15);
    const sys_seconds summer = sys_days(year(2026) / July / 15);
    // POSIX zone texts count westward, so JST-9 is nine hours ahead, 9 * 3600 = 32400, and CST6CDT
    // is six hours behind. For CET-1CEST in July the hour of summer time is added, which gives
    // 7200.
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("JST-9", winter), 32400);
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("CST6CDT", winter), -21600);
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("CET-1CEST,M3.5.0,M10.5.0/3", summer), 7200);
    // An angle-bracket name says UTC-6; the offset that follows it is what counts.
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("<UTC-6>6", winter), -21600);
    // A zone database name works as well as a POSIX text. In July Chicago is on daylight time,
    // five hours behind UTC, hence -18000 and not -21600.
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("America/Chicago", summer), -18000);
    EXPECT_EQ(AxisCameraAdapter::zone_offset_seconds("", summer), 0);
}

TEST_F(AxisRulesTest, DeviceTimeFromWhicheverClockTheFirmwareHas)
{
    using namespace std::chrono;
    // The camera's clock runs three hours ahead of this computer's.
    sim.clock_offset_ms = 3 * 3600 * 1000;
    // Checks one reading against a zone parsed from the same text. Unlike the Nx reading, the
    // camera's time is expected in local time, so both bounds go through the zone before they are
    // compared. The upper bound has a second to spare because everything is cut to whole seconds.
    const auto expect_camera_clock = [&](const std::string &zone_text) {
        const auto zone = vtcore::axis::CameraTimeZone::from_text(zone_text);
        const auto local = [&](sys_seconds t) {
            return floor<seconds>(zone.to_local(vtcore::axis::SysTime(t))).time_since_epoch();
        };
        const auto before = floor<seconds>(system_clock::now()) + hours(3);
        const auto info = adapter.get_device_time();
        const auto after = floor<seconds>(system_clock::now()) + hours(3) + seconds(1);
        EXPECT_EQ(info.device_timezone, std::optional<std::string>(zone_text));
        EXPECT_GE(info.device_datetime.time_since_epoch(), local(before));
        EXPECT_LE(info.device_datetime.time_since_epoch(), local(after));
        // The offset is worked out from the zone at the present moment, so the test holds in
        // summer and in winter without a fixed number.
        EXPECT_EQ(seconds(info.utc_offset_seconds), local(before) - before.time_since_epoch());
    };
    // AXIS OS 12: only the time API v2 answers (time.cgi and date.cgi are gone).
    sim.firmware = AxisSimulator::Firmware::Os12;
    expect_camera_clock("America/Chicago");
    // AXIS OS 10: date.cgi says "Mon Jan 04 10:46:29 CST 2027"; the zone is a parameter.
    sim.firmware = AxisSimulator::Firmware::Old;
    sim.date_text = AxisSimulator::DateText::Unix;
    // Both forms of the zone are set, and this firmware is expected to report the POSIX text,
    // where the newer one above gave the database name.
    sim.set_timezone("CST6CDT,M3.2.0,M11.1.0", "America/Chicago");
    expect_camera_clock("CST6CDT,M3.2.0,M11.1.0");
}

TEST_F(AxisRulesTest, DeviceTimeFromTheTimeApiAndTheZoneParameter)
{
    sim.set_timezone("<UTC-6>6");
    const auto info = adapter.get_device_time();
    // The text is reported unchanged although the name inside the brackets could be mistaken for
    // an offset. The 6 after it sets the value: six hours west, -21600.
    EXPECT_EQ(info.device_timezone, std::optional<std::string>("<UTC-6>6"));
    EXPECT_EQ(info.utc_offset_seconds, -21600);
}

} // namespace
