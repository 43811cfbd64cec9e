// The system proxy: the takeover that points the web and secure web proxy
// of every enabled network service at the local core after recording the
// settings in the snapshot, the restore that puts back whatever is still
// the helper's, and the one-shot global switch through a shell script.
//
// begin_proxy_takeover and restore_proxy_snapshot must run under the proxy
// lock (the dispatcher takes it); the global switch takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/proxy_snapshot.hpp"
#include "sys/result.hpp"

namespace brox {

// The server the takeover writes; the restore's ownership test compares
// with it byte for byte.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The bypass list the takeover writes, and the only current list the
// restore replaces.
inline constexpr std::array<std::string_view, 3> LOCAL_BYPASS_DOMAINS = {"localhost", "127.0.0.1",
                                                                         "*.local"};

// "-setproxybypassdomains" {service} with the domains, or "Empty" for none.
Status set_bypass_domains(const std::string& service, const std::vector<std::string>& domains);

// Points web and secure web proxy of every enabled service at
// 127.0.0.1:port and sets the local bypass domains, reading the list of
// services afresh. A service that `recorded` does not hold (added or
// enabled since it was read) is left alone: nothing could put it back.
// Every step is tried; the failures are joined with "; ".
Status apply_local_proxy(std::uint16_t port, const ProxySnapshot& recorded);

// Puts back the settings the snapshot recorded, but only where a setting
// is still the helper's (switched on, 127.0.0.1, the snapshot's port; the
// bypass list exactly the local one), or is one an earlier restore left
// half done (switched on at exactly the saved server and port where the
// saved entry was off: only the state is set off). A saved service that
// cannot be read and is no longer among the network services (disabled
// ones included) is passed over. Removes the snapshot,
// flushed to disk, only when nothing failed; otherwise the failures are
// joined with "; " and the snapshot stays for another attempt.
Status restore_proxy_snapshot();

// "proxy_begin": refuses a missing or zero port and a takeover already in
// force, reads every enabled service, saves the snapshot, then applies the
// local proxy; a failed apply is rolled back by a restore and reported
// with the apply's messages.
Status begin_proxy_takeover(std::optional<std::uint16_t> port);

// The scripts of the global switch.
extern const std::string_view PROXY_OFF_SCRIPT;
// The switching-on script with the port filled in.
std::string proxy_on_script(std::uint16_t port);

// "proxy": runs the switching-on script (port 1..65535, else "端口无效")
// or the switching-off one through "/bin/sh -c".
Status switch_global_proxy(bool enabled, std::optional<std::uint16_t> port);

}  // namespace brox
