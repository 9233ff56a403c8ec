/*
 * Loads the vtstream library at run time, creates triggers from it by analytic id and turns their
 * answers into the application's results. The calls go create_pipeline, initialize, start, then
 * either process_frame_sync picture by picture or, in asynchronous mode, submit_frame into a queue
 * with get_trigger_result reading the outcome. One analytic is its own pipeline; several are
 * joined in a library pipeline over the same trigger objects, so what an examination leaves in a
 * trigger can be read afterwards by id. The loaded library and the model folder are shared by the
 * whole process and guarded by mutexes. A mock adapter takes over when the library cannot be used.
 */
#include "analysis/trigger_adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <opencv2/imgproc.hpp>

#include "analysis/config_builder.h"
#include "core/fingerprint.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    static auto l = logging::get_logger("analysis.trigger_adapter");
    return l;
}

constexpr const char *DETECTOR_ID = "rfdetr";
// Given to each try at queueing a frame; submit_frame looks at the cancel flag between tries, so
// this bounds how late a cancel is noticed.
constexpr double SUBMIT_WAIT_S = 0.5;
constexpr double DRAIN_POLL_S = 0.1;
constexpr double DRAIN_REPORT_S = 5.0;
// In pixels of the trigger's change image. Contours of this area or less are left out of the
// reported regions; whether the trigger fired does not depend on it.
constexpr double MIN_REGION_AREA = 20.0;
// Frame to frame, a moving object changes its leading and trailing edges and what its texture
// carries along: in an area much larger than itself that is a few per cent, and even an object
// that fills a lane-sized area seldom changes more than a tenth of it. A threshold above this
// share of the area is out of reach of ordinary motion.
constexpr double REACHABLE_SHARE = 0.10;

// ---- Loading the library ---------------------------------------------------------------------

std::mutex g_library_mutex;
// Guarded by g_library_mutex, like the path below. Set on the first successful load and not reset;
// after a failed load it stays null, so the next call searches again.
const vtstream::Library *g_library = nullptr;
std::string g_library_path;
std::once_flag g_search_dir_once;
std::mutex g_model_dir_mutex;
// Unset until set_detector_model_dir is called; from then on it replaces the resource folder, even
// when the string given is empty.
std::optional<std::string> g_model_dir;

// The library lives in ../vtstream/src beside the application's folder (build tree), or in
// ../lib/vtcasemire once installed; those folders go first.
void _ensure_library_dir()
{
    // Runs once per process however many adapters are made. An unknown executable folder also
    // counts as done and is not tried again.
    std::call_once(g_search_dir_once, [] {
        const std::string exe_dir = executable_directory();
        if (exe_dir.empty())
            return;
        for (const fs::path &relative :
             {fs::path("lib") / "vtcasemire", fs::path("vtstream") / "src"}) {
            // weakly_canonical resolves the ".." even when the folder does not exist, which gives
            // a form that can be compared as text with the folders already listed. The error code
            // keeps a failure from throwing out of call_once, which would make the next call run
            // all of this again.
            std::error_code ec;
            const fs::path dir = fs::weakly_canonical(fs::path(exe_dir) / ".." / relative, ec);
            // Read afresh for each folder, because the round before may have added one.
            const auto dirs = library_search_dirs();
            if (!ec && std::find(dirs.begin(), dirs.end(), dir.string()) == dirs.end())
                prepend_library_search_dir(dir.string());
        }
    });
}

// Loads the library once per process (it is never unloaded: triggers it made may outlive any
// adapter). Null and a reason when it cannot be loaded.
const vtstream::Library *_load_library(std::string &error)
{
    _ensure_library_dir();
    // Held through the whole search and load, so two threads starting together cannot both load
    // the library: the second waits and finds g_library set.
    std::lock_guard lock(g_library_mutex);
    if (g_library)
        return g_library;
    std::vector<std::string> candidates;
    for (const auto &dir : library_search_dirs())
        candidates.push_back((fs::path(dir) / vtstream::LIBRARY_FILE).string());
    // Last, so that a copy in one of the listed folders wins over one the system finds.
    candidates.emplace_back(vtstream::LIBRARY_FILE); // the system's own search path
    std::string reasons;
    for (const auto &path : candidates) {
        // A bare file name has no slash, and dlopen then looks along the system's search path. An
        // existence test would look in the current folder instead and wrongly pass it over, so
        // only real paths are tested.
        const bool explicit_path = path.find('/') != std::string::npos;
        std::error_code ec;
        if (explicit_path && !fs::exists(path, ec))
            continue;
        // RTLD_NOW binds every symbol at once, so a missing one is reported here as a reason and
        // not met in the middle of a run. RTLD_LOCAL keeps the library's symbols from being used
        // to resolve those of libraries loaded later.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // dlerror forgets its message once it is read, so it is called a single time and the
            // result kept.
            const char *e = dlerror();
            reasons += std::string(reasons.empty() ? "" : "; ") + (e ? e : path);
            continue;
        }
        using Entry = const vtstream::Library *(*)(int) noexcept;
        auto entry = reinterpret_cast<Entry>(dlsym(handle, vtstream::ENTRY_POINT));
        // The library is told which interface version this code was built with and answers null
        // when it cannot serve it. The message below tells that case apart from a file without the
        // entry point.
        const vtstream::Library *library = entry ? entry(vtstream::ABI_VERSION) : nullptr;
        if (!library) {
            reasons += std::string(reasons.empty() ? "" : "; ") + path +
                       (entry ? " was built for another interface version"
                              : " has no entry point " + std::string(vtstream::ENTRY_POINT));
            // Nothing from this file is in use yet, so it can be closed before the next candidate
            // is tried.
            dlclose(handle);
            continue;
        }
        // From here on the handle is deliberately not kept: the table and the triggers created
        // through it point into the loaded code.
        g_library = library;
        g_library_path = path;
        return g_library;
    }
    error = reasons.empty() ? std::string(vtstream::LIBRARY_FILE) + " not found" : reasons;
    return nullptr;
}

// The library when it has `module_name`, else null and the reason.
const vtstream::Library *_import_module(const std::string &module_name, std::string &error)
{
    const vtstream::Library *library = _load_library(error);
    // A library that lacks the module stays loaded and usable for others; only this lookup fails.
    if (library && !library->has_module(module_name)) {
        error = "No module named '" + module_name + "'";
        return nullptr;
    }
    return library;
}

const TriggerSpec *_find_spec(const std::string &analytic_id)
{
    for (const auto &spec : TriggerAdapter::TRIGGER_MAP)
        if (analytic_id == spec.analytic_id)
            return &spec;
    return nullptr;
}

bool _is_detector(const std::string &analytic_id)
{
    return analytic_id == DETECTOR_ID;
}

// ---- Formatting log values the way our diagnostics always have -----------------------------

std::string _real(double v)
{
    std::string out;
    append_real(out, v);
    return out;
}

std::string _fixed(double v, int decimals)
{
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(decimals);
    s << v;
    return s.str();
}

std::string _bool(bool v)
{
    return v ? "True" : "False";
}

// Backslashes and single quotes get a backslash in front, so it's becomes 'it\'s'. Other
// characters, line breaks included, go through as they are.
std::string _quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Calls itself for the members of arrays and objects. An object with a: true and b: [1, null] is
// written {'a': True, 'b': [1, None]}.
std::string _repr(const Json &v)
{
    switch (v.type()) {
    case Json::value_t::null:
        return "None";
    case Json::value_t::boolean:
        return _bool(v.get<bool>());
    case Json::value_t::string:
        return _quoted(v.get<std::string>());
    case Json::value_t::number_float:
        return _real(v.get<double>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return v.dump();
    case Json::value_t::array: {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i)
            out += (i ? ", " : "") + _repr(v[i]);
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            out += (first ? "" : ", ") + _quoted(it.key()) + ": " + _repr(it.value());
            first = false;
        }
        return out + "}";
    }
    default:
        return v.dump();
    }
}

std::string _list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + _quoted(items[i]);
    return out + "]";
}

// A picture size as (height, width), the way our diagnostics print it.
std::string _shape(const cv::Size &size)
{
    return "(" + std::to_string(size.height) + ", " + std::to_string(size.width) + ")";
}

// ---- Reading configuration values ------------------------------------------------------------

const Json *_key(const Json &config, const char *key)
{
    // A key set to null is treated like a missing one, so callers fall back to their default for
    // both. The pointer refers into `config` and is good only while that value lives unchanged.
    if (!config.is_object())
        return nullptr;
    const auto it = config.find(key);
    return it == config.end() || it->is_null() ? nullptr : &*it;
}

double _number(const Json &v, const char *key)
{
    if (!v.is_number())
        throw TriggerAdapterError(std::string(key) + " must be a number, not " + v.dump());
    return v.get<double>();
}

int _integer(const Json &v, const char *key)
{
    const double d = _number(v, key);
    // Not-a-number compares false with any limit, hence the separate finiteness test. The limit of
    // 1e9 is below the largest 32-bit int, so the cast below stays within range.
    if (!std::isfinite(d) || std::abs(d) > 1e9)
        throw TriggerAdapterError(std::string(key) + " is out of range: " + v.dump());
    // Rounds to the nearest whole number, halves to the even one in the default rounding mode: 2.5
    // gives 2 and 3.5 gives 4.
    return static_cast<int>(std::nearbyint(d));
}

// The adapter's picture as the library's frame rule sees it. No exception may be thrown into the
// library, so a failed conversion is kept here and raised again once the library has returned.
class LibraryPicture final : public vtstream::PictureSource
{
public:
    explicit LibraryPicture(FrameSource &source)
        : source_(source)
        , size_(source.picture_size())
    {
    }
    cv::Size picture_size() const noexcept override { return size_; }
    const cv::Mat *scaled(cv::Size size) noexcept override
    {
        // The pointer refers to a picture held by the source, so the source has to outlive the
        // examination.
        return _guarded([&] { return &source_.scaled(size); });
    }
    const cv::Mat *full() noexcept override
    {
        return _guarded([&] { return &source_.full(); });
    }
    void rethrow_failure() const
    {
        // To be called after the library has returned and before its status is looked at; it does
        // nothing when every conversion worked.
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    template<typename Get>
    const cv::Mat *_guarded(Get &&get) noexcept
    {
        // The library's callbacks are noexcept, so an exception leaving them would end the
        // process. Null tells the library that there is no picture.
        try {
            return get();
        } catch (...) {
            // A second failure in the same examination replaces the first, so the last one is
            // raised.
            failure_ = std::current_exception();
            return nullptr;
        }
    }

    FrameSource &source_;
    // Asked for once in the constructor, where a failure can still be thrown to the adapter; the
    // library's size question may not throw.
    const cv::Size size_;
    std::exception_ptr failure_;
};

// Why a motion trigger fired, beyond its count and threshold: the share of the analysed area that
// changed, the threshold as a share of it, and the lighting change it discounted.
Json _motion_reason(const vtstream::MotionDetector &motion)
{
    // To `per` parts of one (divided, so that 0.0069 is written as such, not 0.006900000000000001).
    const auto rounded = [](double v, double per) { return std::round(v * per) / per; };
    const double area = static_cast<double>(motion.area_pixels());
    // Rounded to four decimals: 450 of 64000 pixels is 0.00703125, which becomes 70 parts in ten
    // thousand, 0.007. An area of zero gives 0.0 instead of a division by zero.
    const auto share = [&](double pixels) { return area > 0 ? rounded(pixels / area, 1e4) : 0.0; };
    const vtstream::LightingChange &lighting = motion.lighting;
    Json light = {{"discounted", lighting.discounted()},
                  {"gain", rounded(lighting.gain, 1e3)},
                  {"offset", rounded(lighting.offset, 10)}};
    // A negative count means there is none to report, and both keys are then left out.
    if (lighting.undiscounted_pixels >= 0) {
        light["undiscounted_pixels"] = lighting.undiscounted_pixels;
        light["undiscounted_share"] = share(static_cast<double>(lighting.undiscounted_pixels));
    }
    return Json{{"area_pixels", motion.area_pixels()},
                {"changed_share", share(static_cast<double>(motion.current_nb))},
                {"threshold_share", share(static_cast<double>(motion.min_threshold()))},
                {"lighting", std::move(light)}};
}

} // namespace

std::vector<std::string> vtstream_search_dirs()
{
    // The application's own folders have to be added first, or a caller that asks before any
    // adapter exists would get a shorter list than the loader uses.
    _ensure_library_dir();
    return library_search_dirs();
}

// ---- TriggerAdapter ----------------------------------------------------------------------------

TriggerAdapter::TriggerAdapter(bool sync_mode)
    : _sync_mode(sync_mode)
{
    _ensure_library_dir();
}

TriggerAdapter::~TriggerAdapter()
{
    // A worker of the asynchronous mode must not outlive the objects it works on.
    if (_pipeline && !_sync_mode)
        _pipeline->stop();
}

std::vector<std::string> TriggerAdapter::get_available_analytics()
{
    std::vector<std::string> ids;
    for (const auto &spec : TRIGGER_MAP)
        ids.emplace_back(spec.analytic_id);
    return ids;
}

// To be called before create_pipeline: load_trigger reads the folder when it creates the detector,
// and a detector already loaded is not created again.
void TriggerAdapter::set_detector_model_dir(const std::string &dir)
{
    std::lock_guard lock(g_model_dir_mutex);
    g_model_dir = dir;
}

std::string TriggerAdapter::detector_model_dir()
{
    std::lock_guard lock(g_model_dir_mutex);
    return g_model_dir ? *g_model_dir : get_resource_path("models/detector");
}

std::string TriggerAdapter::library_description() const
{
    std::lock_guard lock(g_library_mutex);
    // Describes a library that is already loaded and does not load one; the text is empty until
    // then.
    if (!g_library)
        return {};
    return "vtstream ABI " + std::to_string(g_library->abi_version()) + " (" + g_library_path + ")";
}

std::string TriggerAdapter::detector_model_sha256() const
{
    // The second test matters for the mock adapter, which lists the analytic with a null trigger:
    // no model was used, so no hash is given.
    if (!_is_loaded(DETECTOR_ID) || !_find_trigger(DETECTOR_ID))
        return {};
    const std::string path =
        (fs::path(detector_model_dir()) / vtstream::DETECTOR_MODEL_FILE).string();
    // Taken before the file is read. Should the file change during hashing, the cache holds the
    // earlier state, the next call sees a difference and hashes again.
    const auto stat = stat_file(path);
    if (!stat)
        return {};
    // Hashed once per file as it is on disk: every run records it, few runs change it.
    static std::mutex cache_mutex;
    static std::map<std::string, std::pair<FileStat, std::string>> cache;
    // Held while hashing as well, so a second caller waits and then finds the digest instead of
    // reading the same model twice.
    std::lock_guard lock(cache_mutex);
    const auto it = cache.find(path);
    if (it != cache.end() && it->second.first == *stat)
        return it->second.second;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    Sha256 hash;
    std::vector<char> buffer(1 << 16);
    while (in) {
        // The last block is usually short, which sets the stream's fail state although bytes were
        // delivered. So the count decides what is hashed, and the state ends the loop on the next
        // round.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    std::string digest = hash.hex_digest();
    // Replaces an entry left from an earlier state of the same file, so the cache holds one digest
    // per path.
    cache[path] = {*stat, digest};
    return digest;
}

bool TriggerAdapter::_is_loaded(const std::string &analytic_id) const
{
    return std::any_of(_triggers.begin(), _triggers.end(),
                       [&](const auto &t) { return t.first == analytic_id; });
}

// Gives null both for an id that is not loaded and for one loaded without a trigger. The pointer
// is borrowed; _triggers keeps the ownership.
vtstream::TriggerBase *TriggerAdapter::_find_trigger(const std::string &analytic_id) const
{
    for (const auto &[id, trigger] : _triggers)
        if (id == analytic_id)
            return trigger.get();
    return nullptr;
}

bool TriggerAdapter::motion_sees_grey_only() const
{
    // Detectors do not count against the answer, as they are not motion triggers; an adaptive MOG
    // trigger makes it false. With no triggers loaded the answer is true.
    return std::all_of(_triggers.begin(), _triggers.end(), [](const auto &entry) {
        vtstream::TriggerBase &t = *entry.second;
        return t.as_detector() != nullptr || (t.as_motion() != nullptr && !t.as_adaptive_mog());
    });
}

std::vector<std::string> TriggerAdapter::get_loaded_triggers() const
{
    std::vector<std::string> ids;
    for (const auto &t : _triggers)
        ids.push_back(t.first);
    return ids;
}

bool TriggerAdapter::load_trigger(const std::string &analytic_name,
                                  const std::optional<Json> &config)
{
    // A name loaded before keeps the trigger and settings it has; the new `config` is ignored and
    // the call still counts as a success.
    if (_is_loaded(analytic_name))
        return true;
    const TriggerSpec *spec = _find_spec(analytic_name);
    if (!spec) {
        logger()->error("Unknown analytic: {}", analytic_name);
        return false;
    }
    // Anything other than an object is treated as no settings at all, so the defaults apply.
    const Json cfg = config && config->is_object() ? *config : Json::object();
    std::string error;
    const vtstream::Library *library = _import_module(spec->module_name, error);
    if (!library) {
        logger()->error("Failed to import {}: {}", spec->module_name, error);
        return false;
    }
    // Wrong settings, JSON of the wrong type and a refusal by the library all end in the one
    // handler below. The trigger joins _triggers only as the last step, so a failure leaves the
    // list as it was.
    try {
        // The same rule as a run's and the headless analyzer's check of the settings.
        if (const auto problem = ConfigBuilder::parameter_problem(analytic_name, cfg))
            throw TriggerAdapterError(*problem);
        vtstream::TriggerOptions options;
        // The detector needs its model, classes and folder at creation, so these go in through the
        // options; the other settings are written to the finished trigger further down.
        if (_is_detector(analytic_name)) {
            if (const Json *model = _key(cfg, "model"))
                options.detector.model_size = model->get<std::string>();
            if (const Json *classes = _key(cfg, "classes"))
                options.detector.classes = classes->get<std::vector<std::string>>();
            options.detector.model_dir = detector_model_dir();
        }
        vtstream::TriggerHandle handle =
            library->create_trigger(spec->module_name, spec->class_name, options);
        if (!handle.trigger)
            throw TriggerAdapterError(handle.error);
        vtstream::TriggerBase &t = *handle.trigger;
        const Json *sx = _key(cfg, "scale_x");
        const Json *sy = _key(cfg, "scale_y");
        // Each side falls back on its own: a configuration giving just scale_x takes scale_y from
        // the adapter.
        t.scale_x = sx ? _integer(*sx, "scale_x") : scale_x;
        t.scale_y = sy ? _integer(*sy, "scale_y") : scale_y;
        // A share of 0 leaves the pixel count in charge.
        if (auto *motion = t.as_motion())
            if (const Json *share = _key(cfg, "threshold_share"))
                if (const double value = _number(*share, "threshold_share"); value > 0.0)
                    motion->threshold_share = value;
        // The background-model settings the user can change must reach the motion triggers.
        if (auto *adaptive = t.as_adaptive())
            if (const Json *rate = _key(cfg, "accumulator_rate"))
                adaptive->accumulator_rate = _number(*rate, "accumulator_rate");
        if (auto *mog = t.as_adaptive_mog()) {
            if (const Json *history = _key(cfg, "history"))
                mog->history = _number(*history, "history");
            if (const Json *var = _key(cfg, "var_threshold"))
                mog->var_threshold = _number(*var, "var_threshold");
            if (const Json *shadows = _key(cfg, "detect_shadows"))
                mog->detect_shadows = shadows->get<bool>();
        }
        // Moved out of the handle, which makes _triggers the owner; the list's order is the order
        // of loading, and get_trigger_result depends on it.
        _triggers.emplace_back(analytic_name, std::move(handle.trigger));
    } catch (const std::exception &e) {
        logger()->error("Failed to create trigger {}: {}", analytic_name, e.what());
        return false;
    }
    logger()->info("Loaded trigger: {} (config: {})", analytic_name, _repr(cfg));
    return true;
}

int TriggerAdapter::load_triggers(const std::vector<std::string> &analytic_names,
                                  const TriggerConfigs &configs)
{
    // Has to come before the first load, so that frames and flags an earlier run left in the
    // library's shared state do not reach the new triggers.
    _reset_trigger_class_state();
    int loaded = 0;
    for (const auto &name : analytic_names) {
        const auto it = configs.find(name);
        const std::optional<Json> cfg =
            it == configs.end() ? std::nullopt : std::optional<Json>(it->second);
        // A failed analytic does not stop the others. Names that were already loaded are counted
        // too.
        if (load_trigger(name, cfg))
            ++loaded;
    }
    return loaded;
}

bool TriggerAdapter::create_pipeline(const std::vector<std::string> &analytic_names,
                                     const std::optional<TriggerConfigs> &analytic_configs)
{
    if (analytic_names.empty()) {
        logger()->error("No analytics specified for pipeline");
        return false;
    }
    _analytic_configs = analytic_configs.value_or(TriggerConfigs{});
    // Fails only when nothing could be loaded. With three analytics asked for and one failing, the
    // pipeline is made from the other two, and the failure shows only in the log.
    if (load_triggers(analytic_names, _analytic_configs) == 0)
        return false;

    // Goes by the number of names asked for, not the number loaded: two names of which one failed
    // still get a library pipeline, with a single member.
    if (analytic_names.size() == 1) {
        for (const auto &[id, trigger] : _triggers)
            if (id == analytic_names.front())
                _pipeline = trigger;
        return _pipeline != nullptr;
    }

    std::string error;
    const vtstream::Library *library = _import_module("trigger.triggerpipe", error);
    if (!library) {
        logger()->error("Failed to import TriggerPipeline: {}", error);
        return false;
    }
    std::vector<std::shared_ptr<vtstream::TriggerBase>> members;
    for (const auto &name : analytic_names) {
        for (const auto &[id, trigger] : _triggers) {
            // Members follow the order of the names asked for. The search in `members` keeps a
            // name given twice from putting the same trigger in twice.
            if (id == name && std::find(members.begin(), members.end(), trigger) == members.end())
                members.push_back(trigger);
        }
    }
    // The pipeline is given the same objects that _triggers holds, not copies. This is what lets
    // process_frame_sync match the credited trigger by its address.
    vtstream::TriggerHandle handle = library->create_pipeline(members);
    if (!handle.trigger) {
        logger()->error("Failed to import TriggerPipeline: {}", handle.error);
        return false;
    }
    _pipeline = std::move(handle.trigger);
    logger()->info("Created pipeline with {} triggers", members.size());
    return true;
}

void TriggerAdapter::initialize(const cv::Mat &first_frame, int threshold, const cv::Mat &mask,
                                std::optional<double> fps, bool use_debug_frames)
{
    if (!_pipeline)
        throw TriggerAdapterError("No pipeline created. Call create_pipeline() first.");
    _fps = fps && *fps > 0 ? *fps : 30.0;
    // The library gets the caller's own rate, or 0.0 when there is none, while the adapter's _fps
    // falls back to 30 for a missing, zero or negative rate.
    const double passed_fps = fps.value_or(0.0);
    const std::string fps_text = fps ? _real(*fps) : "None";
    // The library's frame rule runs the object detector on the grid of its sample_fps (one
    // frame per second of video by default), which init_analytics turns into a step of frames.
    // The asynchronous mode has always handed it every frame it was given.
    if (_sync_mode) {
        for (const auto &[name, trigger] : _triggers) {
            if (!_is_detector(name))
                continue;
            // Has to be set before the init_analytics calls below, which read it. A key that is
            // missing or not a number means one picture per second.
            const Json *sample = _sample_fps_key(name);
            trigger->sample_fps = sample && sample->is_number() ? sample->get<double>() : 1.0;
        }
    }

    // As soon as one analytic has settings, the triggers are initialised one by one so that each
    // can have its own threshold; without settings a single call on the pipeline does it.
    if (!_analytic_configs.empty() && !_triggers.empty()) {
        for (const auto &[name, trigger] : _triggers) {
            // With a common threshold of 500 and a "threshold" of 800 for motion alone, motion
            // gets 800 and the others 500.
            int per_threshold = threshold;
            const auto it = _analytic_configs.find(name);
            if (it != _analytic_configs.end())
                if (const Json *t = _key(it->second, "threshold"))
                    per_threshold = _integer(*t, "threshold");
            const vtstream::Status status = trigger->init_analytics(
                first_frame, per_threshold, mask, passed_fps, use_debug_frames);
            // The first failure ends the loop. Triggers before it stay initialised, but
            // _is_initialized is not set by this call.
            if (!status)
                throw TriggerAdapterError(status.error);
            logger()->info("Initialized trigger '{}' (threshold={}, fps={})", name, per_threshold,
                           fps_text);
        }
    } else {
        const vtstream::Status status =
            _pipeline->init_analytics(first_frame, threshold, mask, passed_fps, use_debug_frames);
        if (!status)
            throw TriggerAdapterError(status.error);
        logger()->info("Initialized trigger pipeline (threshold={}, fps={})", threshold, fps_text);
    }
    // Only now, because the check needs the threshold and area the triggers have settled on, and
    // those depend on the mask and size given to init_analytics.
    _warnings = _reach_warnings();
    for (const std::string &warning : _warnings)
        logger()->warn("{}", warning);
    _is_initialized = true;
}

std::vector<std::string> TriggerAdapter::_reach_warnings() const
{
    std::vector<std::string> out;
    for (const auto &[name, trigger] : _triggers) {
        const vtstream::MotionDetector *motion = trigger->as_motion();
        // Triggers that do not look for motion have no such threshold, and an area of zero would
        // make the division below meaningless.
        if (!motion || motion->area_pixels() <= 0)
            continue;
        // A threshold of 12000 on an area of 100000 pixels is 0.12 and gets a warning; 10000 is
        // exactly the limit of 0.10 and gets none.
        const double share = static_cast<double>(motion->min_threshold()) /
                             static_cast<double>(motion->area_pixels());
        if (share <= REACHABLE_SHARE)
            continue;
        out.push_back(fmt::format(
            "{}: the threshold of {} changed pixels is {:.1f}% of the area analysed ({} pixels at "
            "{}x{}); motion seldom changes more than {:.0f}% of an area from one picture to the "
            "next, so this area may never fire. Give the threshold as a share of the area "
            "(threshold_share) or lower it.",
            name, motion->min_threshold(), share * 100.0, motion->area_pixels(), motion->scale_x,
            motion->scale_y, REACHABLE_SHARE * 100.0));
    }
    return out;
}

void TriggerAdapter::start()
{
    if (!_pipeline)
        throw TriggerAdapterError("No pipeline created");
    // Synchronous work happens inside process_frame_sync on the caller's thread, so no worker is
    // started. Only a pipeline's first member is marked active; a lone trigger needs no mark.
    if (_sync_mode) {
        if (auto *pipe = _pipeline->as_pipeline(); pipe && !pipe->triggers.empty())
            pipe->triggers.front().active = true;
        logger()->info("Trigger adapter started (sync mode — no background threads)");
        return;
    }
    const vtstream::Status status = _pipeline->start();
    if (!status)
        throw TriggerAdapterError(status.error);
    logger()->info("Trigger pipeline started");
}

void TriggerAdapter::stop(bool wait_for_drain, double drain_timeout)
{
    if (_sync_mode) {
        logger()->info("Trigger adapter stopped (sync mode — nothing to drain)");
        return;
    }
    if (!_pipeline)
        return;
    if (wait_for_drain) {
        logger()->info("Waiting for trigger queue to drain before stopping...");
        // The answer is not looked at: after the timeout the pipeline is stopped with whatever is
        // still queued.
        wait_for_queue_drain(drain_timeout);
    }
    _pipeline->stop();
    logger()->info("Trigger pipeline stopped");
}

bool TriggerAdapter::wait_for_queue_drain(double timeout)
{
    if (!_pipeline)
        return true;
    // Every library trigger, a pipeline included, takes its frames from its own queue.
    const vtstream::FrameQueue &queue = _pipeline->frame_queue;
    // The steady clock does not jump when the system time is set, so the timeout stays true.
    const auto started = std::chrono::steady_clock::now();
    auto last_report = started;
    for (;;) {
        const size_t remaining = queue.size();
        // Tested before the time limit, so an empty queue is a success even with a timeout of 0.
        // Empty means that every frame has been taken off the queue; the last one may still be in
        // work.
        if (remaining == 0) {
            logger()->info("Frame queue drained successfully");
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - started).count();
        if (elapsed >= timeout) {
            logger()->warn("Frame queue did not drain within {}s timeout (~{} frames remaining)",
                           _real(timeout), remaining);
            return false;
        }
        // Progress is logged every few seconds at most, not on every poll.
        if (std::chrono::duration<double>(now - last_report).count() >= DRAIN_REPORT_S) {
            logger()->info("Queue drain in progress: ~{} frames remaining ({}s elapsed)", remaining,
                           _fixed(elapsed, 0));
            last_report = now;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(DRAIN_POLL_S));
    }
}

void TriggerAdapter::submit_frame(const cv::Mat &frame, const std::atomic<bool> *cancel_event,
                                  std::optional<std::int64_t> frame_num)
{
    if (!_pipeline)
        return;
    // A frame without a number goes in as -1; get_trigger_result takes a negative number as
    // unknown.
    const std::int64_t num = frame_num.value_or(-1);
    // Only a bounded queue can be full, and only a caller with a cancel flag needs a way out of
    // the wait. In all other cases the frame goes through the library's own submit.
    if (cancel_event && _pipeline->frame_queue.max_size() > 0) {
        // A cv::Mat copy shares its pixels, so the frame is cloned: the caller may reuse its
        // buffer while the record waits in the queue.
        vtstream::FrameRecord record{frame.clone(), num};
        while (!_pipeline->frame_queue.put(record, SUBMIT_WAIT_S)) {
            // Looked at only after a failed try, so a frame that fits at once is queued even when
            // the flag is already set.
            if (cancel_event->load())
                return; // cancelled while the queue was full: the frame is dropped
        }
        return;
    }
    const vtstream::Status status = _pipeline->submit(frame, num);
    if (!status)
        throw TriggerAdapterError(status.error);
}

TriggerResult TriggerAdapter::process_frame_sync(const cv::Mat &frame, std::int64_t frame_num)
{
    ImageFrameSource source(frame);
    return process_frame_sync(source, frame_num);
}

TriggerResult TriggerAdapter::process_frame_sync(FrameSource &source, std::int64_t frame_num)
{
    if (!_pipeline)
        return {};
    // Which triggers run on this frame, the detector's sampling grid, the warm-up after a change
    // of picture size and the credit are the library's frame rule; the adapter reports what the
    // rule did and turns its answer into ours.
    LibraryPicture picture(source);
    vtstream::Examination examination;
    const vtstream::Status status = _pipeline->examine(picture, frame_num, examination);
    // Comes before the status, because a failed conversion is likely to make the library report an
    // error too. The original exception says what went wrong; the library's text would hide it.
    picture.rethrow_failure();
    if (!status)
        throw TriggerAdapterError(status.error);
    // Before the question whether the picture fired, so that pictures without an event are logged
    // as well.
    _log_examination(frame_num, picture.picture_size());

    bool any_flag = false;
    for (const auto &t : _triggers)
        any_flag |= t.second->triggered.is_set();
    // A trigger can be set although the picture as a whole did not fire, such as motion that
    // opened the gate for a detector that then found no target. The line therefore shows both.
    if (any_flag) {
        Json states = Json::object();
        for (const auto &[name, trigger] : _triggers)
            states[name] = trigger->triggered.is_set();
        logger()->debug("DIAG pipeline frame={}: trigger_states={}, pipeline_triggered={}",
                        frame_num, _repr(states), _bool(examination.fired));
    }
    if (!examination.fired)
        return {};

    TriggerResult result;
    result.triggered = true;
    result.frame_num = frame_num;
    result.frame = source.answer_frame();
    const auto credited = std::find_if(_triggers.begin(), _triggers.end(), [&](const auto &t) {
        return t.second.get() == examination.credited;
    });
    // The picture still counts as fired when the credit goes to none of our triggers; type,
    // confidence and metadata then keep their defaults.
    if (credited == _triggers.end())
        return result;
    const auto &[name, trigger] = *credited;
    result.trigger_type = name;
    // Motion has no score of its own, so the changed pixels stand for it: 250 give 0.25, and 1000
    // or more give 1.0. Other triggers report their own confidence when they have one.
    if (auto *motion = trigger->as_motion())
        result.confidence = std::min(static_cast<double>(motion->current_nb) / 1000.0, 1.0);
    else if (trigger->current_conf)
        result.confidence = *trigger->current_conf;
    // Read straight after the examination, while the trigger still holds this picture's detections
    // or change image.
    result.metadata = _extract_trigger_metadata(name, trigger.get());
    std::vector<std::string> keys;
    for (auto it = result.metadata.begin(); it != result.metadata.end(); ++it)
        keys.push_back(it.key());
    logger()->info("DIAG event: frame={}, type={}, confidence={}, metadata_keys={}", frame_num,
                   name, _fixed(result.confidence, 3), _list(keys));
    return result;
}

std::optional<DetectorLook> TriggerAdapter::detector_look(std::int64_t frame_num) const
{
    vtstream::TriggerBase *trigger = _find_trigger(DETECTOR_ID);
    vtstream::RFDETRDetector *det = trigger ? trigger->as_detector() : nullptr;
    if (!det)
        return std::nullopt;
    DetectorLook look;
    const vtstream::ExamineRecord &step = det->last_examined();
    // The record is of another picture, so the detector did not look at this one: the answer is a
    // look with nothing set, unlike the nullopt above, which means there is no detector.
    if (step.frame_num != frame_num)
        return look;
    // A gated picture was on the sampling grid, but the motion gate kept the detector from
    // running, so on_grid is true and `ran` false.
    look.on_grid = step.how == vtstream::Examined::gated ||
                   step.how == vtstream::Examined::warming_up ||
                   step.how == vtstream::Examined::decided;
    look.ran =
        step.how == vtstream::Examined::warming_up || step.how == vtstream::Examined::decided;
    // Without a run on this picture the detector's list cannot describe it, so it is not copied.
    if (!look.ran)
        return look;
    // At least 1, so that a scale not yet set cannot cause a division by zero.
    const float sx = static_cast<float>(std::max(1, det->scale_x));
    const float sy = static_cast<float>(std::max(1, det->scale_y));
    for (const auto &d : det->detections) {
        Sighting s;
        const auto name = det->class_names().find(d.class_id);
        s.class_name =
            name != det->class_names().end() ? name->second : "id:" + std::to_string(d.class_id);
        s.confidence = d.confidence;
        // From pixels of the detector's scaled picture to shares of it: at a width of 320, an x of
        // 160 becomes 0.5, -4 is cut to 0 and 330 to 1. Colours and appearance stay empty here,
        // which Sighting reads as not measured.
        s.box = {std::clamp(d.xyxy[0] / sx, 0.0f, 1.0f), std::clamp(d.xyxy[1] / sy, 0.0f, 1.0f),
                 std::clamp(d.xyxy[2] / sx, 0.0f, 1.0f), std::clamp(d.xyxy[3] / sy, 0.0f, 1.0f)};
        look.objects.push_back(std::move(s));
    }
    return look;
}

// The pointer refers into _analytic_configs and goes stale when create_pipeline replaces them.
const Json *TriggerAdapter::_sample_fps_key(const std::string &analytic_id) const
{
    const auto cfg = _analytic_configs.find(analytic_id);
    return cfg == _analytic_configs.end() ? nullptr : _key(cfg->second, "sample_fps");
}

void TriggerAdapter::_log_examination(std::int64_t frame_num, cv::Size picture_size) const
{
    // A trigger keeps the record of the last picture it dealt with, so the number has to match as
    // well; otherwise an old step would be logged for this frame.
    const auto examined_now = [frame_num](const vtstream::TriggerBase &t) {
        const vtstream::ExamineRecord &step = t.last_examined();
        return step.how != vtstream::Examined::not_yet && step.frame_num == frame_num;
    };
    bool motion_fired = false;
    // Worked out before the loops, since the detector's lines report it. The flag alone would not
    // do: a trigger that was not examined now may still be set from an earlier picture.
    for (const auto &[name, trigger] : _triggers)
        motion_fired |=
            !_is_detector(name) && examined_now(*trigger) && trigger->triggered.is_set();

    // In the rule's own order: motion triggers, then detectors.
    for (const bool detectors : {false, true}) {
        for (const auto &[name, trigger] : _triggers) {
            if (_is_detector(name) != detectors || !examined_now(*trigger))
                continue;
            vtstream::TriggerBase &t = *trigger;
            const vtstream::ExamineRecord &step = t.last_examined();
            if (detectors) {
                const Json *sample = _sample_fps_key(name);
                const std::string sample_text = sample ? _repr(*sample) : "1";
                // The detector did not run, so nothing below applies. One note per 500 frame
                // numbers keeps a quiet video from filling the log.
                if (step.how == vtstream::Examined::gated) {
                    if (frame_num % 500 == 0)
                        logger()->debug("DIAG gate: frame={}, {} skipped (no motion trigger fired)",
                                        frame_num, name);
                    continue;
                }
                // Off the grid is the normal case for most frames at a low sampling rate, so it is
                // noted just as rarely, and only when motion would have given the detector
                // something to look at.
                if (step.how == vtstream::Examined::off_grid) {
                    if (frame_num % 500 == 0 && motion_fired)
                        logger()->debug("DIAG gate: frame={}, {} skipped (sample_fps={}, skip={})",
                                        frame_num, name, sample_text, t.sample_step());
                    continue;
                }
                logger()->info("DIAG gate: frame={}, {} PROCESSING (sample_fps={}, skip={}, "
                               "motion_triggered={})",
                               frame_num, name, sample_text, t.sample_step(), _bool(motion_fired));
            }

            if (step.resized_from)
                logger()->warn("{}: resolution change detected {} -> {}, resetting background "
                               "model and suppressing {} warmup frames",
                               t.class_name(), _shape(*step.resized_from), _shape(picture_size),
                               vtstream::RESOLUTION_WARMUP_FRAMES);

            if (auto *det = t.as_detector()) {
                const auto &dets = det->detections;
                if (!dets.empty()) {
                    std::vector<std::string> summary;
                    std::vector<std::string> targets;
                    // The first five detections are spelled out and `targets` is picked from those
                    // five, while the count in the message covers them all.
                    for (size_t i = 0; i < dets.size() && i < 5; ++i) {
                        const auto n = det->class_names().find(dets[i].class_id);
                        const std::string cname = n != det->class_names().end()
                                                      ? n->second
                                                      : "id:" + std::to_string(dets[i].class_id);
                        summary.push_back(cname + ":" + _fixed(dets[i].confidence, 2));
                        if (std::find(det->detect_class_ids().begin(),
                                      det->detect_class_ids().end(),
                                      dets[i].class_id) != det->detect_class_ids().end())
                            targets.push_back(summary.back());
                    }
                    logger()->info("DIAG rfdetr: frame={}, detections={}, targets={}, all={}",
                                   frame_num, dets.size(), _list(targets), _list(summary));
                } else if (frame_num % 100 == 0) {
                    logger()->debug("DIAG rfdetr: frame={}, no detections", frame_num);
                }
                // A picture of the warm-up has detections but no decision yet, so its trigger flag
                // is not logged as one.
                if (step.how == vtstream::Examined::decided)
                    logger()->info("DIAG rfdetr trigger: frame={}, trigger()={}, threshold={}",
                                   frame_num, _bool(t.triggered.is_set()), det->threshold());
            }
        }
    }
}

std::optional<TriggerAdapter::MotionChange>
TriggerAdapter::motion_change(const std::string &analytic_id, std::int64_t frame_num) const
{
    vtstream::TriggerBase *trigger = _find_trigger(analytic_id);
    vtstream::MotionDetector *motion = trigger ? trigger->as_motion() : nullptr;
    if (!motion)
        return std::nullopt;
    const vtstream::ExamineRecord &step = motion->last_examined();
    // Pictures of the warm-up after a size change are given too; the flag in the result tells them
    // from those the trigger decided on.
    if (step.frame_num != frame_num ||
        (step.how != vtstream::Examined::decided && step.how != vtstream::Examined::warming_up))
        return std::nullopt;
    const cv::Mat &whole = motion->whole_change_image();
    // Callers lay this image over the picture at the processing size, so an image of another size
    // is refused and not handed out to be misplaced.
    if (whole.empty() || whole.cols != motion->scale_x || whole.rows != motion->scale_y)
        return std::nullopt;
    // The pointer refers to the trigger's own image, so it must be used or copied before the next
    // picture is examined.
    return MotionChange{&whole, step.how == vtstream::Examined::decided};
}

std::optional<cv::Size> TriggerAdapter::processing_size(const std::string &analytic_id) const
{
    vtstream::TriggerBase *trigger = _find_trigger(analytic_id);
    // Only motion triggers have an answer; for a detector or an unknown id it is nullopt.
    if (!trigger || !trigger->as_motion())
        return std::nullopt;
    return cv::Size(trigger->scale_x, trigger->scale_y);
}

bool TriggerAdapter::is_triggered() const
{
    return _pipeline && _pipeline->triggered.is_set();
}

TriggerResult TriggerAdapter::get_trigger_result()
{
    TriggerResult result;
    if (!_pipeline)
        return result;
    // Read without the triggers' locks. A worker may clear a trigger before the loop below reaches
    // it, so a result can say triggered and name no analytic.
    result.triggered = _pipeline->triggered.is_set();
    if (!result.triggered)
        return result;
    for (const auto &[name, trigger] : _triggers) {
        // The worker holds this lock while it works on the trigger, so what is read below
        // belongs to one frame.
        std::lock_guard lock(trigger->result_mutex());
        if (!trigger->triggered.is_set())
            continue;
        result.trigger_type = name;
        // A negative number means the frame was submitted without one; the result then keeps its
        // default.
        if (trigger->triggered_frame_num() >= 0)
            result.frame_num = trigger->triggered_frame_num();
        // Cloned while the lock is held, because the worker may write over the trigger's frame as
        // soon as it is released.
        if (!trigger->triggered_frame().empty())
            result.frame = trigger->triggered_frame().clone();
        if (auto *motion = trigger->as_motion())
            result.confidence = std::min(static_cast<double>(motion->current_nb) / 1000.0, 1.0);
        else if (trigger->current_conf)
            result.confidence = *trigger->current_conf;
        result.metadata = _extract_trigger_metadata(name, trigger.get());
        // The first set trigger in the order of loading gives the result; others set at the same
        // time are not reported.
        break;
    }
    return result;
}

Json TriggerAdapter::_extract_trigger_metadata(const std::string &analytic_id,
                                               vtstream::TriggerBase *trigger) const
{
    if (!trigger)
        return Json::object();
    // Metadata is an extra: when it cannot be built, the event is still reported with an empty
    // object.
    try {
        const Json scale = Json::array({trigger->scale_x, trigger->scale_y});
        if (analytic_id == DETECTOR_ID) {
            auto *det = trigger->as_detector();
            if (!det || det->detections.empty())
                return Json::object();
            Json items = Json::array();
            for (const auto &d : det->detections) {
                const auto n = det->class_names().find(d.class_id);
                Json item = Json::object();
                Json box = Json::array();
                // Rounded to two decimals, so 12.3456 is stored as 12.35. Boxes stay in pixels of
                // the scaled picture, and "scale" has to be used to bring them to the full one.
                for (float v : d.xyxy)
                    box.push_back(std::round(static_cast<double>(v) * 100.0) / 100.0);
                item["xyxy"] = std::move(box);
                item["class_id"] = d.class_id;
                item["class_name"] =
                    n != det->class_names().end() ? n->second : "id:" + std::to_string(d.class_id);
                item["confidence"] = static_cast<double>(d.confidence);
                // Compared by address below to find the id under which the confirming trigger is
                // loaded.
                if (d.confirmed_by) {
                    // The moving pixels that made this object an event, and whose they were.
                    for (const auto &[id, t] : _triggers)
                        if (t.get() == d.confirmed_by)
                            item["confirmed_by"] = id;
                    Json moved = Json::array();
                    for (float v : d.motion_xyxy)
                        moved.push_back(std::round(static_cast<double>(v) * 100.0) / 100.0);
                    item["motion_xyxy"] = std::move(moved);
                }
                items.push_back(std::move(item));
            }
            // The motion that opened the gate on this picture, with why each trigger fired.
            Json gate = Json::array();
            for (const auto &[id, t] : _triggers) {
                const vtstream::MotionDetector *m = t->as_motion();
                // The frame numbers have to agree: a motion trigger set on an earlier picture did
                // not open the gate on this one.
                if (!m || !t->triggered.is_set() ||
                    t->last_examined().frame_num != det->last_examined().frame_num)
                    continue;
                Json reason = {{"analytic", id},
                               {"scale", Json::array({m->scale_x, m->scale_y})},
                               {"pixel_count", m->current_nb},
                               {"threshold", m->min_threshold()}};
                // The two sets of keys do not overlap, so nothing written above is replaced.
                reason.update(_motion_reason(*m));
                gate.push_back(std::move(reason));
            }
            Json out = Json::object();
            out["type"] = "detections";
            out["scale"] = scale;
            out["items"] = std::move(items);
            if (!gate.empty())
                out["gate"] = std::move(gate);
            return out;
        }

        auto *motion = trigger->as_motion();
        // Each kind of motion trigger keeps its change image in a different field, so the id and
        // the actual type together choose it. It stays null for anything else, which gives empty
        // metadata.
        const cv::Mat *change = nullptr;
        if (analytic_id == "motion" && motion)
            change = &motion->res;
        else if (analytic_id == "adaptive" && trigger->as_adaptive())
            change = &trigger->as_adaptive()->gray_frame;
        else if (analytic_id == "adaptivemog" && trigger->as_adaptive_mog())
            change = &trigger->as_adaptive_mog()->gray_frame;
        if (!change || change->empty())
            return Json::object();

        std::vector<std::vector<cv::Point>> contours;
        // Some OpenCV versions write into the image they search, so a clone is used and the
        // trigger's own stays whole. Only outer outlines are taken: a hole inside a changed patch
        // is not a region.
        cv::findContours(change->clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        Json regions = Json::array();
        for (const auto &contour : contours) {
            // The outline runs through the centres of the border pixels, so its area is less than
            // the pixel count: a block of 6 by 5 pixels measures 5 times 4, or 20, and is dropped;
            // 6 by 6 measures 25 and is kept.
            const double area = cv::contourArea(contour);
            if (area <= MIN_REGION_AREA)
                continue;
            const cv::Rect r = cv::boundingRect(contour);
            regions.push_back(Json{{"x", r.x},
                                   {"y", r.y},
                                   {"w", r.width},
                                   {"h", r.height},
                                   {"area", static_cast<std::int64_t>(area)}});
        }
        Json out = Json::object();
        out["type"] = "motion_regions";
        out["scale"] = scale;
        out["pixel_count"] = motion ? motion->current_nb : 0;
        out["threshold"] = motion ? motion->min_threshold() : 0;
        out["regions"] = std::move(regions);
        if (motion)
            out.update(_motion_reason(*motion));
        return out;
    } catch (const std::exception &e) {
        logger()->debug("Failed to extract metadata from {}: {}", analytic_id, e.what());
        return Json::object();
    }
}

// Clears what the library keeps per class and not per trigger, so that it is shared by every
// trigger in the process. Calling it while another adapter is working would empty that adapter's
// shared queue too.
void TriggerAdapter::_reset_trigger_class_state()
{
    const auto drain = [](vtstream::FrameQueue *queue) {
        if (!queue)
            return;
        while (!queue->empty()) {
            // Another thread may take the last frame between the two calls; an empty answer then
            // ends the loop.
            if (!queue->get_nowait())
                break;
        }
    };
    try {
        std::string error;
        // A library that cannot be loaded is passed over silently here, since load_trigger reports
        // the same reason for each analytic.
        if (const vtstream::Library *library = _import_module("trigger.trigger", error)) {
            const vtstream::ClassState state = library->class_state("TriggerBase");
            drain(state.frame_queue);
            if (state.triggered)
                state.triggered->clear();
            // Only the base class's running flag is cleared; for MotionDetector just the queue and
            // the triggered flag are.
            if (state.is_running)
                state.is_running->clear();
            logger()->debug("Reset TriggerBase class state");
        }
        if (const vtstream::Library *library = _import_module("trigger.motion", error)) {
            const vtstream::ClassState state = library->class_state("MotionDetector");
            drain(state.frame_queue);
            if (state.triggered)
                state.triggered->clear();
            logger()->debug("Reset MotionDetector class state");
        }
    } catch (const std::exception &e) {
        // Not fatal: loading goes on after the warning.
        logger()->warn("Failed to reset trigger class state: {}", e.what());
    }
}

// ---- MockTriggerAdapter ------------------------------------------------------------------------

MockTriggerAdapter::MockTriggerAdapter()
    : TriggerAdapter(true)
{
}

bool MockTriggerAdapter::load_trigger(const std::string &analytic_name, const std::optional<Json> &)
{
    // The null trigger records the name alone. Lookups by id then find no trigger, so
    // detector_look, motion_change and processing_size answer nullopt.
    if (!_is_loaded(analytic_name))
        _triggers.emplace_back(analytic_name, nullptr);
    logger()->info("[MOCK] Loaded trigger: {}", analytic_name);
    return true;
}

bool MockTriggerAdapter::create_pipeline(const std::vector<std::string> &analytic_names,
                                         const std::optional<TriggerConfigs> &)
{
    // _pipeline stays null, and the call succeeds even for an empty list or unknown names, unlike
    // the real adapter.
    load_triggers(analytic_names);
    return true;
}

void MockTriggerAdapter::initialize(const cv::Mat &, int threshold, const cv::Mat &,
                                    std::optional<double> fps, bool)
{
    _fps = fps && *fps > 0 ? *fps : 30.0;
    _is_initialized = true;
    logger()->info("[MOCK] Initialized (threshold={}, fps={})", threshold,
                   fps ? _real(*fps) : "None");
}

void MockTriggerAdapter::start()
{
    logger()->info("[MOCK] Pipeline started");
}

void MockTriggerAdapter::stop(bool, double)
{
    logger()->info("[MOCK] Pipeline stopped");
}

void MockTriggerAdapter::submit_frame(const cv::Mat &, const std::atomic<bool> *,
                                      std::optional<std::int64_t>)
{
    ++_frame_count;
    // Goes by the count of frames submitted, not by their numbers: the 100th sets the flag, the
    // 101st clears it, the 200th sets it again.
    if (_frame_count % 100 == 0)
        triggered_.set();
    else
        triggered_.clear();
}

void MockTriggerAdapter::submit(const cv::Mat &frame, std::optional<std::int64_t> frame_num)
{
    submit_frame(frame, nullptr, frame_num);
}

TriggerResult MockTriggerAdapter::process_frame_sync(const cv::Mat &frame, std::int64_t frame_num)
{
    ImageFrameSource source(frame);
    return process_frame_sync(source, frame_num);
}

TriggerResult MockTriggerAdapter::process_frame_sync(FrameSource &, std::int64_t frame_num)
{
    // Said once per adapter and not for every picture.
    if (!warned_) {
        logger()->warn("[MOCK] No detector library: frames are not analysed");
        warned_ = true;
    }
    // Never fires, whatever the picture: the periodic trigger of submit_frame has no part in
    // synchronous mode.
    TriggerResult result;
    result.frame_num = frame_num;
    return result;
}

bool MockTriggerAdapter::is_triggered() const
{
    return triggered_.is_set();
}

TriggerResult MockTriggerAdapter::get_trigger_result()
{
    TriggerResult result;
    result.triggered = triggered_.is_set();
    if (result.triggered && !_triggers.empty()) {
        result.trigger_type = _triggers.front().first;
        // The running count stands in for the frame number; the number passed to submit_frame is
        // not kept.
        result.frame_num = _frame_count;
    }
    return result;
}

// ---- Factory
// -------------------------------------------------------------------------------------

std::unique_ptr<TriggerAdapter> create_trigger_adapter(bool use_mock)
{
    if (use_mock)
        return std::make_unique<MockTriggerAdapter>();
    std::string error;
    // Trying the motion module loads the library for the whole process, so the adapter made next
    // finds it ready.
    const vtstream::Library *library = _import_module("trigger.motion", error);
    if (library && library->has_class("trigger.motion", "MotionDetector"))
        return std::make_unique<TriggerAdapter>(true);
    // The caller gets a working object in any case, never null; only this warning and the mock's
    // own tell that nothing is analysed.
    logger()->warn("vtstream not available, using mock adapter");
    return std::make_unique<MockTriggerAdapter>();
}

} // namespace casemire
