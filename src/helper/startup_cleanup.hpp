// What the helper does once at start-up, before its control socket exists,
// about what an earlier run may have left behind: orphan cores, a DNS
// takeover, an IPv6 block, a dead TUN lock, half-written temporary files.
#pragma once

namespace brox {

// Kills every process running the helper's core executable, puts DNS and
// IPv6 back from their journals, removes a TUN lock whose processes are
// gone and the temporary files of durable writes whose writer is gone;
// touches nothing while the TUN lock names another live helper with a
// live front. False (after the diagnostic line) when an orphan core
// survives SIGTERM and SIGKILL: the helper must not start.
bool run_startup_cleanup();

}  // namespace brox
