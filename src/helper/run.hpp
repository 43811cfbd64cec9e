// The changes of what the helper runs (HelperState::run), all of them: a
// run begins, a DNS takeover is marked or dropped, and a run ends with the
// one function that puts back what it changed. Callers hold the state lock.
#pragma once

#include <cstdint>
#include <string>

#include "helper/state.hpp"
#include "sys/result.hpp"

namespace brox {

// Why a run ends; decides how its core goes.
enum class RunEnd : std::uint8_t {
  // Ended on purpose ("stop", "start" replacing a core, the app gone): the
  // core gets SIGTERM, kCoreStopGrace, then SIGKILL.
  Stopped,
  // The core ended by itself (found by front_status or the app watcher),
  // or a front session is left without a core.
  Exited,
  // The core ended by itself, found by status or ping.
  Reaped,
  // front_stop: SIGKILL at once. A core not confirmed gone leaves the run as
  // it was; a failed restore keeps the session as FrontUnrestored.
  Killed,
};

inline constexpr const char* kFrontNotGone = "front 进程未确认退出";
inline constexpr const char* kRestoreFailed = "系统 DNS/IPv6 恢复失败，已保留恢复记录";

// Ends the run in `state` (any alternative; Idle stays Idle) and puts back,
// in this order: IPv6, DNS (both run whatever the first returns), then the
// TUN lock. A front's run (Front, FrontUnrestored) has all three put back,
// however it ends. A legacy core has IPv6 and DNS put back when it Exited,
// only DNS when it was Reaped, and nothing when it was Stopped. The state is
// Idle afterwards, except for the two Killed outcomes above, which are the
// only failures; every other restore failure is ignored.
Status end_run(HelperState& state, RunEnd why);

// A run begins; the state must be Idle or FrontUnrestored (front_start).
void begin_legacy_run(HelperState& state, CoreChild child, std::uint32_t app_pid);
void begin_front_run(HelperState& state, CoreChild child, std::string session, std::uint32_t app_pid);

// A DNS takeover is in force for the recorded front / no longer is.
void mark_dns_taken(Front& front);
void drop_dns_taken(HelperState& state);

// The core in the slot, legacy or front, with or without an exit status.
CoreChild* core_child(HelperState& state);
const CoreChild* core_child(const HelperState& state);
// The front session recorded, with or without its core.
const std::string* recorded_session(const HelperState& state);
// The app the core runs for; 0 when none is watched or no core runs.
std::uint32_t watched_app(const HelperState& state);

}  // namespace brox
