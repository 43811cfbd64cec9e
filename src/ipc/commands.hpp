// The commands of the control protocol as data: for each, its name, the
// lock it holds for its whole run, the request fields it reads, the fields a
// client must send, and the synopsis of its arguments. The helper joins each
// row with its handler (helper/command_table.hpp); brox-helperctl builds its
// command line and usage from the same rows. Header only.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ipc/protocol.hpp"

namespace brox {

enum class CommandLock : std::uint8_t {
  None,   // runs beside anything else
  State,  // the state lock around HelperState
  Proxy,  // the system proxy lock
};

// Request fields (a bit set), in the order of the request record.
enum RequestField : unsigned {
  kFieldNone = 0,
  kFieldConfig = 1u << 0,
  kFieldData = 1u << 1,
  kFieldLog = 1u << 2,
  kFieldAppPid = 1u << 3,
  kFieldSession = 1u << 4,
  kFieldEnabled = 1u << 5,
  kFieldPort = 1u << 6,
};

// How a field is written: its request key and, on brox-helperctl's command
// line, its option with the placeholder of its value. A field without an
// option is given as a word right after the command: one of `value`'s
// alternatives separated by "|".
struct FieldSpelling {
  RequestField field;
  std::string_view key;
  std::string_view option;  // empty: a word after the command
  std::string_view value;
};

inline constexpr std::array<FieldSpelling, 7> kFieldSpellings{{
    {kFieldConfig, "config", "--config", "PATH"},
    {kFieldData, "data", "--data", "PATH"},
    {kFieldLog, "log", "--log", "PATH"},
    {kFieldAppPid, "app_pid", "--app-pid", "N"},
    {kFieldSession, "session", "--session", "ID"},
    {kFieldEnabled, "enabled", "", "on|off"},
    {kFieldPort, "port", "--port", "N"},
}};

struct CommandInfo {
  std::string_view name;
  CommandLock lock;
  unsigned reads;     // the fields its handler is given; all others are dropped
  unsigned needs;  // the fields without which the command cannot succeed
  std::string_view usage;  // its arguments, as written after the name
};

inline constexpr std::array<CommandInfo, 16> kCommands{{
    {"ping", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"status", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"version", CommandLock::None, kFieldNone, kFieldNone, ""},
    {"start", CommandLock::State, kFieldConfig | kFieldData | kFieldLog | kFieldAppPid,
     kFieldConfig | kFieldData | kFieldLog, "--config PATH --data PATH --log PATH [--app-pid N]"},
    {"stop", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"proxy", CommandLock::None, kFieldEnabled | kFieldPort, kFieldEnabled, "on|off [--port N]"},
    {"proxy_begin", CommandLock::Proxy, kFieldPort, kFieldPort, "--port N"},
    {"proxy_restore", CommandLock::Proxy, kFieldNone, kFieldNone, ""},
    {"front_start", CommandLock::State,
     kFieldConfig | kFieldData | kFieldLog | kFieldAppPid | kFieldSession,
     kFieldConfig | kFieldData | kFieldLog | kFieldAppPid | kFieldSession,
     "--config PATH --data PATH --log PATH --session ID --app-pid N"},
    {"front_stop", CommandLock::State, kFieldSession, kFieldSession, "--session ID"},
    {"front_status", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"dns_take", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"dns_restore", CommandLock::State, kFieldNone, kFieldNone, ""},
    {"dns_probe", CommandLock::None, kFieldNone, kFieldNone, ""},
    {"ipv6_block", CommandLock::None, kFieldNone, kFieldNone, ""},
    {"ipv6_restore", CommandLock::None, kFieldNone, kFieldNone, ""},
}};

constexpr bool needs_only_what_is_read() {
  for (const CommandInfo& c : kCommands) {
    if ((c.needs & ~c.reads) != 0) return false;
  }
  return true;
}
static_assert(needs_only_what_is_read(), "a command requires a field it does not read");

// Index of the command named exactly `name` (bytes compared, no folding).
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

// The request with only `cmd` and the fields in `fields`; the others absent.
// Moved from `request`, or copied from it (only what is kept).
template <class R>
  requires std::same_as<std::remove_cvref_t<R>, Request>
Request keep_fields(R&& request, unsigned fields) {
  Request kept;
  kept.cmd = std::forward<R>(request).cmd;
  if (fields & kFieldConfig) kept.config = std::forward<R>(request).config;
  if (fields & kFieldData) kept.data = std::forward<R>(request).data;
  if (fields & kFieldLog) kept.log = std::forward<R>(request).log;
  if (fields & kFieldAppPid) kept.app_pid = request.app_pid;
  if (fields & kFieldSession) kept.session = std::forward<R>(request).session;
  if (fields & kFieldEnabled) kept.enabled = request.enabled;
  if (fields & kFieldPort) kept.port = request.port;
  return kept;
}

}  // namespace brox
