// Switching IPv6 off on the primary service, journalled, and back.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace brox {

// Journals the primary service's IPv6 mode (once per service; a journal
// that already holds the service is flushed to disk first) and switches
// IPv6 off on it. A -getinfo run that fails or names no IPv6 mode is no
// reading: nothing is journalled or changed. A service whose name holds a
// tab or a line break is refused at once.
Status block_ipv6();

// Sets every journalled mode again where IPv6 is still off, and leaves a
// service whose IPv6 is no longer off alone (someone switched it on since);
// deletes the journal when every line is settled (a service no longer among
// the network services counts as settled), the deletion flushed to disk.
// A line whose service cannot be read or set stays unsettled. Success when
// nothing is left to restore; otherwise the journal stays, holding only
// the lines still to settle (or its deletion did not reach the disk), and
// the message says which.
//
// Blocks and restores of this process never overlap, whoever calls them.
Status restore_ipv6();

// True when -getinfo output has a line that begins with "IPv6:".
bool has_ipv6_line(std::string_view info);

// "off", "manual", "linklocal" or "automatic" from "networksetup -getinfo"
// output.
std::string ipv6_mode_from_info(std::string_view info);

// The networksetup option that sets a journalled mode word again.
std::string ipv6_option_for_mode(std::string_view mode);

}  // namespace brox
