// The case's own properties (number, investigator, agency, dates): kept in the case file's
// "settings" object beside whatever else is there, read back after a save, and only real dates.

#include <string>

#include <gtest/gtest.h>

#include "core/case_properties.h"
#include "core/project.h"
#include "support/test_support.h"

using namespace casemire;

TEST(CaseProperties, KeptInTheSettingsAcrossASaveAndLeaveOtherSettingsAlone)
{
    test::TempDir dir;
    Project project;
    project.settings = {{"analysis", {{"sample_fps", 2}}}};
    EXPECT_TRUE(case_properties(project).empty());

    CaseProperties properties;
    properties.case_number = "2026/0417";
    properties.investigator = "D. Marsh";
    properties.agency = "Harbour Police";
    properties.incident_date = "2026-10-31";
    EXPECT_TRUE(set_case_properties(project, properties));
    EXPECT_TRUE(project.is_modified);
    project.is_modified = false;
    // The same again changes nothing.
    EXPECT_FALSE(set_case_properties(project, properties));
    EXPECT_FALSE(project.is_modified);

    const std::string file = (dir / "case.vtvproj").string();
    ASSERT_TRUE(project.save(file));
    const auto loaded = Project::load(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(case_properties(*loaded), properties);
    EXPECT_EQ(loaded->settings["analysis"]["sample_fps"], 2);
    EXPECT_EQ(loaded->settings["case"]["agency"], "Harbour Police");
    EXPECT_FALSE(loaded->settings["case"].contains("opened_date"));
    const auto labelled = properties.labelled();
    ASSERT_EQ(labelled.size(), 4u);
    EXPECT_EQ(labelled[0], (std::pair<std::string, std::string>{"Case number", "2026/0417"}));

    // Emptied, the entry goes; an entry of the wrong shape reads as nothing.
    EXPECT_TRUE(set_case_properties(*loaded, {}));
    EXPECT_FALSE(loaded->settings.contains("case"));
    loaded->settings["case"] = {{"case_number", 17}, {"agency", "Port"}};
    EXPECT_EQ(case_properties(*loaded).agency, "Port");
    EXPECT_EQ(case_properties(*loaded).case_number, "");
    loaded->settings["case"] = "text";
    EXPECT_TRUE(case_properties(*loaded).empty());
}

TEST(CaseProperties, DatesAreRealCalendarDaysOrNothing)
{
    for (const char *good : {"", "2026-10-31", "2024-02-29"})
        EXPECT_TRUE(is_case_date(good)) << good;
    for (const char *bad : {"2026-02-30", "2025-02-29", "31/10/2026", "2026-1-31", "2026-10-31x",
                            "2026-13-01", "yesterday"})
        EXPECT_FALSE(is_case_date(bad)) << bad;
}
