// The posix_spawn set-up that every child of the helper shares: its file
// actions and attributes, with the rules every child gets (SIGPIPE at its
// default, an empty signal mask, no descriptor besides those the actions
// name as 0, 1 and 2).
#pragma once

#include <spawn.h>

namespace brox {

class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // Initialises the actions and attributes. 0 or the errno.
  int init();

  // Applies the shared rules after the caller's own actions, adding
  // `extra_flags` (for example POSIX_SPAWN_SETPGROUP). 0 or the errno.
  int finish(short extra_flags = 0);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace brox
