// The DNS takeover of the primary service, its restore journal and the
// front log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace brox {

// The front's resolver; also the marker of a service still taken over.
inline constexpr std::string_view FRONT_DNS_SERVER = "198.18.0.1";

// Appends the message and "\n" to the front log; every failure is ignored.
void front_log(std::string_view message);

// The service's DNS servers as networksetup lists them, trimmed, one per
// line; the empty text when networksetup cannot be started.
std::string read_dns_servers(const std::string& service);

// Sets the service's DNS servers ("Empty" alone clears them). True when
// networksetup ran and exited with status 0.
bool set_dns_servers(const std::string& service, const std::vector<std::string>& servers);

// Journals the primary service's servers (or, when they are journalled
// already, flushes that journal to disk), then points it at
// FRONT_DNS_SERVER and checks that the setting took. Servers that cannot be
// read are never journalled: the takeover then fails before any change. A
// service whose name holds a tab or a line break is refused at once.
Status take_over_dns();

// Puts back every journalled service that still uses FRONT_DNS_SERVER and
// deletes the journal once every line is settled (the deletion flushed to
// disk). A service whose servers cannot be read stays unsettled, unless it
// is no longer among the network services. Success when nothing is left to
// restore; otherwise the journal stays, holding only the lines still to
// settle (or its deletion did not reach the disk), and the message says
// which.
//
// Takeovers and restores of this process never overlap, whoever calls them.
Status restore_dns();

// "service={service} dns={servers}", the service rendered as None or
// Some("...") with debug escapes.
std::string probe_text(const std::optional<std::string>& service, std::string_view servers);

// The text in double quotes with a backslash before '"' and '\\', \t \r \n
// \0 for those, and \u{hex} for other control, format, separator,
// unassigned, private-use and combining (grapheme extending) characters.
// `text` must be valid UTF-8.
std::string debug_quoted(std::string_view text);

namespace dns_detail {

// An IPv4 address, or an IPv6 address with an optional "%zone".
bool is_server_address(std::string_view text);

// True for trimmed -getdnsservers output that is networksetup's sentence
// that there are no servers, or one server address per line.
bool is_dns_reading(std::string_view servers);

// The trimmed servers of a networksetup run that exited with status 0 and
// printed a reading (is_dns_reading); nothing for any other run.
std::optional<std::string> read_dns_servers_checked(const std::string& service);

// The servers to set back for a journal line's saved value: "Empty" when
// there is none, it is empty or it is networksetup's sentence that there
// are no servers; otherwise the value split at every ",".
std::vector<std::string> restore_servers(const std::optional<std::string>& saved);

}  // namespace dns_detail


}  // namespace brox
