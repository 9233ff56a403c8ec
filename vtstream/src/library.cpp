/*
 * Looks up trigger classes by module and class name, builds them, and reports failures as text in
 * the returned handle. The name queries and create_trigger read one shared table, so a name can be
 * built only if the queries know it, though a known name may still refuse to be built. Callers
 * reach all this through one stateless object handed out by the C entry point at the end.
 */
#include "vtstream/library.h"

#include <exception>
#include <functional>
#include <map>

#include "vtstream/adaptive.h"
#include "vtstream/adaptivemog.h"
#include "vtstream/motion.h"
#include "vtstream/rfdetr.h"
#include "vtstream/triggerpipe.h"

namespace vtstream {

namespace {

using Maker = std::function<std::shared_ptr<TriggerBase>(const TriggerOptions &)>;

// Module -> class -> how to build it (null for classes that cannot be built on their own).
const std::map<std::string, std::map<std::string, Maker>> &modules()
{
    // Built on the first call, which C++ makes thread-safe, and only read afterwards, so lookups
    // need no lock.
    static const std::map<std::string, std::map<std::string, Maker>> table = {
        {"trigger.trigger", {{"TriggerBase", nullptr}}},
        {"trigger.motion",
         {{"MotionDetector",
           [](const TriggerOptions &) { return std::make_shared<MotionDetector>(); }}}},
        {"trigger.adaptive",
         {{"MotionDetectorAdaptive",
           [](const TriggerOptions &) { return std::make_shared<MotionDetectorAdaptive>(); }}}},
        {"trigger.adaptivemog",
         {{"MotionDetectorAdaptiveMog",
           [](const TriggerOptions &) { return std::make_shared<MotionDetectorAdaptiveMog>(); }}}},
        {"trigger.rfdetr",
         {{"RFDETRDetector",
           [](const TriggerOptions &o) { return std::make_shared<RFDETRDetector>(o.detector); }}}},
        {"trigger.triggerpipe", {{"TriggerPipeline", nullptr}}},
    };
    return table;
}

class LibraryImpl final : public Library
{
public:
    int abi_version() const noexcept override { return ABI_VERSION; }

    bool has_module(const std::string &module) const noexcept override
    {
        return modules().count(module) != 0;
    }

    bool has_class(const std::string &module, const std::string &class_name) const noexcept override
    {
        const auto m = modules().find(module);
        return m != modules().end() && m->second.count(class_name) != 0;
    }

    TriggerHandle create_trigger(const std::string &module, const std::string &class_name,
                                 const TriggerOptions &options) const noexcept override
    {
        // Building may throw, and an exception leaving a noexcept method would end the process, so
        // it becomes the handle's message.
        try {
            const auto m = modules().find(module);
            if (m == modules().end())
                return {nullptr, "No module named '" + module + "'"};
            const auto c = m->second.find(class_name);
            if (c == m->second.end())
                return {nullptr, "module '" + module + "' has no attribute '" + class_name + "'"};
            // Calling an empty std::function throws. TriggerBase in trigger.trigger passes both
            // lookups, and has_class answers true for it, yet it stops here.
            if (!c->second)
                return {nullptr, class_name + " cannot be built on its own"};
            return {c->second(options), {}};
        } catch (const std::exception &e) {
            return {nullptr, e.what()};
        } catch (...) {
            return {nullptr, "unknown failure building " + class_name};
        }
    }

    TriggerHandle create_pipeline(
        const std::vector<std::shared_ptr<TriggerBase>> &members) const noexcept override
    {
        try {
            // The list is copied but its shared pointers are not cloned triggers: the pipeline and
            // the caller hold the same members.
            return {std::make_shared<TriggerPipeline>(members), {}};
        } catch (const std::exception &e) {
            return {nullptr, e.what()};
        }
    }

    ClassState class_state(const std::string &class_name) const noexcept override
    {
        if (class_name == "TriggerBase")
            return {&TriggerBase::class_frame_queue(), &TriggerBase::class_triggered(),
                    &TriggerBase::is_running()};
        // These point at function-local statics, so they stay valid without any detector alive;
        // there is no running flag to give.
        if (class_name == "MotionDetector")
            return {&MotionDetector::class_frame_queue(), &MotionDetector::class_triggered(),
                    nullptr};
        // Other names, the adaptive detectors included, get a value-initialised state, not an
        // error.
        return {};
    }
};

} // namespace

} // namespace vtstream

extern "C" const vtstream::Library *vtstream_library(int abi_version) noexcept
{
    // The library owns this object, so callers must not delete it. A version mismatch yields null
    // before any virtual call can be made through a differing interface.
    static const vtstream::LibraryImpl library;
    return abi_version == vtstream::ABI_VERSION ? &library : nullptr;
}
