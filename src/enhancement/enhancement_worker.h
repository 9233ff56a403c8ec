#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <QMetaType>
#include <QObject>
#include <QString>

#include "core/json_format.h"
#include "enhancement/frame_stacker.h"
#include "enhancement/super_resolution.h"
#include "enhancement/video_frames.h"

namespace casemire {

// What one enhancement run does, in order: stack (within the region), upscale, denoise, sharpen.
struct EnhancementRecipe
{
    StackingMethod method = StackingMethod::MEDIAN;
    std::optional<cv::Rect> region;
    double sigma = 2.0;
    // Registers every frame onto the middle one (ORB features, homography) before stacking, for
    // footage whose camera moves.
    bool align = false;
    bool use_super_resolution = false;
    SuperResolutionModel model = SuperResolutionModel::BICUBIC;
    int scale = 2;
    int denoise_strength = 0;
    double sharpen_strength = 0.0;
    // Where the networks are read from; absent: the application's models directory.
    std::optional<std::string> models_dir;
};

// The still of a run and the steps that made it, with all their parameters, for the provenance.
struct EnhancementResult
{
    cv::Mat image;
    Json steps = Json::array();
    // Whether a neural network drew the result's detail (the result is a rendering).
    bool used_network = false;
    // The largest share of the region's pixels that changed between two stacked frames; above
    // MOVING_WARNING_FRACTION what moves is doubled in the stack.
    double moving_fraction = 0.0;
    // The pictures the run read and stacked, in order, with their own times (a worker run from a
    // FrameRequest; empty for frames handed over in memory).
    std::vector<int> frame_numbers;
    std::vector<double> frame_seconds;
};

// Runs one enhancement recipe on a worker thread: moved to a QThread, configured before the
// thread starts, `run` as the thread's body; it touches no widget and reports through (queued)
// signals. Its first step reads the requested pictures from the video (progress "Collecting
// frames... (k of n)"), then the recipe runs on them. `cancel` may be called from any thread: the
// running step stops at its next check (between pictures read, between frames stacked, between
// network tiles) and the run ends with error("Cancelled").
class EnhancementWorker : public QObject
{
    Q_OBJECT

public:
    explicit EnhancementWorker(QObject *parent = nullptr);

    void configure(FrameRequest request, const EnhancementRecipe &recipe);
    void cancel();
    bool is_cancelled() const { return cancelled_; }
    void run();

    // The same run on the calling thread, for callers without a thread: the result, or the
    // error text in `error`.
    static std::optional<EnhancementResult>
    process(const std::vector<cv::Mat> &frames, const EnhancementRecipe &recipe, std::string *error,
            const std::atomic<bool> *cancelled = nullptr, EnhancementWorker *reporter = nullptr);

signals:
    void progress(int current, int total, const QString &message);
    void completed(const casemire::EnhancementResult &result);
    void error(const QString &message);

private:
    FrameRequest request_;
    EnhancementRecipe recipe_;
    std::atomic<bool> cancelled_{false};
};

} // namespace casemire

Q_DECLARE_METATYPE(casemire::EnhancementResult)
