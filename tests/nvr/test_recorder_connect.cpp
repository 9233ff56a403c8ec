/*
 * Checks what connect_recorder returns from a simulated Nx Witness recorder after a good sign-in,
 * a refused one and a stop requested beforehand. Success brings an adapter, the cameras and a
 * recorded range for each; a refusal brings a problem and no adapter; a stop brings neither. The
 * fixture sets up two cameras, one of them without recorded periods, and searches the log lines
 * for the password after each test.
 */
#include <string>

#include <gtest/gtest.h>

#include "nvr/recorder_connect.h"
#include "support/fake_http/nx_simulator.h"
#include "support/test_support.h"

namespace {

using namespace casemire::nvr;
using casemire::test::fake_http::NxSimulator;

const std::string USER = "admin";
const std::string PASSWORD = "Connect-Pa55!";
const std::string LOBBY = "{c1d2e3f4-0000-4000-8000-00000000000a}";
const std::string YARD = "{c1d2e3f4-0000-4000-8000-00000000000b}";

class RecorderConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim.set_cameras(
            nlohmann::json::array({{{"id", LOBBY}, {"name", "Lobby"}, {"status", "Recording"}},
                                   {{"id", YARD}, {"name", "Yard"}, {"status", "Recording"}}}));
        // Lobby recorded for an hour; the yard tells nothing.
        sim.set_periods(LOBBY, nlohmann::json::array({{{"startTimeMs", "1699996400000"},
                                                       {"durationMs", "3600000"}}}));
    }

    void TearDown() override
    {
        for (const auto &line : logs.lines())
            EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
    }

    NVRConnection connection(std::string password = PASSWORD) const
    {
        NVRConnection c;
        c.nvr_type = NVRType::NX_WITNESS;
        c.server_url = sim.base_url();
        c.username = USER;
        c.password = std::move(password);
        c.timeout = 10;
        return c;
    }

    casemire::test::LogCapture logs;
    NxSimulator sim{USER, PASSWORD};
};

TEST_F(RecorderConnectTest, ListsTheCamerasWithTheirRecordedRanges)
{
    const RecorderConnection found = connect_recorder(connection());
    // The streamed message is evaluated only when the assertion fails, which is when there is a
    // problem to read it from.
    ASSERT_FALSE(found.problem) << found.problem->message;
    ASSERT_TRUE(found.adapter);
    EXPECT_TRUE(found.adapter->last_clock().has_value());
    ASSERT_EQ(found.cameras.size(), 2u);
    EXPECT_EQ(found.cameras[0].name, "Lobby");
    // Lobby's period starts at 1699996400000 and lasts 3600000 ms, so it ends at 1700000000000;
    // both ends must be known.
    ASSERT_EQ(found.archive.count(LOBBY), 1u);
    EXPECT_TRUE(found.archive.at(LOBBY).first.has_value());
    EXPECT_TRUE(found.archive.at(LOBBY).second.has_value());
    // The yard keeps its entry although its start is empty, so a missing range looks different
    // from a missing camera.
    ASSERT_EQ(found.archive.count(YARD), 1u);
    EXPECT_FALSE(found.archive.at(YARD).first.has_value());
    // The adapter comes back still connected, and ending the session is left to the caller.
    found.adapter->disconnect();
}

TEST_F(RecorderConnectTest, RefusedSignInIsAProblemInWordsWithNoAdapter)
{
    const RecorderConnection found = connect_recorder(connection("not-the-password"));
    ASSERT_TRUE(found.problem);
    EXPECT_FALSE(found.adapter);
    EXPECT_TRUE(found.cameras.empty());
    EXPECT_TRUE(found.archive.empty());
    EXPECT_FALSE(found.problem->message.empty());
    // TearDown looks for the correct password in the log, so the refused one is checked here, in
    // the message.
    EXPECT_EQ(found.problem->message.find("not-the-password"), std::string::npos);
}

TEST_F(RecorderConnectTest, StopAskedForEndsAfterTheRequestUnderWay)
{
    std::stop_source stop;
    // Requested before the call, so the result does not depend on timing.
    stop.request_stop();
    const RecorderConnection found = connect_recorder(connection(), stop.get_token());
    // A stop is not reported as a failure: there is no problem to show, just no adapter.
    EXPECT_FALSE(found.adapter);
    EXPECT_FALSE(found.problem);
    EXPECT_TRUE(found.cameras.empty());
    // Signed in, then nothing more was asked: no camera list, no recorded ranges.
    for (const auto &r : sim.server().requests())
        EXPECT_EQ(r.path.find("getCamerasEx"), std::string::npos) << r.path;
}

} // namespace
