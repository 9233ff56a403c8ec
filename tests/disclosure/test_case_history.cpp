// The one reader of the case log's records for reports: each record in the forms the application
// wrote it over time, read into the same fields (and a field a form does not carry left absent).

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disclosure/case_history.h"

namespace casemire::disclosure {
namespace {

// Feeds the history reader one log record at a time and checks which fields come out. A FormCase
// pairs an action and its details with a check; the parameterised test wraps them in a custody
// record here, passes a one-element list to read_case_history and hands the result to the check.
// Forms that spell the same fact differently must land in the same field, and a fact that a record
// lacks must read as absent, not as zero or a guess. Two plain tests at the end cover what needs
// several records (lookups and signing keys) and the flattening of details into readable text.
CaseHistory history_of(const char *action, const Json &details, const std::string &key = {})
{
    CustodyRecord record;
    // Not arbitrary for the checks: the first clip case expects 7 in x.record.seq, which shows
    // that an entry keeps the record it was read from.
    record.seq = 7;
    record.time = "2027-01-02T15:00:00Z";
    record.user = "examiner";
    record.action = action;
    record.details = details;
    // A SHA-256 digest in hex has 64 digits, so the line hash has the length of a real one.
    record.line_sha256 = std::string(64, 'a');
    record.key = key;
    return read_case_history({record});
}

// One way a record was written. Both the suite instantiation and its name generator read it, so a
// new form needs only another entry in the list below.
struct FormCase
{
    // Becomes the last part of the test's name, so it has to be unique in the list and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char *name;
    const char *action;
    Json details;
    // Returns void because the ASSERT macros leave the enclosing function with a plain return. A
    // failed ASSERT ends the check only, which is also the last thing the test does.
    std::function<void(const CaseHistory &)> check;
};

// Adds nothing to the base class; TEST_P needs a fixture type to carry the parameter type.
class RecordFormsTest : public ::testing::TestWithParam<FormCase>
{
};

TEST_P(RecordFormsTest, ReadIntoTheSameFields)
{
    const FormCase &c = GetParam();
    // The history is a temporary that lives until this statement ends, so the references and
    // pointers a check takes into it stay valid while the check runs.
    c.check(history_of(c.action, c.details));
}

// Shared by the three recorder import cases, so they differ only in what surrounds the device.
const Json DEVICE = {{"kind", "hikvision"},
                     {"address", "https://10.0.0.20"},
                     {"model", "DS-7608NI-K2"},
                     {"serial", "S1"}};

// The lambda at the end turns each case's name into the test name, for example
// Forms/RecordFormsTest.ReadIntoTheSameFields/Still, so a failure names the form instead of an
// index.
INSTANTIATE_TEST_SUITE_P(
    Forms, RecordFormsTest,
    ::testing::Values(
        FormCase{"ClipBeforeSecondsWereRecorded", "clip_exported",
                 Json{{"output_path", "/x/clip.mp4"},
                      {"sha256", "c1"},
                      {"size", 100},
                      {"source_sha256", "s1"},
                      {"first_source_frame", 10},
                      {"last_source_frame", 40},
                      {"fps", 30.0},
                      {"frame_step", 1},
                      {"width", 640},
                      {"height", 360},
                      {"overlays", true}},
                 [](const CaseHistory &h) {
                     // ASSERT rather than EXPECT, since the next line indexes the vector and must
                     // not run on an empty one. The other cases guard their first element in the
                     // same way.
                     ASSERT_EQ(h.exports.size(), 1u);
                     const ExportEntry &x = h.exports[0];
                     EXPECT_EQ(x.kind, ExportEntry::Kind::Clip);
                     // This form calls the path output_path, while the range object form below
                     // calls it path; both end up here.
                     EXPECT_EQ(x.path, "/x/clip.mp4");
                     // Four spellings feed the frame range across these cases: first_source_frame
                     // and last_source_frame, source_range.frames, frame_range, and first_frame
                     // with last_frame.
                     EXPECT_EQ(x.first_frame, 10);
                     EXPECT_EQ(x.last_frame, 40);
                     // The record has frames and a rate, yet the reader must not work out seconds
                     // from them: 10 / 30 would look like a recorded time when none was written.
                     EXPECT_FALSE(x.start_seconds);
                     EXPECT_TRUE(x.detection_frames.empty());
                     // No processing_steps are recorded, so the steps are worded from the other
                     // fields. The count is asserted because the next line reads the second step.
                     ASSERT_EQ(x.steps.size(), 2u);
                     // The rate is printed with three decimals: 30.0 becomes 30.000. Reports show
                     // this wording, so a change of format shows up here.
                     EXPECT_EQ(x.steps[1], "encode H.264 MP4, 640x360, 30.000 fps");
                     EXPECT_EQ(x.record.seq, 7);
                 }},
        FormCase{"ClipWithSecondsAndDetections", "clip_exported",
                 Json{{"output_path", "/x/clip.mp4"},
                      {"sha256", "c1"},
                      {"first_source_frame", 10},
                      {"last_source_frame", 40},
                      {"start_seconds", 0.333},
                      {"end_seconds", 1.333},
                      {"frames", 31},
                      {"fps", 30.0},
                      {"width", 640},
                      {"height", 360},
                      {"timing", "every source picture at its own time"},
                      {"detection_frames", Json::array({12, 13, 30})}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.exports.size(), 1u);
                     const ExportEntry &x = h.exports[0];
                     EXPECT_EQ(x.first_frame, 10);
                     // The times agree with the frames at 30 fps: 10 / 30 is 0.333 and 40 / 30 is
                     // 1.333. They are taken from the record as written, not computed again.
                     EXPECT_DOUBLE_EQ(*x.start_seconds, 0.333);
                     EXPECT_DOUBLE_EQ(*x.end_seconds, 1.333);
                     // Compared whole, so the order and the exact frame numbers count, not just
                     // how many there are.
                     EXPECT_EQ(x.detection_frames, (std::vector<std::int64_t>{12, 13, 30}));
                     // A clip's picture count is not a list of pictures used.
                     EXPECT_TRUE(x.frames.empty());
                     // The timing text follows the encoding after a semicolon; the first case has
                     // no timing and its step ends at the rate. Looking at the last step leaves
                     // the number of steps before it open.
                     EXPECT_EQ(x.steps.back(), "encode H.264 MP4, 640x360, 30.000 fps; every "
                                               "source picture at its own time");
                 }},
        FormCase{
            "ClipWithARangeObject", "clip_exported",
            Json{{"path", "/x/clip.mp4"},
                 {"source_range",
                  Json{{"frames", Json::array({5, 9})}, {"seconds", Json::array({0.2, 0.36})}}},
                 {"processing_steps", Json::array({Json{{"step", "encode"}, {"codec", "h264"}}})}},
            [](const CaseHistory &h) {
                ASSERT_EQ(h.exports.size(), 1u);
                // Here the range is nested: source_range.frames is a first and last pair, [5, 9],
                // not a list of the frames used.
                EXPECT_EQ(h.exports[0].first_frame, 5);
                EXPECT_EQ(h.exports[0].last_frame, 9);
                // The second element of the seconds pair, matching frame 9 at 25 fps (9 / 25 =
                // 0.36).
                EXPECT_DOUBLE_EQ(*h.exports[0].end_seconds, 0.36);
                // A recorded step is worded as its name with the remaining members in brackets, so
                // step encode with codec h264 gives "encode (codec h264)". The whole list is
                // compared, which shows that no derived step is added to the recorded one.
                EXPECT_EQ(h.exports[0].steps, (std::vector<std::string>{"encode (codec h264)"}));
            }},
        FormCase{"Still", "still_exported",
                 Json{{"path", "/x/still.png"},
                      {"sha256", "p1"},
                      {"sidecar", "/x/still.png.json"},
                      {"sidecar_sha256", "j1"},
                      {"frames", Json::array({44, 45, 46})},
                      {"frame_range", Json::array({44, 46})}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.exports.size(), 1u);
                     const ExportEntry &x = h.exports[0];
                     // The kind follows from the action, as nothing in the details says that this
                     // is a still.
                     EXPECT_EQ(x.kind, ExportEntry::Kind::Still);
                     EXPECT_EQ(x.sidecar_sha256, "j1");
                     // For a still, frames is an array and lists the pictures used. In the clip
                     // above the same key held a number and had to leave this list empty, so the
                     // reader has to look at the value's type.
                     EXPECT_EQ(x.frames.size(), 3u);
                     // From the second element of frame_range.
                     EXPECT_EQ(x.last_frame, 46);
                     // Its steps are in the sidecar, not the record.
                     EXPECT_TRUE(x.steps.empty());
                     // Stills were recorded without their size at first.
                     EXPECT_EQ(x.size, -1);
                 }},
        FormCase{"RedactedCopy", "redaction_exported",
                 Json{{"video_id", "v1"},
                      {"source_path", "/x/a.mp4"},
                      {"source_sha256", "s1"},
                      {"first_frame", 30},
                      {"last_frame", 89},
                      {"first_seconds", 1.0},
                      {"last_seconds", 2.966},
                      {"pictures", 60},
                      {"output_path", "/x/a_redacted.mp4"},
                      {"sha256", "r1"},
                      {"size", 5000},
                      {"log_path", "/x/a_redacted.mp4.redaction.json"},
                      {"log_sha256", "l1"},
                      {"targets_hidden", 2},
                      {"targets_shown", 1},
                      {"regions", 118},
                      {"methods", Json{{"t1", "pixelate"}, {"t2", "blur"}}}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.exports.size(), 1u);
                     const ExportEntry &x = h.exports[0];
                     // Other exports call the companion file a sidecar and this one calls it a
                     // log; the checks below expect both in the same fields, so reports need no
                     // special case.
                     EXPECT_EQ(x.kind, ExportEntry::Kind::Redacted);
                     EXPECT_EQ(x.path, "/x/a_redacted.mp4");
                     EXPECT_EQ(x.size, 5000);
                     // Its redaction log is its provenance file.
                     EXPECT_EQ(x.sidecar, "/x/a_redacted.mp4.redaction.json");
                     // Read from log_sha256, and distinct from both the copy's own hash r1 and the
                     // source's hash s1.
                     EXPECT_EQ(x.sidecar_sha256, "l1");
                     // Frames 30 to 89 are inclusive at both ends, which makes the 60 pictures of
                     // the record (89 - 30 + 1).
                     EXPECT_EQ(x.first_frame, 30);
                     EXPECT_EQ(x.last_frame, 89);
                     // The recorded last_seconds, kept with its three decimals; 89 / 30 would be
                     // 2.9666 and so on.
                     EXPECT_DOUBLE_EQ(*x.end_seconds, 2.966);
                     // One sentence built from five fields. The methods are not in target order:
                     // t1 is pixelate and t2 is blur, yet blur comes first. The noun follows the
                     // count, so 2 gives "targets" and 1 gives "target".
                     EXPECT_EQ(x.steps,
                               (std::vector<std::string>{
                                   "redact: 2 targets hidden (blur, pixelate), 118 regions over "
                                   "60 pictures; 1 target left visible"}));
                 }},
        FormCase{"Mosaic", "sync_clip_exported",
                 Json{{"output_path", "/x/mosaic.mp4"},
                      {"output_sha256", "m1"},
                      {"sidecar_path", "/x/mosaic.mp4.json"},
                      {"range", Json{{"start_utc", "2027-01-02T14:00:00.000Z"},
                                     {"end_utc", "2027-01-02T14:00:10.000Z"},
                                     {"zone", "Europe/London"}}},
                      {"fps", 25.0},
                      {"pictures", 250},
                      {"size", Json::array({1920, 1080})},
                      {"grid", Json::array({2, 2})},
                      {"sources", Json::array({Json{{"tile", 0},
                                                    {"camera", 1},
                                                    {"video_id", "v1"},
                                                    {"path", "/x/a.mp4"},
                                                    {"sha256", "s1"},
                                                    {"first_frame", 3},
                                                    {"last_frame", 252}},
                                               Json{{"tile", 1},
                                                    {"camera", 0},
                                                    {"video_id", "v2"},
                                                    {"path", "/x/b.mp4"},
                                                    {"sha256", "s2"},
                                                    {"first_frame", -1},
                                                    {"last_frame", -1}}})}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.exports.size(), 1u);
                     const ExportEntry &x = h.exports[0];
                     EXPECT_EQ(x.kind, ExportEntry::Kind::Mosaic);
                     // This form names its own hash output_sha256. The source hashes s1 and s2
                     // belong to the tiles and must not be taken for it.
                     EXPECT_EQ(x.sha256, "m1");
                     // Its "size" is the picture's, not the file's.
                     EXPECT_EQ(x.size, -1);
                     EXPECT_EQ(x.sidecar, "/x/mosaic.mp4.json");
                     // The range is an object of wall clock times here, not of frames, because the
                     // tiles come from different videos with their own frame numbers.
                     EXPECT_EQ(x.start_utc, "2027-01-02T14:00:00.000Z");
                     EXPECT_EQ(x.zone, "Europe/London");
                     ASSERT_EQ(x.tiles.size(), 2u);
                     // The camera is a number in the record and text in the entry. Tile 0 shows
                     // camera 1, so a mix-up of tile and camera would fail here.
                     EXPECT_EQ(x.tiles[0].camera, "1");
                     EXPECT_EQ(x.tiles[0].sha256, "s1");
                     // Each tile keeps the range in its own video: 3 to 252 is 250 frames, the
                     // same as the mosaic's picture count.
                     EXPECT_EQ(x.tiles[0].last_frame, 252);
                     // A tile that took no picture from its video has no range.
                     EXPECT_FALSE(x.tiles[1].first_frame);
                     // The picture size, the grid, the rate and the count all go into one step.
                     // 250 pictures at 25 fps last 10 seconds, which is the length of the recorded
                     // range.
                     EXPECT_EQ(x.steps, (std::vector<std::string>{
                                            "compose a grid of 2 by 2, 1920x1080, 25.000 fps, "
                                            "250 pictures on one wall clock"}));
                 }},
        FormCase{"EventsDerivedFromAMotionIndex", "analysis_requery",
                 Json{{"video_id", "v1"},
                      {"path", "/x/a.mp4"},
                      {"sha256", "s1"},
                      {"index_path", "/x/case/motion/v1.motion"},
                      {"index_sha256", "i1"},
                      {"index_bytes", 4096},
                      {"analytic", "motion_mog2"},
                      {"parameters", Json{{"history", 500}}},
                      {"areas", Json::array({Json{{"name", "Gate"}}})},
                      {"threshold", nullptr},
                      {"threshold_share", 0.01},
                      {"threshold_pixels", 768},
                      {"area_pixels", 76800},
                      {"min_frames_between_events", 15},
                      {"frame_range", nullptr},
                      {"pictures", 900},
                      {"events", 4},
                      {"event_frames", Json::array({10, 200, 410, 800})},
                      {"derived", true}},
                 [](const CaseHistory &h) {
                     // A new query of a stored index counts as an analysis run, so reports list it
                     // with the runs.
                     ASSERT_EQ(h.runs.size(), 1u);
                     const AnalysisRunEntry &r = h.runs[0];
                     EXPECT_TRUE(r.derived);
                     EXPECT_EQ(r.index_file, "/x/case/motion/v1.motion");
                     EXPECT_EQ(r.index_sha256, "i1");
                     // The record names one analytic as a string. It is wrapped in an array, the
                     // form in which imported runs record theirs, so readers of the field handle
                     // one type.
                     EXPECT_EQ(r.analytics, Json::array({"motion_mog2"}));
                     // Recorded as areas in this form.
                     EXPECT_EQ(r.polygons.size(), 1u);
                     // The threshold asked as a share, and the pixels it came to.
                     EXPECT_EQ(r.threshold, 768);
                     // Both values are kept: 0.01 of the 76800 pixels in the area is 768. The
                     // record's own threshold is null, so the pixel count had to come from
                     // threshold_pixels.
                     EXPECT_DOUBLE_EQ(*r.threshold_share, 0.01);
                     // Called pictures here and frames_read in the imported run.
                     EXPECT_EQ(r.frames_examined, 900);
                     EXPECT_EQ(r.events, 4);
                     // The frame_range key is present but null, which must read the same as a
                     // missing key.
                     EXPECT_FALSE(r.first_frame);
                     // The record has no outcome, so the reader supplies this wording.
                     EXPECT_EQ(r.outcome, "derived from the motion index");
                 }},
        FormCase{"StillWithItsSize", "still_exported",
                 Json{{"path", "/x/still.png"}, {"sha256", "p1"}, {"size", 2048}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.exports.size(), 1u);
                     EXPECT_EQ(h.exports[0].kind, ExportEntry::Kind::Still);
                     // A plain number is the file's size in bytes. The mosaic's size is an array
                     // and must leave this field at -1, so the value's type decides.
                     EXPECT_EQ(h.exports[0].size, 2048);
                 }},
        FormCase{
            "RecorderImportOfEarlierVersions", "recorder_import",
            Json{{"device", DEVICE},
                 {"camera", Json{{"id", "2"}, {"name", "Car park"}}},
                 {"asked", Json{{"start", "2027-01-02 14:00:00"}, {"end", "2027-01-02 14:05:00"}}},
                 {"covered", Json{{"start", "2027-01-02 14:00:00"},
                                  {"end", "2027-01-02 14:04:57"},
                                  {"seconds", 297.0}}},
                 {"clock_offset_ms", 2350},
                 {"outcome", "complete"},
                 {"sha256", "v2"},
                 {"video_id", "v"},
                 {"path", "/c/car.mp4"},
                 {"imported", true}},
            [](const CaseHistory &h) {
                ASSERT_EQ(h.acquisitions.size(), 1u);
                const Acquisition &a = h.acquisitions[0];
                // Taken out of the nested device object into a flat field.
                EXPECT_EQ(a.device_model, "DS-7608NI-K2");
                EXPECT_EQ(a.camera_name, "Car park");
                EXPECT_EQ(a.asked.end, "2027-01-02 14:05:00");
                // Earlier records give local times without a zone. It stays empty, so a report
                // can't present the times as if their zone were known.
                EXPECT_TRUE(a.asked.zone.empty());
                // As recorded, and in line with the covered times: 14:00:00 to 14:04:57 is 4 * 60
                // + 57 = 297 seconds, three short of what was asked.
                EXPECT_DOUBLE_EQ(*a.covered.seconds, 297.0);
                // An integer in the record, read as a floating-point number.
                EXPECT_DOUBLE_EQ(*a.clock_offset_ms, 2350.0);
                EXPECT_EQ(a.partial, false);
                // A kept download is also the video's fingerprint.
                ASSERT_EQ(h.fingerprints.size(), 1u);
                // The record has no source member; the reader sets this text, so that the
                // fingerprint tells where it came from.
                EXPECT_EQ(h.fingerprints[0].source, "recorder import");
                // Compares addresses: the lookup points into the history's own list instead of
                // returning a copy, so the pointer is good only as long as the history is.
                EXPECT_EQ(h.acquisition_of("v", {}), &a);
            }},
        FormCase{"RecorderImportWithItsClockAndAPartialFile", "recorder_import",
                 Json{{"device", DEVICE},
                      {"clock", Json{{"zone", "Europe/Berlin"},
                                     {"offset_ms", -1200},
                                     {"offset_source", "ISAPI time"}}},
                      {"asked", Json{{"start", "2027-01-02 15:00:00"},
                                     {"end", "2027-01-02 15:05:00"},
                                     {"zone", "Europe/Berlin"},
                                     {"start_utc", "2027-01-02T14:00:00Z"},
                                     {"end_utc", "2027-01-02T14:05:00Z"}}},
                      {"clock_offset_ms", -1200},
                      {"outcome", "partial"},
                      {"partial_reason", "the recorder's file ends 40 s early"},
                      {"stream_end", "whole"},
                      {"sha256", "v3"},
                      {"imported", true}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.acquisitions.size(), 1u);
                     const Acquisition &a = h.acquisitions[0];
                     // Newer records put the zone in a clock object; the case above has none.
                     EXPECT_EQ(a.device_zone, "Europe/Berlin");
                     // Local and UTC times are separate fields. Berlin is one hour ahead of UTC in
                     // January, so 15:00 there is 14:00Z.
                     EXPECT_EQ(a.asked.start_utc, "2027-01-02T14:00:00Z");
                     // A negative offset must keep its sign. The record holds the same value
                     // twice, in clock and at the top level.
                     EXPECT_DOUBLE_EQ(*a.clock_offset_ms, -1200.0);
                     EXPECT_EQ(a.offset_source, "ISAPI time");
                     EXPECT_EQ(a.partial, true);
                     EXPECT_EQ(a.partial_reason, "the recorder's file ends 40 s early");
                     // No covered span was recorded, and the asked span must not be used to fill
                     // it, least of all for a partial file.
                     EXPECT_TRUE(a.covered.empty());
                 }},
        FormCase{"RecorderDownloadNotKept", "recorder_import",
                 Json{{"device", DEVICE},
                      {"outcome", "failed"},
                      {"error", "timed out"},
                      {"sha256", "v4"},
                      {"imported", false}},
                 [](const CaseHistory &h) {
                     // A failed download still counts as an acquisition, so that the report shows
                     // the attempt and its error.
                     ASSERT_EQ(h.acquisitions.size(), 1u);
                     EXPECT_EQ(h.acquisitions[0].error, "timed out");
                     EXPECT_FALSE(h.acquisitions[0].partial);
                     // The record has a hash, but imported is false: a file that was not kept must
                     // not become the fingerprint of a video in the case.
                     EXPECT_TRUE(h.fingerprints.empty());
                 }},
        FormCase{"VerificationWithItsHead", "integrity_verified",
                 Json{{"files", 3},
                      {"unchanged", 2},
                      {"changed", 1},
                      {"missing", 0},
                      {"chain", "intact (12 records)"},
                      {"chain_intact", true},
                      {"head", Json{{"records", 12}, {"sha256", std::string(64, 'b')}}},
                      {"signing_keys", Json::array({std::string(64, 'c')})},
                      {"case_file", "as_saved"}},
                 [](const CaseHistory &h) {
                     const VerificationEntry *v = h.last_verification();
                     // The lookup returns a pointer, and the lines below dereference it, so a
                     // missing entry has to stop the check here.
                     ASSERT_TRUE(v);
                     EXPECT_EQ(v->files, 3);
                     // Counts of zero are left out: missing is 0 in the record and does not
                     // appear. The rest keep the order unchanged, then changed, and add up to the
                     // 3 files.
                     EXPECT_EQ(v->file_counts, (std::vector<std::pair<std::string, std::int64_t>>{
                                                   {"unchanged", 2}, {"changed", 1}}));
                     EXPECT_EQ(v->head_records, 12);
                     EXPECT_EQ(v->head_sha256, std::string(64, 'b'));
                     EXPECT_EQ(v->signing_keys.size(), 1u);
                     EXPECT_EQ(v->case_file, "as_saved");
                 }},
        FormCase{"VerificationBeforeHeadsWereKept", "integrity_verified",
                 Json{{"files", 1},
                      {"unchanged", 1},
                      {"chain", "intact (3 records)"},
                      {"chain_intact", true}},
                 [](const CaseHistory &h) {
                     const VerificationEntry *v = h.last_verification();
                     ASSERT_TRUE(v);
                     // The chain text mentions 3 records, but the head must not be read out of
                     // that sentence; it is absent unless the record has a head object.
                     EXPECT_FALSE(v->head_records);
                     EXPECT_TRUE(v->head_sha256.empty());
                 }},
        FormCase{"ImportedRun", "analysis_imported",
                 Json{{"video_id", "v"},
                      {"path", "/c/a.mp4"},
                      {"sha256", "s"},
                      {"result_path", "/r/a.json"},
                      {"result_sha256", "r"},
                      {"analytics", Json::array({"motion"})},
                      {"parameters", Json{{"motion", Json{{"sensitivity", 25}}}}},
                      {"frame_range", Json::array({0, 899})},
                      {"frames_read", 900},
                      {"events", 12},
                      {"outcome", "imported"}},
                 [](const CaseHistory &h) {
                     ASSERT_EQ(h.runs.size(), 1u);
                     const AnalysisRunEntry &r = h.runs[0];
                     EXPECT_TRUE(r.imported);
                     EXPECT_EQ(r.result_sha256, "r");
                     // Frame ranges start at 0 and include both ends, so 0 to 899 is the 900
                     // frames read.
                     EXPECT_EQ(r.last_frame, 899);
                     EXPECT_EQ(r.frames_examined, 900);
                     // Absent text fields read as empty strings, while absent numbers such as
                     // head_records above have no value at all.
                     EXPECT_TRUE(r.model_sha256.empty());
                 }}),
    [](const ::testing::TestParamInfo<FormCase> &info) { return std::string(info.param.name); });

TEST(CaseHistory, FindsEachVideosFingerprintsAndTheKeysThatSigned)
{
    // In log order, with rising sequence numbers. The lookups for the first and the latest
    // fingerprint depend on which record comes later.
    std::vector<CustodyRecord> records(3);
    records[0].seq = 1;
    records[0].action = custody_action::VIDEO_ADDED;
    records[0].details =
        Json{{"video_id", "v"}, {"path", "/c/a.mp4"}, {"sha256", "first"}, {"source", "drop"}};
    records[0].key = "k1";
    records[1].seq = 2;
    records[1].action = custody_action::VIDEO_FINGERPRINTED;
    // The same video id under another path and with another hash, so that a lookup by id and one
    // by path give different answers.
    records[1].details = Json{{"video_id", "v"}, {"path", "/c/moved/a.mp4"}, {"sha256", "later"}};
    records[1].key = "k2";
    records[2].seq = 3;
    records[2].action = custody_action::CASE_SAVED;
    records[2].details = Json{{"path", "/c/case.vtvproj"}, {"sha256", "saved"}};
    // Repeats the first key, to show below that a key is listed once however many records it
    // signed.
    records[2].key = "k1";
    const CaseHistory h = read_case_history(records);
    // By id, whatever path the video had then; by path only for records without an id.
    EXPECT_EQ(h.fingerprint_of("v", "/elsewhere")->sha256, "later");
    // The earliest record of the id, recognised by its source; the later one has none.
    EXPECT_EQ(h.first_fingerprint_of("v", {})->source, "drop");
    // An empty id makes the lookup go by path. Only the first record has /c/a.mp4, so the answer
    // is "first", although the same video has a later fingerprint elsewhere.
    EXPECT_EQ(h.fingerprint_of({}, "/c/a.mp4")->sha256, "first");
    // An unknown id gives a null pointer, so callers have to test the result before using it.
    EXPECT_EQ(h.fingerprint_of("w", {}), nullptr);
    EXPECT_EQ(h.last_save_of("/c/case.vtvproj")->sha256, "saved");
    // In order of first use, without repeats: k1, k2, k1 gives k1, k2.
    EXPECT_EQ(h.signing_keys, (std::vector<std::string>{"k1", "k2"}));
}

TEST(CaseHistory, RecordsReadAsTheAppendixShowsThem)
{
    const auto fields = readable_fields(Json{{"path", "/c/a.mp4"},
                                             {"device", Json{{"kind", "nx"}, {"model", "M"}}},
                                             {"frames", Json::array({1, 2})},
                                             {"polygons", Json::array({Json{{"name", "Door"}}})},
                                             {"empty", Json::object()}});
    // One field for each top-level member, including the empty object, so nothing in a record goes
    // unseen in the appendix.
    ASSERT_EQ(fields.size(), 5u);
    // Fields keep the order in which they were written: path comes before device, which sorting by
    // name would reverse.
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"path", "/c/a.mp4"}));
    // A nested object becomes one line of "name: value" parts joined by semicolons.
    EXPECT_EQ(fields[1].second, "kind: nx; model: M");
    EXPECT_EQ(fields[2].second, "[1, 2]");
    // An array of objects can't be shown inline like the plain numbers above, so each member gets
    // its position as a prefix, counted from 1.
    EXPECT_EQ(fields[3].second, "[1].name: Door");
    // An empty object is written out, which tells it apart from an empty text.
    EXPECT_EQ(fields[4].second, "{}");
}

} // namespace
} // namespace casemire::disclosure
