/*
 * Exercises edits to a plan's targets and the plan's round trip through a case's settings. Both
 * tests start from one small plan, a detected person and a head naming it as parent. The edits
 * share that plan, so each check depends on the calls before it. Storing goes from plan to
 * settings to JSON text and back, after which damaged JSON is parsed directly.
 */
#include <gtest/gtest.h>

#include "core/project.h"
#include "redaction/plan_edits.h"
#include "redaction/stored_plans.h"

using namespace casemire;

namespace {

// The person's anchors, 120 and 150, lie inside its span of 110 to 190 with gaps at both ends,
// which the span edits rely on. The head has no anchor, only its parent_id.
RedactionPlan person_plan()
{
    RedactionPlan p;
    p.source_path = "/footage/lobby.mp4";
    p.picture_size = {640, 360};
    p.first_frame = 100;
    p.last_frame = 200;
    RedactionTarget person;
    person.id = "T1";
    person.label = "person 1";
    person.class_name = "person";
    person.origin = TargetOrigin::Detector;
    person.detector = "vtstream ABI 1 (libvtstream.so)";
    person.detector_model_sha256 = std::string(64, 'c');
    person.first_frame = 110;
    person.last_frame = 190;
    person.set_anchor({120, {10, 20, 40, 100}, AnchorKind::Detected, 0.71});
    person.set_anchor({150, {60, 20, 40, 100}, AnchorKind::Detected, 0.64});
    p.targets.push_back(person);
    RedactionTarget head;
    head.id = "T2";
    head.label = "head of person 1";
    head.class_name = "head";
    head.origin = TargetOrigin::Head;
    head.parent_id = "T1";
    head.first_frame = 110;
    head.last_frame = 190;
    p.targets.push_back(head);
    return p;
}

} // namespace

// Spans keep at least one of their boxes; a person's removal takes the head that follows it; a
// head corrected by hand stays, on its own boxes.
TEST(PlanEdits, SpansKeepTheirBoxesAndHeadsGoWithTheirPerson)
{
    RedactionPlan p = person_plan();
    // Ending at 115 would leave 110 to 115, before the first anchor on 120, so the edit is
    // refused.
    EXPECT_FALSE(set_target_end(p, "T1", 115));
    // Ending at 130 drops the anchor on 150 and keeps the one on 120.
    EXPECT_TRUE(set_target_end(p, "T1", 130));
    EXPECT_EQ(p.find("T1")->anchors.size(), 1u);
    EXPECT_EQ(p.find("T1")->last_frame, 130);
    EXPECT_FALSE(set_target_start(p, "T1", 250));

    const std::string drawn = add_drawn_target(p, 160, {5, 5, 20, 10});
    // T1 and T2 are taken. The new target spans the plan's whole range, not just picture 160.
    EXPECT_EQ(drawn, "T3");
    EXPECT_EQ(p.find(drawn)->first_frame, 100);
    EXPECT_EQ(p.find(drawn)->last_frame, 200);
    ASSERT_TRUE(place_target_box(p, drawn, 170, {6, 6, 20, 10}));
    // No path yet, but an anchor of its own on 160 only: 170 is a new drawn box.
    EXPECT_EQ(p.find(drawn)->anchor_at(170)->kind, AnchorKind::Drawn);
    // Picture 160 already has an anchor, so placing a box there again makes it a correction.
    ASSERT_TRUE(place_target_box(p, drawn, 160, {7, 7, 20, 10}));
    EXPECT_EQ(p.find(drawn)->anchor_at(160)->kind, AnchorKind::Correction);

    EXPECT_TRUE(remove_target(p, "T1"));
    EXPECT_EQ(p.find("T2"), nullptr);
    EXPECT_NE(p.find(drawn), nullptr);

    RedactionPlan q = person_plan();
    ASSERT_TRUE(place_target_box(q, "T2", 140, {20, 20, 20, 20}));
    EXPECT_TRUE(remove_target(q, "T1"));
    ASSERT_NE(q.find("T2"), nullptr);
    // The parent link is cleared so that the surviving head does not name a removed target.
    EXPECT_TRUE(q.find("T2")->parent_id.empty());
}

// A plan goes into the case's settings and comes back with its targets and anchors (not its
// paths); a stored value that breaks the bounds or the types is refused or left out, never
// trusted.
TEST(StoredPlans, ComeBackFromTheCaseAndBadOnesAreRefused)
{
    Project project;
    project.is_modified = false;
    RedactionPlan p = person_plan();
    p.margin = 0.25;
    p.targets[0].method = RedactionMethod::Pixelate;
    p.targets[1].enabled = false;
    ASSERT_TRUE(store_redaction_plan(project, "video-1", p));
    EXPECT_TRUE(project.is_modified);
    project.is_modified = false;
    // False here means nothing changed, not that storing failed: an equal plan leaves the case
    // unmodified.
    EXPECT_FALSE(store_redaction_plan(project, "video-1", p));
    EXPECT_FALSE(project.is_modified);

    // Going through text, not just the Json object, shows that values such as 0.64 survive
    // exactly.
    const Project reread = *Project::from_dict(parse_json(dump_json(project.to_dict())));
    const auto back = stored_redaction_plan(reread, "video-1", p.source_path, p.picture_size);
    ASSERT_TRUE(back);
    EXPECT_EQ(plan_to_json(*back), plan_to_json(p));
    EXPECT_EQ(back->targets[0].anchors[1].confidence, 0.64);
    EXPECT_EQ(back->targets[0].detector_model_sha256, std::string(64, 'c'));
    EXPECT_FALSE(back->targets[0].has_path());
    EXPECT_FALSE(stored_redaction_plan(reread, "video-2", p.source_path, p.picture_size));

    Json bad = plan_to_json(p);
    // A bad box costs only its anchor, leaving the person one of two; an unknown method costs the
    // whole head target.
    bad["targets"][0]["anchors"][0]["box"] = Json::array({1, 2, -3, 4});
    bad["targets"][1]["method"] = "smudge";
    const auto partly = plan_from_json(bad, p.source_path, p.picture_size);
    ASSERT_TRUE(partly);
    ASSERT_EQ(partly->targets.size(), 1u);
    EXPECT_EQ(partly->targets[0].anchors.size(), 1u);

    Json many = plan_to_json(p);
    many["targets"] = Json::array();
    // The inclusive bound makes one target more than the limit, and the result is no plan at all,
    // not a shortened one.
    for (std::size_t i = 0; i <= MAX_STORED_TARGETS; ++i)
        many["targets"].push_back(plan_to_json(p)["targets"][0]);
    EXPECT_FALSE(plan_from_json(many, p.source_path, p.picture_size));
    EXPECT_FALSE(plan_from_json(Json::array(), p.source_path, p.picture_size));

    // Storing a plan without targets removes its entry, and with no other video stored the
    // settings key goes too.
    p.targets.clear();
    EXPECT_TRUE(store_redaction_plan(project, "video-1", p));
    EXPECT_FALSE(project.settings.contains(REDACTION_PLANS_KEY));
}
