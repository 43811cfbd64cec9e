// The app watcher: a thread that, every kWatchPeriod, stops the core when the
// app that started it is gone, clears a core that ended by itself, ends a
// front session left without a core, and keeps a DNS takeover applied. It
// also hands the control socket to a new console user: the helper's only
// periodic wake-up.
#pragma once

#include <chrono>

#include "helper/state.hpp"

namespace brox {

inline constexpr std::chrono::seconds kWatchPeriod{10};

// One pass; the caller holds the state lock.
void app_watcher_pass(HelperState& state);

// Starts the watcher thread for the life of the process: sleep
// kWatchPeriod, the socket's owner, take the state lock, one pass, release,
// again. Ends the
// process when the thread cannot be started.
void start_app_watcher(SharedState& shared);

}  // namespace brox
