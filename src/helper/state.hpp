// The one record of what the helper runs, and the locks around it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config_copy.hpp"
#include "sys/process.hpp"
#include "sys/result.hpp"

namespace brox {

inline constexpr const char* kHelperVersion = "front-dns-12";

// The proxy core started by the helper: the legacy core or the TUN front.
using CoreChild = ChildProcess;

// What the helper runs: one of the alternatives below, so that no other
// combination can be written down. Every change from one to another is made
// in helper/run.cpp.

// No core and no front session.
struct Idle {};

// The legacy core started by "start", for the app `app_pid` (0: no app is
// watched). Its record may hold an exit status until a handler clears it.
struct LegacyCore {
  CoreChild child;
  std::uint32_t app_pid = 0;
};

// A TUN front started by front_start under `session`, for the app
// `app_pid`. Its record may hold an exit status until a handler clears it.
struct Front {
  CoreChild child;
  std::string session;
  std::uint32_t app_pid = 0;
  // A DNS takeover is in force for the front: the app watcher keeps it
  // applied.
  bool dns_taken = false;
  // The service on which the app watcher last applied the takeover (none
  // before its first look in this run). Kept when the takeover is dropped:
  // one taken again on the same service is then only checked there.
  std::optional<std::string> dns_service;
};

// A front whose core is gone but whose settings front_stop could not all
// put back: the session (and the TUN lock) stay so that a front_stop with
// the same session retries the restores.
struct FrontUnrestored {
  std::string session;
};

using Run = std::variant<Idle, LegacyCore, Front, FrontUnrestored>;

// The settings a front changes outside the helper, and their restores. The
// helper uses the system's (kSystemSettings); a unit test may give fakes.
struct SettingsOps {
  Status (*restore_ipv6)();
  Status (*restore_dns)();
  // Ends a front's hold on the machine: removes the TUN lock and the
  // session directories (only a live session keeps one).
  void (*release_front)();
  // Keeps a DNS takeover applied on the primary service; `service` is the
  // one it was last applied on, updated when it is applied again.
  void (*keep_dns_taken)(std::optional<std::string>& service);
};

extern const SettingsOps kSystemSettings;

struct HelperState {
  Run run;
  const SettingsOps* settings = &kSystemSettings;

  // The last copies written for the legacy core (after check_core_config)
  // and for a front (after check_front_config). Not part of what runs:
  // they only spare work whose result is already there.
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
