#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vtstream/adaptive.h"
#include "vtstream/adaptivemog.h"
#include "vtstream/export.h"
#include "vtstream/motion.h"
#include "vtstream/picture.h"
#include "vtstream/rfdetr.h"
#include "vtstream/sync.h"
#include "vtstream/trigger.h"
#include "vtstream/triggerpipe.h"

// The run-time entry to the library for programs that load it with dlopen instead of linking it:
// one C function hands back the Library object, whose calls never throw. Objects it creates
// belong to the caller (shared pointers whose deleters live in the library, so the library
// must stay loaded while any of them exists).
namespace vtstream {

// Raised whenever a type the two sides share changes layout or meaning (2: the frame rule,
// TriggerBase::examine, joined the trigger interface; 3: motion triggers report the lighting
// change they discounted and take the threshold as a share of the area; behind a motion gate a
// detection records the motion that confirmed it; 4: motion triggers keep their change over the
// whole picture beside the change inside the area).
inline constexpr int ABI_VERSION = 4;
inline constexpr const char *ENTRY_POINT = "vtstream_library";
inline constexpr const char *LIBRARY_FILE = "libvtstream.so";

// Constructor arguments; only the object detector takes any.
struct TriggerOptions
{
    DetectorOptions detector;
};

// A created object, or the reason there is none.
struct TriggerHandle
{
    std::shared_ptr<TriggerBase> trigger;
    std::string error;
};

// Class-level state of one class; null where the class has none.
struct ClassState
{
    FrameQueue *frame_queue = nullptr;
    Flag *triggered = nullptr;
    Flag *is_running = nullptr;
};

class Library
{
public:
    virtual int abi_version() const noexcept = 0;
    // True when the module ("trigger.motion", ...) exists.
    virtual bool has_module(const std::string &module) const noexcept = 0;
    // True when the module defines the class.
    virtual bool has_class(const std::string &module,
                           const std::string &class_name) const noexcept = 0;
    // Builds an instance of a trigger class; the error names what is wrong when it cannot.
    virtual TriggerHandle create_trigger(const std::string &module, const std::string &class_name,
                                         const TriggerOptions &options) const noexcept = 0;
    // Builds a TriggerPipeline over the given members, in order.
    virtual TriggerHandle
    create_pipeline(const std::vector<std::shared_ptr<TriggerBase>> &members) const noexcept = 0;
    // Class-level state of "TriggerBase" or "MotionDetector" (all null for other names).
    virtual ClassState class_state(const std::string &class_name) const noexcept = 0;

protected:
    ~Library() = default;
};

} // namespace vtstream

// The library object when the caller was built for the same ABI_VERSION, else null.
extern "C" VTSTREAM_API const vtstream::Library *vtstream_library(int abi_version) noexcept;
