/*
 * Fills the four service hooks that create the behaviour tracker, link it, hand it the
 * driver-command sender and start its event sessions. The hooks share one holder that the tracker
 * hook fills, so that hook must run before the other three. The tracker and the sessions are held
 * by the parts' keep list.
 */
#include "vlsvc/service/tracker_hooks.h"

#include "vlsvc/protection/wiring.h"

namespace vl::svc {
namespace {

// Event sessions kept for as long as the service body runs.
struct RunningSessions {
  response::events::EventSessions sessions;
  // Runs when the last reference goes, for instance when keep is cleared, so the sessions need no
  // separate stop.
  ~RunningSessions() { sessions.stop(); }
};

}  // namespace

void add_tracker_hooks(ServiceHooks& hooks, response::tracker::ResponseEnv env, response::events::WatcherDeps watchers) {
  // Shared by the steps that build and link the tracker.
  auto tracker = std::make_shared<std::shared_ptr<response::tracker::SuspectTracker>>();
  hooks.tracker = [tracker, env = std::move(env)](ServiceParts& p) {
    *tracker = start_protection_tracker(p.options->verbose, env);
    p.verdict_sink = *tracker;
    p.arm_target = tracker_arm_target(*tracker, p.armed);
    p.keep.push_back(*tracker);
  };
  hooks.tracker_links = [tracker](ServiceParts& p) { link_tracker(**tracker, *p.options, p.period_incidents); };
  hooks.take_driver_commands = [tracker](ServiceParts& p) { (*tracker)->set_driver_commands(p.driver_commands); };
  hooks.event_sessions = [tracker, watchers = std::move(watchers)](ServiceParts& p) {
    auto running = std::make_shared<RunningSessions>();
    running->sessions = response::events::start_event_sessions(response::events::service_watch_settings(), *tracker, watchers);
    p.keep.push_back(running);
  };
}

}  // namespace vl::svc
