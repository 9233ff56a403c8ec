#include "redaction/detection.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "analysis/trigger_adapter.h"
#include "core/json_format.h"
#include "utils/logging.h"
#include "vtstream/rfdetr.h"

namespace casemire {

namespace {

auto logger()
{
    static auto l = logging::get_logger("redaction.detection");
    return l;
}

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
    if (picture.empty() || picture.depth() != CV_8U || picture.channels() != 3)
        return failed("the picture is not an 8-bit colour picture");
    if (options.classes.empty())
        return failed("no class of object was chosen");
    const std::filesystem::path model =
        std::filesystem::path(TriggerAdapter::detector_model_dir()) / vtstream::DETECTOR_MODEL_FILE;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model, ec))
        return failed("the object detector's network is missing (" + model.string() + ")");
    try {
        std::unique_ptr<TriggerAdapter> adapter = create_trigger_adapter();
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
        run.success = true;
        run.detector = adapter->library_description();
        run.model_sha256 = adapter->detector_model_sha256();
        adapter->stop(false);
        // {"type": "detections", "scale": [w, h], "items": [{"xyxy", "class_name",
        // "confidence"}, ...]}, boxes at the processing resolution `scale`.
        const Json &meta = result.metadata;
        if (result.triggered && meta.value("type", "") == "detections") {
            const Json &scale = meta.at("scale");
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
        std::stable_sort(run.objects.begin(), run.objects.end(),
                         [](const DetectedObject &a, const DetectedObject &b) {
                             return a.confidence > b.confidence;
                         });
        return run;
    } catch (const std::exception &e) {
        return failed(e.what());
    }
}

} // namespace casemire
