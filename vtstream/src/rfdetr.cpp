/*
 * Finds objects of chosen classes in a frame with a heatmap network run through OpenCV's dnn
 * module. The constructor resolves class names and loads the model, and init_analytics() sets the
 * threshold and mask for a video. For each frame, process() runs the network once per region from
 * passes(), turns heatmap peaks into boxes, merges duplicates and leaves the result in detections,
 * best first. _confirm_by_motion() may then thin that list, so trigger(), which only asks whether
 * anything is left, has to come last. Boxes are stored in scale_x by scale_y coordinates, not in
 * frame pixels.
 */
#include "vtstream/rfdetr.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "vtstream/motion.h"

namespace vtstream {

namespace {

constexpr int HEATMAP_CLASSES = 80;
// Within one class, a box whose intersection over union with a better-scored box exceeds this is
// dropped as a duplicate.
constexpr float NMS_IOU = 0.5f;
// Share of each side that neighbouring tiles have in common, so that an object cut by one tile's
// border lies whole inside the next.
constexpr double TILE_SPAN = 0.6;

std::string lower(std::string s)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a non-ASCII byte can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Coordinates are truncated and clamped into the mask, so a point on or past the border reads the
// nearest edge pixel. The mask must not be empty, or the clamp range would be inverted.
bool mask_has(const cv::Mat &mask, float x, float y)
{
    const int xi = std::clamp(static_cast<int>(x), 0, mask.cols - 1);
    const int yi = std::clamp(static_cast<int>(y), 0, mask.rows - 1);
    return mask.at<uchar>(yi, xi) != 0;
}

} // namespace

// The position of a name is its class id and also the heatmap channel that process() reads, so
// "car" is id 2 and channel 2. Reordering or inserting entries would mislabel detections.
const std::vector<std::string> &coco_class_names()
{
    static const std::vector<std::string> names = {
        "person",        "bicycle",      "car",
        "motorcycle",    "airplane",     "bus",
        "train",         "truck",        "boat",
        "traffic light", "fire hydrant", "stop sign",
        "parking meter", "bench",        "bird",
        "cat",           "dog",          "horse",
        "sheep",         "cow",          "elephant",
        "bear",          "zebra",        "giraffe",
        "backpack",      "umbrella",     "handbag",
        "tie",           "suitcase",     "frisbee",
        "skis",          "snowboard",    "sports ball",
        "kite",          "baseball bat", "baseball glove",
        "skateboard",    "surfboard",    "tennis racket",
        "bottle",        "wine glass",   "cup",
        "fork",          "knife",        "spoon",
        "bowl",          "banana",       "apple",
        "sandwich",      "orange",       "broccoli",
        "carrot",        "hot dog",      "pizza",
        "donut",         "cake",         "chair",
        "couch",         "potted plant", "bed",
        "dining table",  "toilet",       "tv",
        "laptop",        "mouse",        "remote",
        "keyboard",      "cell phone",   "microwave",
        "oven",          "toaster",      "sink",
        "refrigerator",  "book",         "clock",
        "vase",          "scissors",     "teddy bear",
        "hair drier",    "toothbrush"};
    return names;
}

// Holds the loaded network together with buffers that are reused from pass to pass. Each forward
// run overwrites results, so anything pointing into it is good for the current pass only.
struct RFDETRDetector::Network
{
    cv::dnn::Net net;
    std::vector<std::string> outputs;
    std::vector<cv::Mat> results;
    cv::Mat resized;
    cv::Mat blob;
};

// Throws std::runtime_error on an unknown size, an unknown class or an unusable model, so a
// constructed detector has a network with exactly two outputs. The model size does not select a
// file: the same network is loaded for each size, and only the number of passes per frame changes.
RFDETRDetector::RFDETRDetector(const DetectorOptions &options)
    : net_(std::make_unique<Network>())
{
    model_size_ = options.model_size.value_or("base");
    if (std::find_if(std::begin(MODEL_SIZES), std::end(MODEL_SIZES),
                     [&](const char *s) { return model_size_ == s; }) == std::end(MODEL_SIZES))
        throw std::runtime_error("unknown model size '" + model_size_ +
                                 "' (nano, small, medium, large or base)");

    const auto &names = coco_class_names();
    for (size_t i = 0; i < names.size(); ++i)
        _class_names[static_cast<int>(i)] = names[i];
    for (const auto &wanted : options.classes.value_or(DEFAULT_DETECTOR_CLASSES)) {
        // Only the requested name is lowered, since the table is already in lower case: "Car"
        // matches "car".
        const auto it = std::find(names.begin(), names.end(), lower(wanted));
        if (it == names.end())
            throw std::runtime_error("unknown object class '" + wanted + "'");
        const int id = static_cast<int>(it - names.begin());
        // A class listed twice is kept once, otherwise process() would scan its heatmap twice and
        // collect each box double.
        if (std::find(_detect_class_ids.begin(), _detect_class_ids.end(), id) ==
            _detect_class_ids.end())
            _detect_class_ids.push_back(id);
    }

    namespace fs = std::filesystem;
    const fs::path model = fs::path(options.model_dir) / DETECTOR_MODEL_FILE;
    // With an error code, is_regular_file reports an unreadable path as false instead of throwing,
    // so such paths end in the same "not found" message.
    std::error_code ec;
    if (options.model_dir.empty() || !fs::is_regular_file(model, ec))
        throw std::runtime_error("object detector model not found: " + model.string());
    try {
        net_->net = cv::dnn::readNetFromTensorflow(model.string());
    } catch (const cv::Exception &e) {
        throw std::runtime_error("cannot load object detector model " + model.string() + ": " +
                                 e.what());
    }
    if (net_->net.empty())
        throw std::runtime_error("cannot load object detector model " + model.string());
    net_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    // The importer drops the names of the Identity outputs; the unconnected layers are the
    // heatmap and the box extents, told apart by their channel count after the first run.
    net_->outputs = net_->net.getUnconnectedOutLayersNames();
    if (net_->outputs.size() != 2)
        throw std::runtime_error("object detector model " + model.string() +
                                 " does not have the two expected outputs");
}

RFDETRDetector::~RFDETRDetector()
{
    // The worker thread calls process() on this object, so it has to be joined before net_ and the
    // other members are destroyed. The base destructor would do it too late.
    _stop_worker();
}

// The whole frame always comes first, so large objects are seen uncut. Medium adds two tiles for
// three passes, large adds four for five, and the other sizes keep the single pass. Cost per frame
// grows accordingly.
std::vector<cv::Rect> RFDETRDetector::passes(const cv::Size &size) const
{
    std::vector<cv::Rect> regions{cv::Rect(0, 0, size.width, size.height)};
    // A tile covers 0.6 of the side. For a width of 1920, tw is 1152 and the right tile starts at
    // 768, so the two share 384 columns.
    const int tw = static_cast<int>(std::lround(size.width * TILE_SPAN));
    const int th = static_cast<int>(std::lround(size.height * TILE_SPAN));
    if (model_size_ == "medium") {
        // Two side-by-side halves: wide frames squeezed into the square input lose the most.
        regions.emplace_back(0, 0, tw, size.height);
        regions.emplace_back(size.width - tw, 0, tw, size.height);
    } else if (model_size_ == "large") {
        // The four corner tiles. At 1920x1080 they are 1152x648 and start at x 0 or 768 and y 0 or
        // 432.
        for (int y : {0, size.height - th})
            for (int x : {0, size.width - tw})
                regions.emplace_back(x, y, tw, th);
    }
    return regions;
}

Status RFDETRDetector::init_analytics(const cv::Mat &first_frame, int threshold,
                                      const cv::Mat &mask, double fps, bool) noexcept
{
    try {
        if (threshold < 1 || threshold > 100)
            return Status::failure("RFDETRDetector: confidence threshold " +
                                   std::to_string(threshold) + " is outside 1-100");
        if (!mask.empty() && mask.type() != CV_8UC1)
            return Status::failure("RFDETRDetector: mask must be 8-bit single-channel");
        if (!mask.empty() && !first_frame.empty() && mask.size() != first_frame.size())
            return Status::failure("RFDETRDetector: mask size differs from the frame size");
        // Nothing is changed until all checks have passed, so a rejected call leaves the previous
        // settings in force.
        _threshold = threshold;
        _begin_video(fps);
        // The clone keeps the mask independent of the caller's buffer. An empty mask means no
        // restriction.
        mask_full_ = mask.empty() ? cv::Mat() : mask.clone();
        detections.clear();
        current_conf.reset();
        triggered.clear();
        return Status::success();
    } catch (const std::exception &e) {
        return Status::failure(std::string("RFDETRDetector: ") + e.what());
    }
}

// Results are cleared before anything can fail, so an early return never leaves the previous
// frame's boxes behind.
Status RFDETRDetector::process(const cv::Mat &frame) noexcept
{
    try {
        detections.clear();
        current_conf.reset();
        if (frame.empty() || frame.depth() != CV_8U || frame.channels() != 3)
            return Status::failure("RFDETRDetector: frame must be a non-empty 8-bit BGR image");
        // _confirm_by_motion() later divides by both values, so zero must not get through.
        if (scale_x < 1 || scale_y < 1)
            return Status::failure("RFDETRDetector: invalid processing resolution");
        if (_detect_class_ids.empty())
            return Status::success();
        const float min_conf = static_cast<float>(_threshold) / 100.0f;

        // Candidates from all passes are gathered per class in frame pixels, so that an object
        // seen both in the full frame and in a tile can be merged afterwards.
        std::map<int, std::vector<cv::Rect2d>> boxes;
        std::map<int, std::vector<float>> scores;
        for (const cv::Rect &region : passes(frame.size())) {
            Network &n = *net_;
            // The region is squeezed into a square without keeping its aspect ratio, which is why
            // the way back to the frame needs separate x and y factors.
            cv::resize(frame(region), n.resized, cv::Size(DETECTOR_INPUT_SIZE, DETECTOR_INPUT_SIZE),
                       0, 0, cv::INTER_LINEAR);
            // RGB, 0..255, no mean and no scaling: what the network was trained on.
            cv::dnn::blobFromImage(n.resized, n.blob, 1.0, cv::Size(), cv::Scalar(), true, false);
            n.net.setInput(n.blob);
            n.net.forward(n.results, n.outputs);
            const cv::Mat *heat = nullptr;
            const cv::Mat *extent = nullptr;
            for (const cv::Mat &r : n.results) {
                if (r.dims == 4 && r.size[1] == HEATMAP_CLASSES)
                    heat = &r;
                else if (r.dims == 4 && r.size[1] == 4)
                    extent = &r;
            }
            // One cell index addresses both outputs, so their grids must match.
            if (!heat || !extent || heat->size[2] != extent->size[2] ||
                heat->size[3] != extent->size[3])
                return Status::failure("RFDETRDetector: unexpected network outputs");
            const int gh = heat->size[2];
            const int gw = heat->size[3];
            const double stride_x = static_cast<double>(DETECTOR_INPUT_SIZE) / gw;
            const double stride_y = static_cast<double>(DETECTOR_INPUT_SIZE) / gh;
            const double to_frame_x = static_cast<double>(region.width) / DETECTOR_INPUT_SIZE;
            const double to_frame_y = static_cast<double>(region.height) / DETECTOR_INPUT_SIZE;
            const float *ext = extent->ptr<float>();
            // The extents lie as four consecutive planes of gh * gw floats: distance to the left,
            // top, right and bottom edge, in network input pixels.
            const size_t plane = static_cast<size_t>(gh) * gw;

            cv::Mat peaks;
            for (int cls : _detect_class_ids) {
                // Wraps the class's channel without copying. The const_cast is only there because
                // the constructor wants a mutable pointer; the data is just read.
                cv::Mat map(gh, gw, CV_32F, const_cast<float *>(heat->ptr<float>(0, cls)));
                // A centre is a 3x3 local maximum of its class's heatmap.
                cv::dilate(map, peaks, cv::Mat());
                for (int y = 0; y < gh; ++y) {
                    const float *h = map.ptr<float>(y);
                    const float *p = peaks.ptr<float>(y);
                    for (int x = 0; x < gw; ++x) {
                        // After the dilation p[x] is the largest value around the cell, so h[x]
                        // equals it at a peak. Equal neighbours all pass and are left to the
                        // overlap suppression.
                        if (h[x] < min_conf || h[x] < p[x])
                            continue;
                        const size_t i = static_cast<size_t>(y) * gw + x;
                        // The extents count from the cell's top-left corner, not its centre:
                        // only then do the boxes of a mirrored frame mirror back onto the
                        // original ones (checked against the footage in the detector's tests).
                        const double cx = x * stride_x;
                        const double cy = y * stride_y;
                        // With a stride of 4, cell 10 gives cx = 40; a left extent of 12 and a
                        // right one of 20 make the box run from 28 to 60.
                        const double l = std::clamp(cx - ext[i], 0.0, double(DETECTOR_INPUT_SIZE));
                        const double t =
                            std::clamp(cy - ext[plane + i], 0.0, double(DETECTOR_INPUT_SIZE));
                        const double r =
                            std::clamp(cx + ext[2 * plane + i], 0.0, double(DETECTOR_INPUT_SIZE));
                        const double b =
                            std::clamp(cy + ext[3 * plane + i], 0.0, double(DETECTOR_INPUT_SIZE));
                        // Clamping can flatten a box against the border, and a box without area is
                        // of no use.
                        if (r <= l || b <= t)
                            continue;
                        // Scaled up and shifted by the region's origin. For an input side of 512
                        // and the tile at x 768 with width 1152, the factor is 2.25 and l = 28
                        // lands at 768 + 63 = 831.
                        boxes[cls].emplace_back(region.x + l * to_frame_x,
                                                region.y + t * to_frame_y, (r - l) * to_frame_x,
                                                (b - t) * to_frame_y);
                        scores[cls].push_back(h[x]);
                    }
                }
            }
        }

        const double sx = static_cast<double>(scale_x) / frame.cols;
        const double sy = static_cast<double>(scale_y) / frame.rows;
        for (auto &[cls, list] : boxes) {
            std::vector<int> keep;
            // Run per class, so overlapping objects of different classes do not suppress each
            // other.
            cv::dnn::NMSBoxes(list, scores[cls], min_conf, NMS_IOU, keep);
            for (int k : keep) {
                const cv::Rect2d &bx = list[static_cast<size_t>(k)];
                // The mask is applied only while it matches the frame's size; otherwise boxes pass
                // unfiltered.
                if (!mask_full_.empty() && mask_full_.size() == frame.size()) {
                    const float cx = static_cast<float>(bx.x + bx.width / 2);
                    const float cy = static_cast<float>(bx.y + bx.height / 2);
                    const float foot = static_cast<float>(bx.y + bx.height - 1);
                    // A box stays if either its centre or the middle of its bottom edge is on a
                    // non-zero mask pixel. The foot is one pixel up because y + height already
                    // lies below the box.
                    if (!mask_has(mask_full_, cx, cy) && !mask_has(mask_full_, cx, foot))
                        continue;
                }
                Detection d;
                d.class_id = cls;
                d.confidence = scores[cls][static_cast<size_t>(k)];
                d.xyxy = {static_cast<float>(bx.x * sx), static_cast<float>(bx.y * sy),
                          static_cast<float>((bx.x + bx.width) * sx),
                          static_cast<float>((bx.y + bx.height) * sy)};
                detections.push_back(d);
            }
        }
        // Best first is relied on by current_conf here and in _confirm_by_motion(). Ties keep
        // their order, lower class id first.
        std::stable_sort(
            detections.begin(), detections.end(),
            [](const Detection &a, const Detection &b) { return a.confidence > b.confidence; });
        if (!detections.empty())
            current_conf = detections.front().confidence;
        return Status::success();
    } catch (const std::exception &e) {
        return _failed(e);
    }
}

bool RFDETRDetector::trigger() noexcept
{
    return !detections.empty();
}

// Keeps an object only if a fired motion trigger has at least one changed pixel inside the
// object's box, widened by GATE_MARGIN. Expects detections from process() on the same frame.
Status RFDETRDetector::_confirm_by_motion(std::span<MotionDetector *const> fired) noexcept
{
    try {
        Detections kept;
        for (Detection d : detections) {
            for (const MotionDetector *motion : fired) {
                const cv::Mat &change = motion->change_image();
                if (change.empty())
                    continue;
                // From this detector's processing resolution to the motion trigger's.
                const double sx = static_cast<double>(change.cols) / scale_x;
                const double sy = static_cast<double>(change.rows) / scale_y;
                // Rounded outwards so that no touched pixel is lost: with sx = 0.5, edges at 100.4
                // and 150.2 become 50 and 76 before the margin is added.
                const cv::Point tl(static_cast<int>(std::floor(d.xyxy[0] * sx)) - GATE_MARGIN,
                                   static_cast<int>(std::floor(d.xyxy[1] * sy)) - GATE_MARGIN);
                const cv::Point br(static_cast<int>(std::ceil(d.xyxy[2] * sx)) + GATE_MARGIN,
                                   static_cast<int>(std::ceil(d.xyxy[3] * sy)) + GATE_MARGIN);
                // The margin can push the box outside the image, and taking a cv::Mat region
                // beyond its bounds throws, so it is cut to the image first.
                const cv::Rect over = cv::Rect(tl, br) & cv::Rect(cv::Point(), change.size());
                if (over.empty() || cv::countNonZero(change(over)) == 0)
                    continue;
                // boundingRect counts from the corner of the cut-out, so its offset is added back
                // before the division by sx and sy returns to processing coordinates.
                const cv::Rect moved = cv::boundingRect(change(over)) + over.tl();
                d.confirmed_by = motion;
                d.motion_xyxy = {static_cast<float>(moved.x / sx), static_cast<float>(moved.y / sy),
                                 static_cast<float>(moved.br().x / sx),
                                 static_cast<float>(moved.br().y / sy)};
                kept.push_back(d);
                // The first trigger that confirms wins, which keeps each object in the list at
                // most once.
                break;
            }
        }
        detections = std::move(kept); // still best first
        // The best object may have been dropped, so the confidence is taken afresh from the new
        // front.
        if (detections.empty())
            current_conf.reset();
        else
            current_conf = detections.front().confidence;
        return Status::success();
    } catch (const std::exception &e) {
        return _failed(e);
    }
}

Status RFDETRDetector::_failed(const std::exception &e) noexcept
{
    // A frame that failed half-way has found nothing.
    detections.clear();
    current_conf.reset();
    return Status::failure(std::string("RFDETRDetector: ") + e.what());
}

} // namespace vtstream
