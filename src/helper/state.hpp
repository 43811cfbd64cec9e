// The one record of what the helper runs, and the locks around it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config_copy.hpp"
#include "sys/process.hpp"

namespace brox {

inline constexpr const char* kHelperVersion = "front-dns-12";

// The proxy core started by the helper: the legacy core or the TUN front.
using CoreChild = ChildProcess;

// What the helper runs, as a state machine:
//
//   idle            core_child, session, app_pid absent; dns_taken false
//   legacy core     core_child present, session absent, app_pid as given
//   front           core_child and session present, app_pid as given;
//                   dns_taken set by a DNS takeover, dns_service by the
//                   app watcher's upkeep
//   ended           core_child present with an exit status, until the
//                   handler that noticed the exit clears the record
//
// core_child and session move together (a front is started and cleared as
// one); app_pid is set with core_child and cleared when it is; dns_taken and
// dns_service belong to a front session and are cleared when it ends. A
// front whose restores failed keeps session (and the child record of a
// reaped front) so that the next front_stop retries them.
struct HelperState {
  std::optional<std::string> session;
  std::optional<std::string> dns_service;
  std::optional<std::uint32_t> app_pid;
  std::optional<CoreChild> core_child;
  bool dns_taken = false;

  // The last copies written for the legacy core (after check_core_config)
  // and for a front (after check_front_config). Not part of the state
  // machine: they only spare work whose result is already there.
  ConfigCopy core_copy;
  ConfigCopy front_copy;
};

// HelperState with its two process-wide locks, never held together.
// `state` is read or written only while `state_lock` is held; `proxy_lock`
// is held for the whole of a system proxy takeover or restore.
struct SharedState {
  std::mutex state_lock;
  HelperState state;
  std::mutex proxy_lock;
};

}  // namespace brox
