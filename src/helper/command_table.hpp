// The commands of the control protocol as data: name, the lock each one
// holds for its whole run, and the request fields it reads. Header only, so
// that clients can take the names from here without linking the helper.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brox {

enum class CommandLock : std::uint8_t {
  None,   // runs beside anything else
  State,  // the state lock around HelperState
  Proxy,  // the system proxy lock
};

// Request fields a command reads (a bit set).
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

struct CommandInfo {
  std::string_view name;
  CommandLock lock;
  unsigned fields;
};

inline constexpr std::array<CommandInfo, 16> kCommandTable{{
    {"ping", CommandLock::State, kFieldNone},
    {"status", CommandLock::State, kFieldNone},
    {"version", CommandLock::None, kFieldNone},
    {"start", CommandLock::State, kFieldConfig | kFieldData | kFieldLog | kFieldAppPid},
    {"stop", CommandLock::State, kFieldNone},
    {"proxy", CommandLock::None, kFieldEnabled | kFieldPort},
    {"proxy_begin", CommandLock::Proxy, kFieldPort},
    {"proxy_restore", CommandLock::Proxy, kFieldNone},
    {"front_start", CommandLock::State,
     kFieldConfig | kFieldData | kFieldLog | kFieldAppPid | kFieldSession},
    {"front_stop", CommandLock::State, kFieldSession},
    {"front_status", CommandLock::State, kFieldNone},
    {"dns_take", CommandLock::State, kFieldNone},
    {"dns_restore", CommandLock::State, kFieldNone},
    {"dns_probe", CommandLock::None, kFieldNone},
    {"ipv6_block", CommandLock::None, kFieldNone},
    {"ipv6_restore", CommandLock::None, kFieldNone},
}};

// Index of the command named exactly `name` (bytes compared, no folding).
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommandTable.size(); ++i) {
    if (kCommandTable[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace brox
