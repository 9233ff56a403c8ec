#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/event_reason.h"

namespace {

using casemire::event_reason_lines;
using casemire::Json;

// The metadata shapes the analysis stores, read back in words.
struct ReasonCase
{
    std::string name;
    Json metadata;
    std::vector<std::string> lines;
};

void PrintTo(const ReasonCase &c, std::ostream *os)
{
    *os << c.name;
}

class EventReason : public ::testing::TestWithParam<ReasonCase>
{
};

TEST_P(EventReason, SaysWhatTheMetadataHolds)
{
    EXPECT_EQ(event_reason_lines(GetParam().metadata), GetParam().lines);
}

Json motion_reason(Json lighting)
{
    return {{"type", "motion_regions"}, {"scale", {320, 240}},       {"pixel_count", 2458},
            {"threshold", 500},         {"regions", Json::array()},  {"area_pixels", 76800},
            {"changed_share", 0.032},   {"threshold_share", 0.0065}, {"lighting", lighting}};
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EventReason,
    ::testing::Values(
        ReasonCase{"motion_in_steady_light",
                   motion_reason({{"discounted", false}, {"gain", 1.0}, {"offset", 0.0}}),
                   {"Why: 3.2% of the area changed (2458 of 76800 pixels at 320x240); threshold "
                    "0.7% (500 pixels)",
                    "No frame-wide lighting change"}},
        ReasonCase{"motion_during_a_gain_step",
                   motion_reason({{"discounted", true},
                                  {"gain", 0.6},
                                  {"offset", -1.5},
                                  {"undiscounted_pixels", 23808},
                                  {"undiscounted_share", 0.31}}),
                   {"Why: 3.2% of the area changed (2458 of 76800 pixels at 320x240); threshold "
                    "0.7% (500 pixels)",
                    "A frame-wide lighting change was discounted (gain x0.600, offset -1.5 grey "
                    "levels); alone it would have changed 31.0% of the area"}},
        // Recorded before reasons were stored: the counts alone.
        ReasonCase{"motion_recorded_earlier",
                   {{"type", "motion_regions"},
                    {"scale", {320, 240}},
                    {"pixel_count", 812},
                    {"threshold", 500},
                    {"regions", Json::array()}},
                   {"Why: 812 pixels changed (threshold 500 pixels)"}},
        ReasonCase{
            "gated_detection",
            Json::parse(R"({"type": "detections", "scale": [320, 240],
                "items": [{"xyxy": [144.0, 84.7, 158.1, 114.1], "class_id": 0,
                           "class_name": "person", "confidence": 0.64, "confirmed_by": "motion",
                           "motion_xyxy": [146.0, 90.0, 157.0, 112.0]}],
                "gate": [{"analytic": "motion", "scale": [320, 240], "pixel_count": 2458,
                          "threshold": 500, "area_pixels": 76800, "changed_share": 0.032,
                          "threshold_share": 0.0065,
                          "lighting": {"discounted": false, "gain": 1.0, "offset": 0.0}}]})"),
            {"Why: person 64% moved: motion changed pixels over it (x 146-157, y 90-112 at "
             "320x240)",
             "Gate: motion, 3.2% of the area changed (2458 of 76800 pixels at 320x240); threshold "
             "0.7% (500 pixels)",
             "No frame-wide lighting change"}},
        // The detector alone: nothing but its own finding, said elsewhere.
        ReasonCase{"ungated_detection",
                   Json::parse(R"({"type": "detections", "scale": [320, 240],
                     "items": [{"xyxy": [1, 2, 3, 4], "class_name": "car"}]})"),
                   {}},
        ReasonCase{"nothing_recorded", Json::object(), {}},
        ReasonCase{"hand_edited",
                   Json::parse(R"({"type": "motion_regions", "lighting": "bright"})"),
                   {"Why: 0 pixels changed (threshold 0 pixels)"}}),
    [](const auto &info) { return info.param.name; });

} // namespace
