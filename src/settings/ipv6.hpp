// Switching IPv6 off on the primary service, journalled, and back.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace brox {

// Journals the primary service's IPv6 mode (once per service) and switches
// IPv6 off on it.
Status block_ipv6();

// Sets every journalled mode again; deletes the journal when all succeed.
// True when nothing is left to restore.
bool restore_ipv6();

// "off", "manual", "linklocal" or "automatic" from "networksetup -getinfo"
// output.
std::string ipv6_mode_from_info(std::string_view info);

// The networksetup option that sets a journalled mode word again.
std::string ipv6_option_for_mode(std::string_view mode);

}  // namespace brox
