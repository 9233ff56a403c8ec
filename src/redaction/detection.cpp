/*
 * Runs the object detector on a single picture, or on pictures sampled from a stretch of video,
 * and returns boxes or linked tracks. The range run decodes in order, chooses pictures by their
 * own time, hands each to a detector callback shaped like the single-picture run, and feeds the
 * answers to a tracker that gives up its tracks at the end. Boxes are in pixels until they enter
 * the tracker, which gets them as fractions of the picture. Failures are returned as results with
 * an error text, so that none reads as a picture with nothing on it.
 */
#include "redaction/detection.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "analysis/colour_names.h"
#include "analysis/object_tracker.h"
#include "analysis/sightings.h"
#include "analysis/trigger_adapter.h"
#include "core/json_format.h"
#include "playback/frame_index.h"
#include "playback/media_decoder.h"
#include "utils/logging.h"
#include "vtstream/rfdetr.h"

namespace casemire {

namespace {

auto logger()
{
    static auto l = logging::get_logger("redaction.detection");
    return l;
}

// success keeps its default of false, which is what tells this result from a run that found
// nothing.
PictureDetection failed(std::string error)
{
    PictureDetection run;
    run.error = std::move(error);
    logger()->warn("object detector: {}", run.error);
    return run;
}

} // namespace

PictureDetection detect_on_picture(const cv::Mat &picture, const DetectionOptions &options)
{
    // A grey or four-channel picture is refused here, before an adapter is created.
    if (picture.empty() || picture.depth() != CV_8U || picture.channels() != 3)
        return failed("the picture is not an 8-bit colour picture");
    if (options.classes.empty())
        return failed("no class of object was chosen");
    const std::filesystem::path model =
        std::filesystem::path(TriggerAdapter::detector_model_dir()) / vtstream::DETECTOR_MODEL_FILE;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined gives false and not an
    // exception, so it ends in the same message as a missing file.
    if (!std::filesystem::is_regular_file(model, ec))
        return failed("the object detector's network is missing (" + model.string() + ")");
    try {
        std::unique_ptr<TriggerAdapter> adapter = create_trigger_adapter();
        // A mock's answer would say nothing about the picture, so getting one counts as a failure
        // and not as an empty result.
        if (dynamic_cast<MockTriggerAdapter *>(adapter.get()))
            return failed("the detector library cannot be loaded");
        // Boxes come back at the processing resolution: the picture's own, so they are in its
        // pixels.
        const Json config = {{"threshold", options.threshold},
                             {"classes", options.classes},
                             {"model", options.passes},
                             {"scale_x", picture.cols},
                             {"scale_y", picture.rows}};
        if (!adapter->create_pipeline({"rfdetr"}, TriggerConfigs{{"rfdetr", config}}))
            return failed("the object detector could not be started with these settings");
        adapter->initialize(picture, options.threshold, cv::Mat(), 1.0);
        adapter->start();
        const TriggerResult result = adapter->process_frame_sync(picture, 0);
        PictureDetection run;
        // A run that did not trigger stays a success with no objects. If reading the answer below
        // throws, the handler returns a fresh failure and this half-filled run is dropped.
        run.success = true;
        run.detector = adapter->library_description();
        run.model_sha256 = adapter->detector_model_sha256();
        adapter->stop(false);
        // {"type": "detections", "scale": [w, h], "items": [{"xyxy", "class_name",
        // "confidence"}, ...]}, boxes at the processing resolution `scale`.
        const Json &meta = result.metadata;
        if (result.triggered && meta.value("type", "") == "detections") {
            const Json &scale = meta.at("scale");
            // The factor is 1 when the answer uses the picture's own size. With a scale 960 wide
            // for a picture of 1920, sx is 2 and a left edge of 100 becomes 200.
            const double sx = picture.cols / scale.at(0).get<double>();
            const double sy = picture.rows / scale.at(1).get<double>();
            for (const Json &d : meta.at("items")) {
                const Json &xyxy = d.at("xyxy");
                const double l = xyxy.at(0).get<double>() * sx;
                const double t = xyxy.at(1).get<double>() * sy;
                const double r = xyxy.at(2).get<double>() * sx;
                const double b = xyxy.at(3).get<double>() * sy;
                if (r <= l || b <= t)
                    continue;
                run.objects.push_back({d.at("class_name").get<std::string>(),
                                       d.at("confidence").get<double>(),
                                       cv::Rect2d(l, t, r - l, b - t)});
            }
        }
        // Equal confidences keep the order the detector gave them.
        std::stable_sort(run.objects.begin(), run.objects.end(),
                         [](const DetectedObject &a, const DetectedObject &b) {
                             return a.confidence > b.confidence;
                         });
        return run;
    } catch (const std::exception &e) {
        return failed(e.what());
    }
}

// A conversion or detector failure on one picture fails the whole range, since a gap would look
// like a moment with nobody there. Tracks are filled in only at the end, so a failed or cancelled
// run carries none.
RangeDetection detect_over_range(const std::string &path, std::int64_t first_frame,
                                 std::int64_t last_frame, const DetectionOptions &options,
                                 double per_second, const PictureDetector &detector,
                                 const DetectionProgress &progress, std::stop_token stop)
{
    RangeDetection run;
    // Returns a copy of run as it stands: a failed result still lists the pictures examined so far
    // and keeps the cancelled flag.
    const auto fail = [&run](std::string error) {
        run.error = std::move(error);
        logger()->warn("object detector over a range: {}", run.error);
        return run;
    };
    // The negated comparison refuses NaN along with zero and negative rates; the step of 1.0 /
    // per_second below must be positive for its loop to end.
    if (first_frame < 0 || last_frame < first_frame || !(per_second > 0.0) || !detector)
        return fail("nothing to look at");
    try {
        const FrameIndexBuild build = frame_index_for(path);
        media::SequentialDecoder decoder;
        media::SequentialDecoder::Options decoding;
        // Without a usable index there is no seek, and the loop below passes over the pictures
        // before first_frame one by one.
        decoding.index = build.index && build.index->count() > 0 ? build.index : nullptr;
        if (std::string error = decoder.open(path, decoding); !error.empty())
            return fail("the video cannot be read: " + error);
        if (first_frame > 0 && decoding.index &&
            (first_frame >= decoding.index->count() ||
             !decoder.seek(static_cast<int>(first_frame))))
            return fail("picture " + std::to_string(first_frame) + " cannot be reached");
        // Only the progress total depends on this. Without an index 30 pictures a second are
        // assumed, so a difference of 300 pictures counts as 10 seconds.
        const double span_seconds = decoding.index
                                        ? decoding.index->seconds(static_cast<int>(last_frame)) -
                                              decoding.index->seconds(static_cast<int>(first_frame))
                                        : (last_frame - first_frame) / 30.0;
        // The 2 leaves room for the first and last pictures: 10 seconds at 2 a second give 22.
        const std::int64_t total = 2 + static_cast<std::int64_t>(span_seconds * per_second);
        // An object the detector saw once is still someone to hide; a car crosses the picture
        // faster than a walker, a few of its lengths a second.
        TrackerSettings settings;
        settings.min_sightings = 1;
        settings.speed_heights_per_s = 3.0;
        ObjectTracker tracker(settings);
        double next_seconds = 0.0;
        bool started = false;
        while (true) {
            // Asked once per picture decoded, skipped ones included; a detector call under way
            // finishes first.
            if (stop.stop_requested()) {
                run.cancelled = true;
                return fail("cancelled");
            }
            cv::Size size;
            // Conversion waits until a picture is chosen, which spares the work for those skipped.
            const auto picture = decoder.next_unconverted(&size);
            if (!picture || picture->number > last_frame)
                break;
            if (picture->number < first_frame)
                continue;
            const bool last = picture->number == last_frame;
            if (started && picture->seconds < next_seconds && !last)
                continue;
            cv::Mat image;
            if (!decoder.convert_current(image))
                return fail("picture " + std::to_string(picture->number) + " cannot be decoded");
            if (!started)
                next_seconds = picture->seconds;
            started = true;
            // Steps stay on a grid laid from the first picture, so lateness does not add up. At 2
            // a second from 10.0 the next step is 10.5; a picture at 10.52 then sets 11.0, not
            // 11.02. After a gap to 12.3 the missed steps are passed over and 12.5 is next.
            while (next_seconds <= picture->seconds)
                next_seconds += 1.0 / per_second;
            PictureDetection found = detector(image, options);
            if (!found.success)
                return fail(found.error);
            run.detector = found.detector;
            run.model_sha256 = found.model_sha256;
            // add_tracked_targets turns the tracks' fractions back into pixels with this size.
            run.picture_size = image.size();
            ExaminedPicture examined;
            examined.frame = picture->number;
            examined.seconds = picture->seconds;
            examined.aspect = static_cast<double>(image.cols) / image.rows;
            examined.detector_ran = true;
            examined.fired = !found.objects.empty();
            for (const DetectedObject &o : found.objects) {
                Sighting s;
                s.class_name = o.class_name;
                s.confidence = static_cast<float>(o.confidence);
                // Edges as fractions: x 480 and width 240 in a picture 1920 wide give 0.25 and
                // 0.375.
                s.box = {static_cast<float>(o.box.x / image.cols),
                         static_cast<float>(o.box.y / image.rows),
                         static_cast<float>((o.box.x + o.box.width) / image.cols),
                         static_cast<float>((o.box.y + o.box.height) / image.rows)};
                describe_sighting(image, s);
                examined.sightings.push_back(std::move(s));
            }
            // Pictures without sightings go in too, with detector_ran set and fired false.
            tracker.update(examined);
            // Grows in picture order, which the binary searches in add_tracked_targets need.
            run.examined.push_back(picture->number);
            // The total is an estimate, so it is raised to the count done once that passes it.
            if (progress)
                progress(
                    static_cast<std::int64_t>(run.examined.size()),
                    std::max<std::int64_t>(total, static_cast<std::int64_t>(run.examined.size())));
            if (last)
                break;
        }
        if (run.examined.empty())
            return fail("no picture of the range could be read");
        run.tracks = tracker.finish({});
        run.success = true;
        return run;
    } catch (const std::exception &e) {
        return fail(e.what());
    }
}

} // namespace casemire
