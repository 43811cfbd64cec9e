// State of the simulated network settings: the services with their proxies,
// bypass domains, DNS servers and IPv6 mode, the interfaces, the default
// routes and the injected faults. One file holds it; every tool call reads
// it (and writes it back when it changes something) under an exclusive
// flock, so concurrent calls never lose an update.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace macsim {

// Where the state lives inside the sandbox.
inline constexpr const char* kStateDir = "/var/db/macsim";
inline constexpr const char* kStateFile = "/var/db/macsim/net.state";
inline constexpr const char* kLockFile = "/var/db/macsim/net.lock";
inline constexpr const char* kCallLog = "/var/db/macsim/calls.log";
// While this file exists, every change of the state is appended to it as
// the record "net", who changed it ("tool": the simulated tools, which the
// helper runs; "user": the admin entry and the fixture), and the new state
// (format_state). The preload library appends the helper's file operations
// to the same file, so the two keep their order.
inline constexpr const char* kEventLog = "/var/db/macsim/events";
inline constexpr const char* kCoreLog = "/var/db/macsim/core.log";
inline constexpr const char* kCoreMode = "/var/db/macsim/core.mode";
// One line per SIGTERM a core in "ignore-term" mode received: its pid.
inline constexpr const char* kCoreTerms = "/var/db/macsim/core.terms";

struct ProxySetting {
  bool enabled = false;
  std::string server;
  int port = 0;
  bool authenticated = false;
  bool operator==(const ProxySetting&) const = default;
};

// IPv6 configuration modes as -getinfo names them.
inline constexpr const char* kV6Automatic = "Automatic";
inline constexpr const char* kV6Off = "Off";
inline constexpr const char* kV6Manual = "Manual";
inline constexpr const char* kV6LinkLocal = "Link-local";

struct Service {
  std::string name;
  std::string hardware_port;
  std::string device;  // may be empty (a service without a device)
  bool enabled = true;
  ProxySetting web, secure, socks;
  std::vector<std::string> bypass;
  std::vector<std::string> dns;
  std::string ipv6 = kV6Automatic;
  bool operator==(const Service&) const = default;
};

struct Interface {
  std::string device;
  std::string status;  // "active", "inactive", or empty (no status line)
  std::string inet;    // IPv4 address, empty when none
  int prefix = 24;     // IPv4 prefix length
  bool inet6 = true;   // a link-local inet6 line
  std::string ether;   // hardware address, empty for none
  bool operator==(const Interface&) const = default;
};

// One "default" line of the routing table, in table order.
struct Route {
  std::string device;
  std::string gateway;
  std::string expire;  // printed after the device column when not empty
  bool operator==(const Route&) const = default;
};

// An injected fault. It applies to calls of `tool` whose first argument is
// `command` (empty: any; for ifconfig the device) and whose second argument
// is `target` (for networksetup the service; empty: any). The matching call
// first sleeps `hang_ms`. When `status` or `out` is set, the call then does
// nothing else: it prints `out` and `err` and exits with `status` (0 when
// only `out` is set). Otherwise it prints `err` and carries on normally.
// `times` limits the fault to the next N matching calls (-1: every call).
struct Fault {
  std::string tool = "networksetup";
  std::string command;
  std::string target;
  std::optional<int> status;
  std::optional<std::string> out;
  std::string err;
  int hang_ms = 0;
  int times = -1;
  bool operator==(const Fault&) const = default;
};

struct NetState {
  std::vector<Service> services;  // in service order
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
  std::vector<Fault> faults;

  Service* service(std::string_view name);
  const Service* service(std::string_view name) const;
  Interface* interface(std::string_view device);
  const Interface* interface(std::string_view device) const;
  bool operator==(const NetState&) const = default;
};

// Machine layouts the admin entry can reset to:
//   "default"  Wi-Fi (en0, active, 192.168.1.23/24, default route via
//              192.168.1.1), Ethernet (en5, inactive), Thunderbolt Bridge
//              (bridge0), a disabled "iPhone USB" (en6); utun0 present
//   "ethernet" Ethernet (en5) up and carrying the default route, Wi-Fi idle
//   "vpn"      as default, with a first default route over utun4
//   "offline"  as default, every interface inactive, no default route
//   "empty"    no services, no routes
std::optional<NetState> layout(std::string_view name);

// The state file text and back. parse_state fails on a malformed file.
std::string format_state(const NetState& state);
std::optional<NetState> parse_state(std::string_view text);

// A readable summary for people (the demo and the admin "show").
std::string describe_state(const NetState& state);

// For test failure messages (defined in the fixture library).
std::ostream& operator<<(std::ostream& os, const ProxySetting& p);
std::ostream& operator<<(std::ostream& os, const Service& s);
std::ostream& operator<<(std::ostream& os, const Interface& i);
std::ostream& operator<<(std::ostream& os, const Route& r);
std::ostream& operator<<(std::ostream& os, const Fault& f);
std::ostream& operator<<(std::ostream& os, const NetState& s);

}  // namespace macsim
