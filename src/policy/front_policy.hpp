// Policy for the configuration of a front (the core in TUN mode): the
// general core policy first, then the one shape a front may have.
#pragma once

#include <string>
#include <string_view>

#include "policy/yaml.hpp"
#include "sys/result.hpp"

namespace brox {

// Success when `text` is an admissible front configuration, otherwise the
// refusal message. Pure; safe on any thread. The text is parsed once; the
// core checks run on the same document.
Status check_front_config(std::string_view text);

// The same checks (the core's, then the front's) on an already parsed
// document. A document read selectively must keep at least what
// `kFrontKeep` keeps.
Status check_front_document(const yaml::Document& doc);

// The parts of a document the core and front checks look at (see
// yaml::Keep); everything `kCoreKeep` keeps and more.
extern const yaml::Keep kFrontKeep;

// The check of one route-exclude entry: a text "address/prefix" with a
// strict dotted-decimal IPv4 or standard IPv6 address and a prefix of 1..32
// or 1..128. Success when it passes, otherwise the message.
Status check_route_exclude_text(std::string_view entry);

// True exactly when `check_route_exclude_text(entry)` passes the entry;
// builds no message, and is quicker on the usual spellings.
bool route_exclude_passes(std::string_view entry);

// Strict address grammars used by the entry check.
bool parse_ipv4_text(std::string_view text);
bool parse_ipv6_text(std::string_view text);

}  // namespace brox
