#pragma once
// The service body's behaviour-tracker steps: the tracker with the detection response (its
// verdict queue and arm switch), its links, the driver-command sender, and the process and file
// sessions that feed it.
#include "response/events/watchers.h"
#include "response/tracker/detection_response.h"
#include "vlsvc/service/protection.h"

namespace vl::svc {

void add_tracker_hooks(ServiceHooks& hooks, response::tracker::ResponseEnv env = {}, response::events::WatcherDeps watchers = {});

}  // namespace vl::svc
