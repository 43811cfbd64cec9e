// The machine-wide TUN lock and the session id check.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "paths/tun_lock_file.hpp"
#include "sys/process.hpp"
#include "sys/process_table.hpp"
#include "sys/result.hpp"

namespace brox {

// Where the lock lives, and what its pids must run to count as alive.
struct TunLockSetup {
  std::string lock_path;
  // A directory only the helper's user may open, holding the guard file;
  // created when missing.
  std::string guard_dir;
  ProgramIdentity helper;  // a lock's helper pid: a helper
  ProgramIdentity core;    // a lock's front pid: a core
};
// This helper's: kTunLockPath, kTunGuardDir, this program as root, and
// core_binary_path() as root.
TunLockSetup tun_lock_setup();

// The lock's (helper pid, front pid) as it stands; nothing when the lock is
// missing, cannot be read, is not UTF-8 or does not parse.
std::optional<std::pair<std::int32_t, std::int32_t>> read_tun_lock();

// Creates the lock for this process, taking over a lock whose recorded
// processes are both gone.
Status acquire_tun_lock();
// Rewrites the lock as "{own pid} {front pid}\n" if it still exists.
void record_front_pid(std::int32_t front_pid);
// Deletes the lock; every failure is ignored.
void remove_tun_lock();
// Deletes the lock only when it parses and both recorded processes are gone,
// judged under the same guard as a takeover, so a lock another helper has
// just taken over is never deleted by mistake.
void remove_stale_tun_lock();
// The same at start-up, where no session of this process exists yet: a
// lock naming this very process as its helper is an earlier helper's whose
// pid has been reused, and that pid counts as gone.
void remove_stale_tun_lock_at_startup();

// A lock's pids count as alive only while they name what the lock says
// they are: the helper pid a running helper, the front pid a running core.
// Any other process that has come to carry the pid does not count.
bool lock_helper_alive(std::int32_t pid, const TunLockSetup& setup = tun_lock_setup());
bool lock_front_alive(std::int32_t pid, const TunLockSetup& setup = tun_lock_setup());

// 1 to 64 ASCII letters, digits or "-".
Status validate_session(std::string_view session);

// The lock operations with a setup of the caller's choice.
namespace tun_lock_detail {
Status acquire_tun_lock_at(const TunLockSetup& setup);
void record_front_pid_at(const TunLockSetup& setup, std::int32_t front_pid);
void remove_tun_lock_at(const TunLockSetup& setup);
// `self_gone`: this process's own pid as the lock's helper counts as gone.
void remove_stale_tun_lock_at(const TunLockSetup& setup, bool self_gone = false);
}  // namespace tun_lock_detail

}  // namespace brox
