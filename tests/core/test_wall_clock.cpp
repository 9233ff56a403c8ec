#include <cmath>

#include <gtest/gtest.h>

#include "core/custody_log.h"
#include "core/project.h"
#include "core/time_text.h"
#include "core/wall_clock.h"
#include "support/test_support.h"

using namespace casemire;

namespace {

double utc(const char *text)
{
    const auto ms = parse_utc_text(text);
    EXPECT_TRUE(ms.has_value()) << text;
    return ms.value_or(0.0);
}

VideoClock reference_clock(const char *start)
{
    VideoClock c;
    c.video_id = "ref";
    c.source = ClockSource::RecorderImport;
    c.start_utc_ms = utc(start);
    return c;
}

} // namespace

struct MediaTimeCase
{
    double seconds;
    const char *text;
};

class MediaTime : public ::testing::TestWithParam<MediaTimeCase>
{
};

// One form for every time within a video; rounded to the millisecond before it is split, so no
// text ever reads ":60".
TEST_P(MediaTime, ReadsHoursMinutesSecondsAndMilliseconds)
{
    EXPECT_EQ(media_time_text(GetParam().seconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MediaTime,
    ::testing::Values(MediaTimeCase{0.0, "0:00:00.000"}, MediaTimeCase{23.1334, "0:00:23.133"},
                      MediaTimeCase{75.5, "0:01:15.500"}, MediaTimeCase{3725.5, "1:02:05.500"},
                      MediaTimeCase{59.9996, "0:01:00.000"},
                      MediaTimeCase{3599.9996, "1:00:00.000"},
                      MediaTimeCase{43200.0, "12:00:00.000"}, MediaTimeCase{-2.0, "0:00:00.000"},
                      MediaTimeCase{std::nan(""), "0:00:00.000"}));

TEST(WallClockText, ReadsZonesAndFractionsAndRefusesNonsense)
{
    EXPECT_DOUBLE_EQ(utc("1970-01-01T00:00:01.250Z"), 1250.0);
    EXPECT_DOUBLE_EQ(utc("2025-03-01 16:05:09+02:00"), utc("2025-03-01T14:05:09Z"));
    EXPECT_DOUBLE_EQ(utc("2025-03-01T09:05:09-0500"), utc("2025-03-01T14:05:09Z"));
    // A text without a zone is no UTC time; read in a named zone it is.
    EXPECT_FALSE(parse_utc_text("2025-03-01 14:05:09").has_value());
    EXPECT_DOUBLE_EQ(*parse_local_text("2025-07-01 16:05:09.5", "Europe/Berlin"),
                     utc("2025-07-01T14:05:09.500Z"));
    EXPECT_DOUBLE_EQ(*parse_local_text("2025-01-01 08:05:09", "America/Chicago"),
                     utc("2025-01-01T14:05:09Z"));
    for (const char *bad : {"", "yesterday", "2025-13-01 10:00:00", "2025-02-30T10:00:00Z",
                            "2025-03-01T25:00:00Z", "2025-03-01T10:00:00Zjunk"})
        EXPECT_FALSE(parse_utc_text(bad).has_value()) << bad;
    EXPECT_FALSE(parse_local_text("2025-03-01 10:00:00", "Nowhere/Atlantis").has_value());

    EXPECT_EQ(format_utc_ms(utc("2025-03-01T14:05:09.123Z")), "2025-03-01T14:05:09.123Z");
    EXPECT_EQ(format_wall_ms(utc("2025-03-01T14:05:09.123Z"), "Europe/Berlin"),
              "2025-03-01 15:05:09.123 CET");
    EXPECT_EQ(format_wall_time_of_day(utc("2025-03-01T14:05:09.123Z"), "UTC"), "14:05:09.123");
}

// The acquisition records of a recorder import, as written before and after they carried UTC and
// the device's zone: each gives the first picture's time on the recorder's clock, corrected by the
// measured offset (the recorder's clock minus this computer's).
struct RecorderCase
{
    const char *name;
    const char *details;
    const char *local_zone;
    const char *expected_start; // corrected, UTC
    double expected_offset_ms;  // camera reading minus corrected
    const char *expected_zone;
};

class RecorderRecordClock : public ::testing::TestWithParam<RecorderCase>
{
};

TEST_P(RecorderRecordClock, CorrectsTheRecordersTimeByItsOffset)
{
    const RecorderCase &c = GetParam();
    const ClockReading r = clock_from_recorder_record("v1", parse_json(c.details), c.local_zone);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_EQ(r.clock->source, ClockSource::RecorderImport);
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), c.expected_start);
    ASSERT_TRUE(r.clock->offset_ms());
    EXPECT_DOUBLE_EQ(*r.clock->offset_ms(), c.expected_offset_ms);
    EXPECT_EQ(r.clock->camera_zone, c.expected_zone);
    EXPECT_EQ(r.clock->evidence.value("clock_offset_ms", 0.0), c.expected_offset_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecorderRecordClock,
    ::testing::Values(
        // Today's record: the recorder's wall-clock text, read in the zone the range was asked in.
        RecorderCase{"covered_local",
                     R"({"covered": {"start": "2026-12-14 09:00:00", "end": "2026-12-14 09:10:00",
                         "seconds": 600.0}, "asked": {"start": "2026-12-14 08:59:00"},
                         "clock_offset_ms": 2500, "sha256": "ab"})",
                     "Europe/Berlin", "2026-12-14T07:59:57.500Z", 2500.0, ""},
        // A download that did not complete has no covered range: the range asked is used.
        RecorderCase{"asked_only",
                     R"({"asked": {"start": "2026-12-14 09:00:00.250"}, "clock_offset_ms": -1000})",
                     "UTC", "2026-12-14T09:00:01.250Z", -1000.0, ""},
        // The richer record: the range in UTC with the device's zone and a clock block.
        RecorderCase{"covered_utc_with_zone",
                     R"({"covered": {"start": "2026-12-14 02:00:00", "start_utc":
                         "2026-12-14T08:00:00Z"}, "device": {"zone": "America/Chicago"},
                         "clock": {"offset_ms": -61000}})",
                     "Europe/Berlin", "2026-12-14T08:01:01.000Z", -61000.0, "America/Chicago"},
        // A wall-clock text in the device's zone when the record names it.
        RecorderCase{"local_in_device_zone",
                     R"({"covered": {"start": "2026-12-14 02:00:00"}, "device": {"zone":
                         "America/Chicago"}, "clock_offset_ms": 0})",
                     "Europe/Berlin", "2026-12-14T08:00:00.000Z", 0.0, "America/Chicago"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecorderRecordClockGaps, NamesWhatIsMissing)
{
    EXPECT_NE(clock_from_recorder_record("v", parse_json(R"({"clock_offset_ms": 10})"))
                  .problem.find("no start"),
              std::string::npos);
    // Without a measured offset the recorder's time is not corrected silently: no clock.
    const auto r = clock_from_recorder_record(
        "v", parse_json(R"({"covered": {"start": "2026-12-14T08:00:00Z"}, "clock_offset_ms":
                          null})"));
    EXPECT_FALSE(r.clock);
    EXPECT_NE(r.problem.find("offset"), std::string::npos);
    // A record that says the recorder's zone is unknown is not read in this computer's zone.
    const auto unzoned = clock_from_recorder_record(
        "v", parse_json(R"({"covered": {"start": "2026-12-14 09:00:00", "zone": "unknown",
                          "start_utc": null}, "clock": {"zone": null, "offset_ms": 0},
                          "clock_offset_ms": 0})"),
        "Europe/Berlin");
    EXPECT_FALSE(unzoned.clock);
    EXPECT_NE(unzoned.problem.find("zone is unknown"), std::string::npos);
}

TEST(CreationTimeClock, ReadsTheTagAsUtc)
{
    auto r = clock_from_creation_time("v", "2025-03-01T14:05:09.000000Z");
    ASSERT_TRUE(r.clock);
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2025-03-01T14:05:09.000Z");
    EXPECT_DOUBLE_EQ(*r.clock->offset_ms(), 0.0);
    r = clock_from_creation_time("v", "2025-03-01 14:05:09");
    ASSERT_TRUE(r.clock);
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2025-03-01T14:05:09.000Z");
    EXPECT_FALSE(clock_from_creation_time("v", "").clock);
    EXPECT_FALSE(clock_from_creation_time("v", "0000-00-00").clock);
}

TEST(TypedClock, ThePictureTypedForGivesTheStartAndTheOffsetAgainstTheCamera)
{
    // The clock burned into picture 75 (2.5 s in) reads 15:05:12.250 in Berlin, while the
    // container said the file began at 14:05:08Z.
    const double camera = utc("2025-03-01T14:05:08Z");
    const auto r = clock_from_typed("v", "2025-03-01 15:05:12.250", "Europe/Berlin", 2.5, camera);
    ASSERT_TRUE(r.clock) << r.problem;
    EXPECT_EQ(format_utc_ms(r.clock->start_utc_ms), "2025-03-01T14:05:09.750Z");
    EXPECT_DOUBLE_EQ(*r.clock->offset_ms(), -1750.0);
    EXPECT_EQ(format_utc_ms(r.clock->wall_ms(2.5)), "2025-03-01T14:05:12.250Z");

    EXPECT_FALSE(clock_from_typed("v", "2025-03-01 15:05:12", "Mars/Olympus", 0.0).clock);
    EXPECT_FALSE(clock_from_typed("v", "15:05", "UTC", 0.0).clock);
}

TEST(ReferenceClock, OneMarkGivesTheOffsetTwoGiveTheDrift)
{
    const VideoClock ref = reference_clock("2025-03-01T14:00:00Z");

    // The door closes at 10 s of the reference video and 4 s of this one.
    auto one = clock_from_reference_marks("v", ref, {{300, 10.0, 120, 4.0}});
    ASSERT_TRUE(one.clock) << one.problem;
    EXPECT_EQ(format_utc_ms(one.clock->start_utc_ms), "2025-03-01T14:00:06.000Z");
    EXPECT_DOUBLE_EQ(one.clock->drift_s_per_hour, 0.0);

    // An hour later on the reference clock it closes again, but only 3598 s later on this
    // camera: its clock loses two seconds an hour.
    auto two =
        clock_from_reference_marks("v", ref, {{300, 10.0, 120, 4.0}, {0, 3610.0, 0, 3602.0}});
    ASSERT_TRUE(two.clock) << two.problem;
    EXPECT_NEAR(two.clock->drift_s_per_hour, 3600.0 * (3600.0 / 3598.0 - 1.0), 1e-9);
    EXPECT_NEAR(two.clock->wall_ms(4.0), ref.wall_ms(10.0), 1e-6);
    EXPECT_NEAR(two.clock->wall_ms(3602.0), ref.wall_ms(3610.0), 1e-6);
    // Epoch milliseconds in a double keep well under a microsecond.
    EXPECT_NEAR(two.clock->file_seconds(two.clock->wall_ms(1234.5)), 1234.5, 1e-6);
    // The evidence names both marks and the reference.
    EXPECT_EQ(two.clock->evidence["reference_video_id"], "ref");
    EXPECT_EQ(two.clock->evidence["marks"].size(), 2u);

    // The marks chain: a video set from a drifting reference lands on the reference's times.
    auto chained = clock_from_reference_marks("w", *two.clock, {{10, 3602.0, 5, 1.0}});
    ASSERT_TRUE(chained.clock);
    EXPECT_NEAR(chained.clock->wall_ms(1.0), ref.wall_ms(3610.0), 1e-6);

    EXPECT_FALSE(clock_from_reference_marks("v", ref, {}).clock);
    EXPECT_FALSE(clock_from_reference_marks("ref", ref, {{0, 1.0, 0, 1.0}}).clock);
    EXPECT_FALSE(
        clock_from_reference_marks("v", ref, {{0, 10.0, 0, 4.0}, {0, 10.2, 0, 4.3}}).clock);
    EXPECT_FALSE(
        clock_from_reference_marks("v", ref, {{0, 10.0, 0, 40.0}, {0, 70.0, 0, 4.0}}).clock);
}

TEST(VideoClockStorage, LivesInTheCaseSettingsAndSurvivesASave)
{
    test::TempDir dir;
    Project p;
    auto video = std::make_shared<VideoFile>();
    video->path = (dir.path() / "cam1.mp4").string();
    video->name = "cam1.mp4";
    p.add_video(video);
    auto r = clock_from_typed(video->id, "2025-03-01 15:05:12.250", "Europe/Berlin", 2.5,
                              utc("2025-03-01T14:05:08Z"));
    ASSERT_TRUE(r.clock);
    r.clock->drift_s_per_hour = 1.5;
    p.is_modified = false;
    set_video_clock(p, *r.clock);
    EXPECT_TRUE(p.is_modified);
    set_case_clock_zone(p, "Europe/Berlin");

    const std::string path = (dir.path() / "case.vtvproj").string();
    ASSERT_TRUE(p.save(path));
    const auto loaded = Project::load(path);
    ASSERT_TRUE(loaded);
    const auto back = video_clock(*loaded, video->id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source, ClockSource::Typed);
    EXPECT_DOUBLE_EQ(back->start_utc_ms, r.clock->start_utc_ms);
    EXPECT_DOUBLE_EQ(back->drift_s_per_hour, 1.5);
    EXPECT_DOUBLE_EQ(*back->offset_ms(), -1750.0);
    EXPECT_EQ(back->evidence["typed"], "2025-03-01 15:05:12.250");
    EXPECT_EQ(case_clock_zone(*loaded), "Europe/Berlin");
    EXPECT_FALSE(video_clock(*loaded, "someone-else"));
    // The case file keeps its own format: the clocks are one entry of "settings".
    EXPECT_TRUE(loaded->to_dict()["settings"].contains(WALL_CLOCK_SETTINGS_KEY));

    EXPECT_TRUE(clear_video_clock(*loaded, video->id));
    EXPECT_FALSE(video_clock(*loaded, video->id));
    EXPECT_FALSE(clear_video_clock(*loaded, video->id));
}

TEST(VideoClockStorage, AClockWithoutSourceOrStartIsNoClock)
{
    Project p;
    p.settings[WALL_CLOCK_SETTINGS_KEY] =
        parse_json(R"({"videos": {"a": {"start_utc_ms": 5}, "b": {"source": "typed"},
                        "c": {"source": "gossip", "start_utc_ms": 5}, "d": [1, 2]}})");
    for (const char *id : {"a", "b", "c", "d"})
        EXPECT_FALSE(video_clock(p, id)) << id;
    p.settings[WALL_CLOCK_SETTINGS_KEY] = "junk";
    EXPECT_FALSE(video_clock(p, "a"));
}

TEST(VideoClockCustody, TheRecordNamesSourceOffsetDriftAndEvidence)
{
    test::TempDir dir;
    VideoFile video;
    video.name = "cam2.mp4";
    video.path = (dir.path() / "cam2.mp4").string();
    const VideoClock ref = reference_clock("2025-03-01T14:00:00Z");
    auto r = clock_from_reference_marks(video.id, ref, {{300, 10.0, 120, 4.0}},
                                        utc("2025-03-01T14:00:08Z"));
    ASSERT_TRUE(r.clock);
    const CustodyLog log((dir.path() / "case.vtvproj.custody.jsonl").string());
    ASSERT_TRUE(
        log.append(custody_action::VIDEO_CLOCK_SET, clock_custody_details(*r.clock, video)).ok);
    const auto records = log.read();
    ASSERT_EQ(records.size(), 1u);
    const Json &d = records[0].details;
    EXPECT_EQ(records[0].action, "video_clock_set");
    EXPECT_EQ(d["video_id"], video.id);
    EXPECT_EQ(d["source"], "reference_event");
    EXPECT_EQ(d["start_utc"], "2025-03-01T14:00:06.000Z");
    EXPECT_DOUBLE_EQ(d["offset_ms"].get<double>(), 2000.0);
    EXPECT_DOUBLE_EQ(d["drift_s_per_hour"].get<double>(), 0.0);
    EXPECT_EQ(d["evidence"]["marks"][0]["reference_wall_utc"], "2025-03-01T14:00:10.000Z");
    EXPECT_TRUE(log.verify().intact());
}
