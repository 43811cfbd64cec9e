// The TUN lock's text, "{helper pid} {front pid}\n", read the same way by
// the helper and by brox-helperctl doctor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/result.hpp"

namespace brox {

// (helper pid, front pid) of a lock text: two white-space separated signed
// 32-bit decimal integers (one optional sign), the helper pid at least 2
// and the front pid at least 0.
Result<std::pair<std::int32_t, std::int32_t>> parse_tun_lock(std::string_view text);

// The lock at `path` as it stands; nothing when it is missing, cannot be
// read, is not UTF-8 or does not parse.
std::optional<std::pair<std::int32_t, std::int32_t>> read_tun_lock_at(const std::string& path);

}  // namespace brox
