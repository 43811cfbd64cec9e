#include "helper/startup_cleanup.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "front/tun_lock.hpp"
#include "macos/processes.hpp"
#include "paths/paths.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"
#include "sys/io.hpp"

namespace brox {
namespace {

constexpr int kPollAttempts = 20;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Another helper process runs a live front: its lock must be left alone.
// A lock naming this very process is not trusted (the pid was reused).
bool another_helper_owns_a_live_front() {
  auto pids = read_tun_lock();
  return pids && pids->first != ::getpid() && process_alive(pids->first) &&
         process_alive(pids->second);
}

// Up to kPollAttempts looks for a core, kPollInterval apart (also after the
// last). True as soon as none is found.
bool cores_gone(const std::string& pattern) {
  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
    if (!pgrep_finds(pattern)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

}  // namespace

bool run_startup_cleanup() {
  if (another_helper_owns_a_live_front()) return true;

  const std::string pattern = core_binary_path();
  pkill_matching(pattern);
  if (!cores_gone(pattern)) {
    // The front of the lock may be one that ignores SIGTERM.
    if (auto pids = read_tun_lock(); pids && process_alive(pids->second)) {
      (void)::kill(pids->second, SIGKILL);
    }
    if (!cores_gone(pattern)) {
      helper_log("orphan core still alive, refuse to start");
      return false;
    }
  }

  ignore_failure(restore_ipv6());
  ignore_failure(restore_dns());
  // Left in place when unparsable or when a recorded process lives.
  remove_stale_tun_lock();
  return true;
}

}  // namespace brox
