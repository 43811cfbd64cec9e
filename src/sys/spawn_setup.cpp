/*
 * Prepares the posix_spawn objects in two steps, init before the caller adds its actions and
 * finish before the spawn, and destroys only those that init completed.
 */
#include "sys/spawn_setup.hpp"

#include <signal.h>

#include "sys/platform.hpp"

namespace brox {

SpawnSetup::~SpawnSetup() {
  if (actions_ok_) posix_spawn_file_actions_destroy(&actions);
  if (attr_ok_) posix_spawnattr_destroy(&attr);
}

int SpawnSetup::init() {
  if (int e = posix_spawn_file_actions_init(&actions)) return e;
  actions_ok_ = true;
  if (int e = posix_spawnattr_init(&attr)) return e;
  attr_ok_ = true;
  return 0;
}

int SpawnSetup::finish(short extra_flags) {
  // The two SETSIG flags make posix_spawn apply the signal sets below. The flags are stored last
  // because spawn_close_other_fds may add to them.
  short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
  if (int e = platform::spawn_close_other_fds(&actions, &attr, &flags)) return e;
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int e = posix_spawnattr_setsigdefault(&attr, &defaults)) return e;
  if (int e = posix_spawnattr_setsigmask(&attr, &empty)) return e;
  return posix_spawnattr_setflags(&attr, flags);
}

}  // namespace brox
