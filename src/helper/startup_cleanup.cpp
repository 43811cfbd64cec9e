#include "helper/startup_cleanup.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "front/front_session.hpp"
#include "front/tun_lock.hpp"
#include "macos/networksetup.hpp"
#include "paths/paths.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/process.hpp"
#include "sys/process_table.hpp"
#include "sys/tool.hpp"

namespace brox {
namespace {

constexpr int kPollAttempts = 20;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// Another helper process runs a live front: its lock must be left alone.
// A lock naming this very process is not trusted (the pid was reused), nor
// one whose pids now name processes that are not a helper and a core.
bool another_helper_owns(const std::pair<std::int32_t, std::int32_t>& pids, const TunLockSetup& lock) {
  return pids.first != ::getpid() && lock_helper_alive(pids.first, lock) && lock_front_alive(pids.second, lock);
}

bool another_helper_owns_a_live_front(const TunLockSetup& lock) {
  auto pids = read_tun_lock();
  return pids && another_helper_owns(*pids, lock);
}

// Up to kPollAttempts looks for a core, kPollInterval apart (also after the
// last). True as soon as none is found.
bool cores_gone(const ProgramIdentity& core) {
  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
    if (processes_running(core).empty()) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

// A networksetup run of an earlier helper outlives it (every tool runs in a
// process group of its own) and may still change a setting. A restore that
// read the setting before that change landed would settle its record and
// leave the change with none, so while a record is left the restores wait
// until no networksetup runs as root, at most as long as the earlier helper
// let its own runs go on. Without a record no change of the earlier helper
// can be under way. Nothing is signalled: such a run may be another
// program's.
void wait_for_network_tool_runs() {
  bool record_left = false;
  for (const std::string& path : {snapshot_path(), dns_journal_path(), ipv6_journal_path()}) {
    struct stat st {};
    record_left = record_left || ::lstat(path.c_str(), &st) == 0;
  }
  if (!record_left) return;
  const ProgramIdentity tool{kNetworksetupPath, 0};
  const auto deadline = std::chrono::steady_clock::now() + kToolDeadline;
  while (!processes_running(tool).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Whether the writer named in a temporary file's name still runs. Nothing
// of this process writes yet: a name with its own pid is an earlier
// process's.
bool writer_running(std::int32_t pid) { return pid != ::getpid() && process_alive(pid); }

}  // namespace

// A core is a process that runs the core's executable as root: another
// user's process is neither signalled nor counted, whatever it is called.
bool run_startup_cleanup() {
  const TunLockSetup lock = tun_lock_setup();
  if (another_helper_owns_a_live_front(lock)) return true;

  for (pid_t pid : processes_running(lock.core)) (void)::kill(pid, SIGTERM);
  if (!cores_gone(lock.core)) {
    // The front of the lock may be one that ignores SIGTERM; unless another
    // helper has taken the lock for a front of its own meanwhile.
    if (auto pids = read_tun_lock(); pids && lock_front_alive(pids->second, lock) && !another_helper_owns(*pids, lock)) {
      (void)::kill(pids->second, SIGKILL);
    }
    if (!cores_gone(lock.core)) {
      helper_log("orphan core still alive, refuse to start");
      return false;
    }
  }

  wait_for_network_tool_runs();
  ignore_failure(restore_ipv6());
  ignore_failure(restore_dns());
  // Left in place when unparsable or when a recorded process lives. A lock
  // naming this very process is not its own (it has no session yet), as
  // above: kept, it would refuse every front of this process as another's.
  remove_stale_tun_lock_at_startup();
  // No session of this process exists yet; those of earlier runs are over.
  remove_session_dirs();
  // Temporary files of a helper stopped in the middle of a durable write.
  for (const std::string& path : {config_copy_path(), snapshot_path(), dns_journal_path(), ipv6_journal_path()}) {
    remove_left_temporaries(path, writer_running);
  }
  return true;
}

}  // namespace brox
