/*
 * Builds a complete case on disk and in memory for the report tests: a project with footage and
 * events, a custody log whose records name real files and their hashes, and exported files beside
 * the case folder. The work is one pass that shares the project and the log from step to step.
 * Videos are fingerprinted into the log first; runs and exports then look those fingerprints up by
 * path and id, so their records cite the same source hash. Small helpers encode pictures, shape
 * fingerprint fields and write records. The project is saved near the end, so the case file holds
 * the videos, clocks and events added before it.
 */
#include "report_case_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/case_integrity.h"
#include "core/custody_log.h"
#include "core/fingerprint.h"
#include "core/json_format.h"
#include "core/wall_clock.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace casemire::test {

namespace fs = std::filesystem;

namespace {

// Appends a record; a test that cannot write its own case log cannot go on.
void append(const CustodyLog &log, const char *action, const Json &details)
{
    // ASSERT_TRUE returns from the function it stands in, which must therefore be void.
    // make_report_case returns a value and could not use it directly, so the check lives in this
    // helper, and the early return leaves the helper alone.
    const AppendResult appended = log.append(action, details);
    ASSERT_TRUE(appended.ok) << appended.error;
}

// The keys sit at the top level, so the caller can merge them into a record's details beside
// video_id and name.
Json fingerprint_json(const FileFingerprint &f)
{
    return Json{{"path", f.path}, {"size", f.size}, {"mtime", f.mtime}, {"sha256", f.sha256}};
}

// Encodes in memory and writes the bytes afterwards, then hands back the path as a string ready to
// be stored as an event's thumbnail. The extension picks the format: exactly ".png" gives PNG,
// anything else gives JPEG.
std::string write_picture(const fs::path &path, const cv::Mat &picture)
{
    std::vector<uchar> bytes;
    const bool png = path.extension() == ".png";
    EXPECT_TRUE(cv::imencode(png ? ".png" : ".jpg", picture, bytes));
    // Built from a pair of iterators, so zero bytes inside the encoded picture are kept; a C
    // string constructor would stop at the first one.
    const std::string data(bytes.begin(), bytes.end());
    write_file(path, data);
    return path.string();
}

} // namespace

// The order of the sections matters. Runs, events and exports pick from p.videos, and their source
// hashes come from records that the footage loop has already logged. A clip that cannot be made
// ends the build at once, before the verification record and the save.
ReportCase make_report_case(const fs::path &dir, const ReportCaseSpec &spec)
{
    ReportCase c;
    c.dir = dir / "case";
    c.project = std::make_unique<Project>();
    // The project lives on the heap behind c.project, so this reference stays good while c is
    // filled.
    Project &p = *c.project;
    p.name = spec.name;
    p.description = "Assault outside 14 Harbour Street; footage from the shop and the car park.";
    // The report prints these fields in its case section, and the PDF test looks for the case
    // number on each page. Changing a value here means changing the tests that search for it.
    p.settings["case"] = Json{{"case_number", "2027-0142"},
                              {"investigator", "DS Alex Morgan"},
                              {"agency", "Northshire Police"},
                              {"incident_date", "2027-01-02"},
                              {"opened_date", "2027-01-03"}};
    set_case_clock_zone(p, "Europe/London");
    c.case_file = (c.dir / "Harbour_Street.vtvproj").string();
    p.file_path = c.case_file;
    // Creating the subfolder also creates the case folder above it, which the save at the end
    // needs for the case file.
    fs::create_directories(c.dir / "footage");
    fs::create_directories(c.dir / "thumbnails");
    // The log is found from the path of the case file, which does not exist yet at this point; it
    // is written by p.save near the end.
    const CustodyLog log = CustodyLog::for_project(c.case_file);
    append(log, custody_action::CASE_CREATED, Json{{"name", p.name}, {"path", c.case_file}});

    // ---- Footage: generated clips of different sizes, copied into the case.
    const char *names[] = {"shop_entrance", "car_park", "bus_stop", "side_alley", "forecourt"};
    for (int i = 0; i < spec.videos; ++i) {
        ClipSpec clip;
        // Each video gets its own width, 160, 192 and 224 for the first three, so their contents
        // and hashes differ. The citation test counts distinct hashes, and identical files would
        // lower that count.
        clip.width = 160 + 32 * i;
        clip.height = 120;
        clip.frame_count = spec.video_frames;
        std::string error;
        const fs::path made = make_clip(clip_cache_dir(), clip, &error);
        if (made.empty()) {
            ADD_FAILURE() << "cannot make a clip: " << error;
            return c;
        }
        // The list has five names, so the file names are distinct for up to five videos.
        const fs::path target = c.dir / "footage" / (std::string(names[i % 5]) + ".mp4");
        // The case gets its own copy, so the clip in the cache can serve other tests. Without
        // overwrite_existing, copy_file would throw when the target is already there.
        fs::copy_file(made, target, fs::copy_options::overwrite_existing);
        auto video = std::make_shared<VideoFile>();
        video->path = target.string();
        video->name = target.filename().string();
        video->fps = clip.fps();
        // The project's figures come from the clip's specification, not from reading the file
        // back: 90 pictures at 30 a second give a duration of 3 seconds.
        video->total_frames = clip.frame_count;
        video->duration = clip.frame_count / clip.fps();
        video->resolution = {clip.width, clip.height};
        p.add_video(video);
        c.videos.push_back(target.string());
        const FingerprintResult f = fingerprint_file(target.string());
        EXPECT_TRUE(f.ok()) << f.error;
        Json details = Json{{"video_id", video->id}, {"name", video->name}};
        // update merges path, size, mtime and sha256 into the same object as video_id. Whichever
        // branch below logs these details, latest_fingerprint can later find this video's hash.
        details.update(fingerprint_json(f.fingerprint));
        if (i == 1) {
            // The second video came from a recorder: the acquisition record is its fingerprint.
            details["device"] = Json{{"kind", "hikvision"},
                                     {"address", "https://10.0.0.20"},
                                     {"model", "DS-7608NI-K2"},
                                     {"serial", "DS-7608NI-K20820210101CCRR"}};
            details["camera"] = Json{{"id", "2"}, {"name", "Car park"}};
            details["clock"] = Json{{"zone", "Europe/London"},
                                    {"zone_source", "device"},
                                    {"offset_ms", 2350},
                                    {"offset_source", "device clock read when connecting"},
                                    {"measured_utc", "2027-01-02T15:00:00Z"}};
            // The case is set in winter, when London time equals UTC, so the local and UTC fields
            // of both ranges hold the same clock times.
            details["asked"] = Json{{"start", "2027-01-02 14:00:00"},
                                    {"end", "2027-01-02 14:05:00"},
                                    {"zone", "Europe/London"},
                                    {"utc_offset", "+00:00"},
                                    {"start_utc", "2027-01-02T14:00:00Z"},
                                    {"end_utc", "2027-01-02T14:05:00Z"}};
            // The recorder delivered a little less than was asked: the range ends 3 seconds early,
            // so 300 - 3 gives the 297 seconds below. The report test checks that the asked and
            // the covered range are both shown.
            details["covered"] = Json{{"start", "2027-01-02 14:00:00"},
                                      {"end", "2027-01-02 14:04:57"},
                                      {"zone", "Europe/London"},
                                      {"utc_offset", "+00:00"},
                                      {"start_utc", "2027-01-02T14:00:00Z"},
                                      {"end_utc", "2027-01-02T14:04:57Z"},
                                      {"seconds", 297.0}};
            details["stream_end"] = "whole";
            // The same offset as in the clock object above; change the two together.
            details["clock_offset_ms"] = 2350;
            details["bytes"] = f.fingerprint.size;
            details["output_path"] = target.string();
            details["outcome"] = "complete";
            details["imported"] = true;
            // Logged before the clock is set, so the log shows the import first and the clock
            // derived from it second. The details must be complete here, because the reading below
            // is taken from the same object.
            append(log, custody_action::RECORDER_IMPORT, details);
            // Its wall clock from the acquisition record.
            const ClockReading reading = clock_from_recorder_record(video->id, details);
            EXPECT_TRUE(reading.clock) << reading.problem;
            // EXPECT_TRUE records a failure but does not stop, so the clock is tested again before
            // it is dereferenced.
            if (reading.clock) {
                set_video_clock(p, *reading.clock);
                append(log, custody_action::VIDEO_CLOCK_SET,
                       clock_custody_details(*reading.clock, *video));
            }
        } else {
            details["source"] = "file dialog";
            append(log, custody_action::VIDEO_ADDED, details);
            // Only the first video gets a typed clock. With the default three videos, one is
            // typed, one comes from the recorder and one has none, which gives the report test its
            // "not set" case.
            if (i == 0) {
                // A clock read off the picture for the first video.
                const ClockReading reading =
                    clock_from_typed(video->id, "2027-01-02 14:00:03.500", "Europe/London", 0.0);
                EXPECT_TRUE(reading.clock) << reading.problem;
                if (reading.clock) {
                    set_video_clock(p, *reading.clock);
                    append(log, custody_action::VIDEO_CLOCK_SET,
                           clock_custody_details(*reading.clock, *video));
                }
            }
        }
    }

    // ---- Analysis runs and their events.
    const std::string model_sha = sha256_hex("rf-detr base model");
    // The test for an empty list comes before the body, so the modulo never divides by zero. Runs
    // go round the videos: run 0 takes the first, run 1 the second.
    for (int r = 0; r < spec.runs && !p.videos.empty(); ++r) {
        const VideoFile &video = *p.videos[static_cast<std::size_t>(r) % p.videos.size()];
        const auto f = log.latest_fingerprint(video.path, video.id);
        // Odd runs use the detector as well as motion. With the default two runs, the report has
        // one of each kind to show.
        const bool detector = r % 2 == 1;
        // A motion run stores null as its model hash, since Json() is null. The frame range
        // includes both ends, so 90 pictures are written as 0 to 89. Events are shared out by
        // whole division: 40 events over 2 runs give 20 each, and 41 would also give 20.
        append(log, custody_action::ANALYSIS_RUN,
               Json{{"video_id", video.id},
                    {"path", video.path},
                    {"sha256", f ? f->sha256 : ""},
                    {"size", f ? f->size : 0},
                    {"mtime", f ? f->mtime : ""},
                    {"analytics",
                     detector ? Json::array({"motion", "rfdetr"}) : Json::array({"motion"})},
                    {"parameters",
                     detector ? Json{{"motion", Json{{"sensitivity", 25}, {"min_area", 400}}},
                                     {"rfdetr", Json{{"confidence", 0.5},
                                                     {"classes", Json::array({"person", "car"})}}}}
                              : Json{{"motion", Json{{"sensitivity", 25}, {"min_area", 400}}}}},
                    {"threshold", 2000},
                    {"trigger_fps", nullptr},
                    {"polygons", Json::array({Json{{"name", "Doorway"}}})},
                    {"detector_library", "vtstream 0.1.0"},
                    {"detector_model_sha256", detector ? Json(model_sha) : Json()},
                    {"frame_range", Json::array({0, video.total_frames - 1})},
                    {"frames_read", video.total_frames},
                    {"events", spec.events / std::max(1, spec.runs)},
                    {"events_stored", spec.events / std::max(1, spec.runs)},
                    {"outcome", "completed"}});
    }
    // Events go round the videos in turn, so the default 40 fall 14, 13 and 13 on three videos.
    for (int i = 0; i < spec.events && !p.videos.empty(); ++i) {
        const VideoFile &video = *p.videos[static_cast<std::size_t>(i) % p.videos.size()];
        auto event = std::make_shared<Event>();
        event->video_id = video.id;
        // Steps of seven spread the events and wrap at the end of the video: event 3 lands on
        // frame 21, and event 13 on 91 % 90 = 1. The floor of 1 keeps the modulo valid for a video
        // without frames.
        event->frame = (i * 7) % std::max<std::int64_t>(1, video.total_frames);
        // Seconds from the start of the file. Event 3 on frame 21 at 30 frames a second gives 0.7,
        // the file time the report test searches for.
        event->timestamp = static_cast<double>(event->frame) / video.fps;
        const bool detection = i % 2 == 1;
        event->type = detection ? "rfdetr" : "motion";
        // Runs from 0.50 to 0.99 and starts again at event 50, so it stays below 1.
        event->confidence = 0.5 + 0.01 * (i % 50);
        if (detection)
            event->metadata =
                Json{{"type", "detections"},
                     {"items",
                      Json::array({Json{{"class_name", "person"}}, Json{{"class_name", "car"}}})}};
        // Flagged events come first and reviewed ones directly after, so no event is both. The
        // defaults make 0 to 9 flagged, 10 to 13 reviewed and the rest unmarked; the tests rely on
        // the resulting 14 shown events.
        event->flagged = i < spec.flagged;
        event->reviewed = i >= spec.flagged && i < spec.flagged + spec.reviewed;
        if (event->flagged)
            event->notes = fmt::format("Figure in dark jacket, frame {}", event->frame);
        // Thumbnails are made just for marked events, the ones the report shows; a large case
        // would otherwise spend its time encoding pictures nobody sees.
        if (event->flagged || event->reviewed) {
            cv::Mat picture = make_test_frame(320, 180, static_cast<int>(event->frame));
            // INTER_AREA averages the source pixels, which suits halving a picture from 320 x 180
            // to 160 x 90.
            cv::resize(picture, picture, cv::Size(160, 90), 0, 0, cv::INTER_AREA);
            // The id in the name keeps events on the same frame number from overwriting each
            // other's picture. The file must lie in the thumbnails folder, because the report
            // refuses pictures from elsewhere.
            event->thumbnail = write_picture(
                c.dir / "thumbnails" / fmt::format("event_{}_{}.jpg", event->id, event->frame),
                picture);
        }
        p.add_event(event);
    }

    // ---- Exports, where the examiner put them: outside the case folder.
    const fs::path exports = dir / "exports";
    fs::create_directories(exports);
    // The exported clip is generated, not cut from the source, so the source frames in its record
    // are a description that has to agree with the numbers here.
    for (int i = 0; i < spec.clips && !p.videos.empty(); ++i) {
        const VideoFile &video = *p.videos[static_cast<std::size_t>(i) % p.videos.size()];
        const fs::path clip = exports / fmt::format("clip_frame_{}.mp4", 30 + i);
        ClipSpec cut;
        cut.width = static_cast<int>(video.resolution[0]);
        cut.height = static_cast<int>(video.resolution[1]);
        // Long enough for the event's frame to be the last one: clip 0 has 31 pictures, frames 0
        // to 30, and its event_frame is 30.
        cut.frame_count = 31 + i;
        std::string error;
        const fs::path made = make_clip(clip_cache_dir(), cut, &error);
        if (made.empty()) {
            ADD_FAILURE() << "cannot make a clip: " << error;
            return c;
        }
        fs::copy_file(made, clip, fs::copy_options::overwrite_existing);
        // Hashes the copy in the exports folder, the file that the record names and the report
        // test reads again.
        const FingerprintResult f = fingerprint_file(clip.string());
        // The source hash is taken from the log, not computed anew, so the export cites exactly
        // what was recorded for the video.
        const auto source = log.latest_fingerprint(video.path, video.id);
        append(log, custody_action::CLIP_EXPORTED,
               Json{{"video_id", video.id},
                    {"source_path", video.path},
                    {"source_sha256", source ? source->sha256 : ""},
                    {"output_path", clip.string()},
                    {"sha256", f.fingerprint.sha256},
                    {"size", f.fingerprint.size},
                    {"event_id", p.events.empty() ? "" : p.events.front()->id},
                    {"event_frame", 30 + i},
                    {"start_frame", 0},
                    {"end_frame", cut.frame_count - 1},
                    {"first_source_frame", 0},
                    {"last_source_frame", cut.frame_count - 1},
                    {"frames", cut.frame_count},
                    {"fps", video.fps},
                    {"frame_step", 1},
                    {"width", video.resolution[0]},
                    {"height", video.resolution[1]},
                    {"overlays", i == 0}});
        c.clips.push_back(clip.string());
    }
    for (int i = 0; i < spec.stills && !p.videos.empty(); ++i) {
        const VideoFile &video = *p.videos.front();
        const fs::path still = exports / fmt::format("still_frame_{}.png", 45 + i);
        write_picture(still, make_test_frame(320, 240, 45 + i));
        // Read back from disk, so the hash in both the sidecar and the log record is that of the
        // bytes actually in the file.
        const std::string image = read_file(still);
        const std::string image_sha = sha256_hex(image);
        const auto source = log.latest_fingerprint(video.path, video.id);
        // The processing steps are held here and not in the log record, so a report that lists
        // them has to read the sidecar. The three frames used match the frames and frame_range of
        // the record below.
        const Json sidecar_doc = Json{
            {"software", "Veltrane Casemire"},
            {"source_path", video.path},
            {"source_sha256", source ? source->sha256 : ""},
            {"frames_used", Json::array({Json{{"frame_number", 44}}, Json{{"frame_number", 45}},
                                         Json{{"frame_number", 46}}})},
            {"processing_steps",
             Json::array({Json{{"step", "stack"}, {"method", "median"}, {"frames", 3}},
                          Json{{"step", "upscale"}, {"factor", 2}, {"method", "bicubic"}},
                          Json{{"step", "encode"}, {"format", "PNG"}, {"compression", 3}}})},
            {"image_sha256", image_sha}};
        // Serialised once, then both written and hashed. A second dump with another indent would
        // give different bytes and a sidecar_sha256 that does not match the file.
        const std::string sidecar_text = dump_json(sidecar_doc, 2);
        // Appended to the whole name, giving still_frame_45.png.json, so the sidecar still shows
        // which file it belongs to.
        const fs::path sidecar = still.string() + ".json";
        write_file(sidecar, sidecar_text);
        append(log, custody_action::STILL_EXPORTED,
               Json{{"path", still.string()},
                    {"sha256", image_sha},
                    {"size", image.size()},
                    {"sidecar", sidecar.string()},
                    {"sidecar_sha256", sha256_hex(sidecar_text)},
                    {"source_path", video.path},
                    {"source_sha256", source ? source->sha256 : ""},
                    {"frames", Json::array({44, 45, 46})},
                    {"frame_range", Json::array({44, 46})}});
        c.stills.push_back(still.string());
        c.sidecars.push_back(sidecar.string());
    }
    // Redacted copies with their redaction logs, recorded as the redaction tool records them.
    for (int i = 0; i < spec.redacted && !p.videos.empty(); ++i) {
        const VideoFile &video = *p.videos.front();
        const fs::path copy = exports / fmt::format("{}_redacted_{}.mp4",
                                                    fs::path(video.path).stem().string(), 10 + i);
        ClipSpec cut;
        cut.width = static_cast<int>(video.resolution[0]);
        cut.height = static_cast<int>(video.resolution[1]);
        // Copy 0 has 21 pictures. Its record starts at frame 10 and so ends at 10 + 21 - 1 = 30,
        // with 2 * 21 = 42 regions, two hidden targets in each picture.
        cut.frame_count = 21 + i;
        std::string error;
        const fs::path made = make_clip(clip_cache_dir(), cut, &error);
        if (made.empty()) {
            ADD_FAILURE() << "cannot make a clip: " << error;
            return c;
        }
        fs::copy_file(made, copy, fs::copy_options::overwrite_existing);
        const FingerprintResult f = fingerprint_file(copy.string());
        // Kept as text, so the log file and the log_sha256 in the record come from the same bytes.
        const std::string log_text = dump_json(
            Json{{"source_path", video.path}, {"targets", Json::array({Json{{"id", "t1"}}})}}, 2);
        const fs::path log_file = copy.string() + ".redaction.json";
        write_file(log_file, log_text);
        const auto source = log.latest_fingerprint(video.path, video.id);
        append(log, custody_action::REDACTION_EXPORTED,
               Json{{"video_id", video.id},
                    {"source_path", video.path},
                    {"source_sha256", source ? source->sha256 : ""},
                    {"first_frame", 10},
                    {"last_frame", 10 + cut.frame_count - 1},
                    {"first_seconds", 10 / video.fps},
                    {"last_seconds", (10 + cut.frame_count - 1) / video.fps},
                    {"pictures", cut.frame_count},
                    {"output_path", copy.string()},
                    {"sha256", f.fingerprint.sha256},
                    {"size", f.fingerprint.size},
                    {"log_path", log_file.string()},
                    {"log_sha256", sha256_hex(log_text)},
                    {"targets_hidden", 2},
                    {"targets_shown", 1},
                    {"regions", 2 * cut.frame_count},
                    {"methods", Json{{"t1", "blur"}, {"t2", "pixelate"}}}});
        c.redacted.push_back(copy.string());
        c.redaction_logs.push_back(log_file.string());
    }
    // Mosaics of the first two cameras on one wall clock, with their sidecars, recorded as the
    // synchronised review records them (the sidecar holds the record's details).
    for (int i = 0; i < spec.mosaics && p.videos.size() >= 2; ++i) {
        const fs::path mosaic = exports / fmt::format("mosaic_{}.mp4", i + 1);
        ClipSpec cut;
        // Two tiles of 160 x 120 side by side, in line with the 2 by 1 grid in the details.
        cut.width = 320;
        cut.height = 120;
        // The first mosaic has 15 pictures, which at 30 a second last the half second between
        // start_utc and end_utc. Its sources then cover frames 5 to 19.
        cut.frame_count = 15 + i;
        std::string error;
        const fs::path made = make_clip(clip_cache_dir(), cut, &error);
        if (made.empty()) {
            ADD_FAILURE() << "cannot make a clip: " << error;
            return c;
        }
        fs::copy_file(made, mosaic, fs::copy_options::overwrite_existing);
        Json sources = Json::array();
        for (int tile = 0; tile < 2; ++tile) {
            const VideoFile &video = *p.videos[static_cast<std::size_t>(tile)];
            const auto f = log.latest_fingerprint(video.path, video.id);
            sources.push_back(Json{{"tile", tile},
                                   {"camera", tile},
                                   {"video_id", video.id},
                                   {"path", video.path},
                                   {"sha256", f ? f->sha256 : ""},
                                   {"first_frame", 5},
                                   {"last_frame", 5 + cut.frame_count - 1}});
        }
        // One object serves as both the sidecar's content and the log record, so the two cannot
        // differ. It holds the hash of the mosaic but not of the sidecar, since a file cannot
        // contain its own hash.
        const Json details{{"output_path", mosaic.string()},
                           {"output_sha256", fingerprint_file(mosaic.string()).fingerprint.sha256},
                           {"sidecar_path", mosaic.string() + ".json"},
                           {"range", Json{{"start_utc", "2027-01-02T14:00:04.000Z"},
                                          {"end_utc", "2027-01-02T14:00:04.500Z"},
                                          {"zone", "Europe/London"}}},
                           {"fps", 30.0},
                           {"pictures", cut.frame_count},
                           {"size", Json::array({cut.width, cut.height})},
                           {"grid", Json::array({2, 1})},
                           {"case", p.name},
                           {"sources", sources}};
        write_file(mosaic.string() + ".json", dump_json(details));
        append(log, custody_action::SYNC_CLIP_EXPORTED, details);
        c.mosaics.push_back(mosaic.string());
    }

    // The counts are taken from the spec, so with the defaults 3 files are given as unchanged.
    // log.verify() runs while the details are being built, so its description covers the records
    // before this one. The report shows the latest such record as the last verification.
    append(log, custody_action::INTEGRITY_VERIFIED,
           Json{{"files", spec.videos},
                {"unchanged", spec.videos},
                {"changed", 0},
                {"missing", 0},
                {"not_yet_fingerprinted", 0},
                {"unreadable", 0},
                {"chain", log.verify().describe()},
                {"chain_intact", true}});
    // Saved once the videos, clocks and events are in place. Changes a test makes to the project
    // afterwards stay in memory.
    EXPECT_TRUE(p.save(c.case_file));
    // Must follow the save, because it records the details of the case file as just written.
    append(log, custody_action::CASE_SAVED, case_saved_details(p, c.case_file, "save"));
    return c;
}

} // namespace casemire::test
