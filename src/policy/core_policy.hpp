// Safety policy for every proxy-core configuration: which top-level keys
// may appear, which values are pinned, and which shapes are refused
// anywhere in the document (merge keys, custom tags, listening proxies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "policy/yaml.hpp"
#include "sys/result.hpp"

namespace brox {

// Success when `text` may be handed to the core, otherwise the refusal
// message. Pure; safe on any thread.
Status check_core_config(std::string_view text);

// The same checks on an already parsed document (everything after the
// reading step), so that callers adding their own rules parse only once.
// A document read selectively must keep at least what `kCoreKeep` keeps.
Status check_core_document(const yaml::Document& doc);

// The parts of a document the checks look at (see yaml::Keep): the
// top-level entries (the first 24: more cannot pass the key check), the
// keys of "experimental" and the keys of every element of "proxies",
// scalar values in full.
extern const yaml::Keep kCoreKeep;

// Top-level entries a selective reading keeps for the key check: one more
// than there are allowed keys.
inline constexpr std::uint32_t kCoreTopEntries = 24;

// Message for a text that is not readable YAML.
std::string yaml_error_message(std::string_view reader_error);

}  // namespace brox
