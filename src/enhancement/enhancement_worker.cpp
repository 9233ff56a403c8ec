/*
 * Turns a set of video pictures into one enhanced still and records the steps that made it. `run`
 * is the threaded way in: it collects the pictures the request names, hands them to the static
 * `process`, then adds their numbers and times to the result. `process` carries one image through
 * stacking, upscaling, denoising and sharpening, adding to `steps` in that order. Both watch the
 * same atomic flag, which `configure` clears, so `configure` must come before each run and a
 * cancel after it.
 */
#include "enhancement/enhancement_worker.h"

#include <cmath>
#include <utility>

#include "utils/logging.h"

namespace casemire {

namespace {

auto logger()
{
    static auto log = logging::get_logger("enhancement.worker");
    return log;
}

// No region gives JSON null rather than a missing key, so the record says outright that whole
// frames were stacked.
Json region_json(const std::optional<cv::Rect> &region)
{
    if (!region)
        return nullptr;
    Json r = Json::object();
    r["x"] = region->x;
    r["y"] = region->y;
    r["width"] = region->width;
    r["height"] = region->height;
    return r;
}

} // namespace

EnhancementWorker::EnhancementWorker(QObject *parent)
    : QObject(parent)
{
    // A queued signal copies its arguments into an event, which Qt can do only for registered
    // types; without this `completed` would not reach a receiver on another thread.
    qRegisterMetaType<casemire::EnhancementResult>();
}

void EnhancementWorker::configure(FrameRequest request, const EnhancementRecipe &recipe)
{
    // `request_` and `recipe_` have no lock, so they must not be replaced while `run` is reading
    // them; only the flag is atomic.
    request_ = std::move(request);
    recipe_ = recipe;
    // Forgets a cancel from before this call, which would otherwise end the new run at once.
    cancelled_ = false;
}

void EnhancementWorker::cancel()
{
    cancelled_ = true;
}

void EnhancementWorker::run()
{
    std::string failure;
    try {
        // While collecting, progress counts pictures; once `process` starts it counts stages out
        // of 3, so the total changes during a run.
        const int wanted = static_cast<int>(request_.frame_numbers.size());
        emit progress(0, wanted, QStringLiteral("Collecting frames..."));
        CollectedVideoFrames collected =
            collect_video_frames(request_, &cancelled_, [this](int done, int total) {
                emit progress(
                    done, total,
                    QStringLiteral("Collecting frames... (%1 of %2)").arg(done).arg(total));
            });
        if (collected.cancelled || cancelled_) {
            emit error(QStringLiteral("Cancelled"));
            return;
        }
        if (collected.frames.empty()) {
            // A video that cannot be opened says so; one that opens but gives none of the
            // pictures asked for has no frames to offer.
            if (!collected.error.empty()) {
                logger()->warn("No frames for the run: {}", collected.error);
                emit error(QString::fromStdString(collected.error));
            } else {
                emit error(QStringLiteral("No frames available"));
            }
            return;
        }
        std::vector<cv::Mat> frames;
        std::vector<int> numbers;
        std::vector<double> seconds;
        // The three lists stay parallel: entry i of each belongs to the same picture. The numbers
        // come from what was collected, not from the request, so they name the pictures really
        // handed to the stacker.
        for (CollectedFrame &f : collected.frames) {
            numbers.push_back(f.frame_number);
            seconds.push_back(f.seconds);
            frames.push_back(std::move(f.image));
        }
        collected.frames.clear();
        std::optional<EnhancementResult> result =
            process(frames, recipe_, &failure, &cancelled_, this);
        if (result) {
            result->frame_numbers = std::move(numbers);
            result->frame_seconds = std::move(seconds);
            emit completed(*result);
        } else {
            emit error(QString::fromStdString(failure));
        }
    } catch (const std::exception &e) {
        // OpenCV's errors derive from std::exception and end here as an `error` signal; an
        // exception that left a thread's body would end the program.
        logger()->error("Enhancement failed: {}", e.what());
        emit error(QString::fromStdString(e.what()));
    }
}

// Uses no member of a worker, only its arguments: a null `cancelled` means the run cannot be
// stopped, a null `reporter` drops the progress, a null `error` drops the text. A failed step or a
// cancel returns nothing, and `error` is written only then.
std::optional<EnhancementResult> EnhancementWorker::process(const std::vector<cv::Mat> &frames,
                                                            const EnhancementRecipe &recipe,
                                                            std::string *error,
                                                            const std::atomic<bool> *cancelled,
                                                            EnhancementWorker *reporter)
{
    auto fail = [&](const std::string &text) -> std::optional<EnhancementResult> {
        if (error)
            *error = text;
        return std::nullopt;
    };
    auto is_cancelled = [&] { return cancelled && cancelled->load(); };
    auto report = [&](int current, int total, const char *message) {
        if (reporter)
            emit reporter->progress(current, total, QString::fromUtf8(message));
    };

    if (frames.empty())
        return fail("No frames to process");

    EnhancementResult result;

    FrameStacker stacker;
    // A cancel that arrives while the stacker starts (and clears its own flag) is passed on at
    // its first progress report.
    stacker.set_progress_callback([&](int, int) {
        if (is_cancelled())
            stacker.cancel();
    });
    std::vector<cv::Mat> aligned;
    if (recipe.align && frames.size() > 1) {
        report(0, 3, "Aligning frames...");
        aligned = stacker.align_frames(frames);
        if (is_cancelled())
            return fail("Cancelled");
    }
    // `aligned` is empty when alignment was not asked for or there is a single frame; the input is
    // then stacked as it is.
    const std::vector<cv::Mat> &to_stack = aligned.empty() ? frames : aligned;
    // Measured on what is stacked: with alignment, what still moves is what the scene does.
    result.moving_fraction = moving_fraction(to_stack, recipe.region);

    report(0, 3, "Stacking frames...");
    std::optional<cv::Mat> stacked =
        stacker.stack_frames(to_stack, recipe.method, recipe.region, recipe.sigma);
    // Tested before the empty result, because a cancelled stacker can also return nothing and
    // would be reported as a failure.
    if (is_cancelled())
        return fail("Cancelled");
    if (!stacked)
        return fail("Frame stacking failed");
    Json stack = Json::object();
    stack["step"] = "stack";
    stack["method"] = stacking_method_name(recipe.method);
    stack["frames"] = static_cast<int>(frames.size());
    // The region as requested; the stacker clips it to the frame, so `output_size` can be smaller.
    stack["region"] = region_json(recipe.region);
    if (recipe.method == StackingMethod::SIGMA_CLIP)
        stack["sigma"] = recipe.sigma;
    stack["aligned"] = recipe.align && frames.size() > 1;
    // Kept to four decimals: 0.123456 becomes 1234.56, then 1235, then 0.1235.
    // `result.moving_fraction` keeps its full precision.
    stack["moving_fraction"] = std::round(result.moving_fraction * 10000.0) / 10000.0;
    stack["output_size"] = Json::array({stacked->cols, stacked->rows});
    result.steps.push_back(stack);
    cv::Mat image = *stacked;

    if (recipe.use_super_resolution) {
        report(1, 3, "Applying super resolution...");
        SuperResolution upscaler(recipe.models_dir);
        upscaler.set_progress_callback([&](int, int) {
            if (is_cancelled())
                upscaler.cancel();
        });
        upscaler.set_tile_callback([&](int done, int total) {
            if (is_cancelled())
                upscaler.cancel();
            else if (reporter && total > 1)
                emit reporter->progress(
                    1, 3,
                    QStringLiteral("Applying super resolution... (%1 of %2)").arg(done).arg(total));
        });
        std::optional<cv::Mat> upscaled = upscaler.enhance(image, recipe.model, recipe.scale);
        if (is_cancelled())
            return fail("Cancelled");
        if (!upscaled) {
            const std::string &why = upscaler.last_error();
            return fail(why.empty() ? "Super resolution failed"
                                    : "Super resolution failed: " + why);
        }
        Json step = Json::object();
        step["step"] = "upscale";
        step["model"] = super_resolution_model_name(recipe.model);
        step["scale"] = recipe.scale;
        // Asked after the upscaling, since a network model may have fallen back to interpolation:
        // `model` records what was requested, `applied` what was done.
        const bool network = upscaler.last_used_network();
        if (network) {
            step["applied"] = super_resolution_model_name(recipe.model) + " neural network";
            step["model_file"] = model_file_name(recipe.model, recipe.scale).value_or("");
            step["tiles"] = upscaler.last_tile_count();
            step["network"] = true;
            step["note"] = "Enhanced rendering: the network's output is a plausible picture, "
                           "not detail recovered from the footage.";
        } else if (recipe.model == SuperResolutionModel::LANCZOS) {
            step["applied"] = "Lanczos interpolation (8x8)";
        } else if (recipe.model == SuperResolutionModel::NONE) {
            step["applied"] = "none";
        } else {
            step["applied"] = is_network_model(recipe.model)
                                  ? "bicubic interpolation (network unavailable)"
                                  : "bicubic interpolation";
        }
        step["output_size"] = Json::array({upscaled->cols, upscaled->rows});
        result.steps.push_back(step);
        result.used_network = network;
        image = *upscaled;
    }

    report(2, 3, "Finalizing...");
    if (is_cancelled())
        return fail("Cancelled");
    if (recipe.denoise_strength > 0) {
        std::optional<cv::Mat> denoised =
            SuperResolution::denoise_in_bands(image, recipe.denoise_strength, is_cancelled);
        // An empty result is taken to mean a cancel, whatever caused it.
        if (!denoised)
            return fail("Cancelled");
        image = *denoised;
        Json step = Json::object();
        step["step"] = "denoise";
        step["method"] = "non-local means";
        step["strength"] = recipe.denoise_strength;
        // The window sizes are not passed to `denoise_in_bands`; if they change there, these two
        // figures must follow, or the record no longer describes the picture.
        step["template_window"] = 7;
        step["search_window"] = 21;
        result.steps.push_back(step);
    }
    // The last look at the flag: a cancel that comes during sharpening no longer stops the run,
    // and the result is delivered.
    if (is_cancelled())
        return fail("Cancelled");
    if (recipe.sharpen_strength > 0.0) {
        image = SuperResolution::sharpen(image, recipe.sharpen_strength);
        Json step = Json::object();
        step["step"] = "sharpen";
        step["method"] = "unsharp mask";
        step["strength"] = recipe.sharpen_strength;
        step["gaussian_sigma"] = 3.0;
        result.steps.push_back(step);
    }
    report(3, 3, "Complete");
    result.image = image;
    return result;
}

} // namespace casemire
