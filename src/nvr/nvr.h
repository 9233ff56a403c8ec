#pragma once

#include "vtcore/adapters/base.h"
#include "vtcore/adapters/nx_nvr.h"
#include "vtcore/adapters/registry.h"

// The application's recorder module: the records and adapters of the device library under the
// application's names, and the background export worker (export_worker.h).
namespace casemire::nvr {

using vtcore::adapters::ComputerTime;
using vtcore::adapters::create_nvr;
using vtcore::adapters::DeviceRange;
using vtcore::adapters::DeviceTime;
using vtcore::adapters::ExportRequest;
using vtcore::adapters::LocalDateTime;
using vtcore::adapters::NVRBase;
using vtcore::adapters::NVRCamera;
using vtcore::adapters::NVRConnection;
using vtcore::adapters::NVRType;
using vtcore::adapters::NxWitnessNVR;
using vtcore::adapters::RecorderClock;
using vtcore::adapters::StreamEnd;

// Routes the device library's log lines into the application's named loggers. Idempotent and
// thread-safe; the export worker calls it, so callers rarely need to.
void install_device_logging();

} // namespace casemire::nvr
