// The app watcher: every kWatchPeriod it stops the core when the app that
// started it is gone, clears a core that ended by itself, ends a front
// session left without a core, and keeps a DNS takeover applied. It also
// hands the control socket to a new console user: the helper's only
// periodic wake-up. The accept loop runs it as its periodic work: a look on
// the loop's own thread, and a pass on a thread of its own only when there
// is something to do.
#pragma once

#include <chrono>

#include "helper/state.hpp"

namespace brox {

inline constexpr std::chrono::seconds kWatchPeriod{10};

// One pass; the caller holds the state lock.
void app_watcher_pass(HelperState& state);

// On the accept loop's thread: hands the socket to the console user and,
// when the state lock is free, looks whether a pass would do anything.
// True when a pass must run (app_watcher_full): the lock was busy, or the
// pass has a core to stop or clear, settings to put back or a DNS takeover
// to keep. Waits for nothing.
bool app_watcher_look(SharedState& shared);

// One pass under the state lock; may wait for the lock, tools and the core.
void app_watcher_full(SharedState& shared);

}  // namespace brox
