// The TUN lock's text, "{helper pid} {front pid}\n", read the same way by
// the helper and by brox-helperctl doctor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/process_table.hpp"
#include "sys/result.hpp"

namespace brox {

// (helper pid, front pid) of a lock text: two white-space separated signed
// 32-bit decimal integers (one optional sign), the helper pid at least 2
// and the front pid at least 0.
Result<std::pair<std::int32_t, std::int32_t>> parse_tun_lock(std::string_view text);

// The lock at `path` as it stands; nothing when it is missing, cannot be
// read, is not UTF-8 or does not parse.
std::optional<std::pair<std::int32_t, std::int32_t>> read_tun_lock_at(const std::string& path);

// A lock's pid counts as alive only while it runs what the lock says it is:
// the helper pid `program` = the helper, the front pid `program` = the
// core, each run by root. The lock is one for the whole machine, so the
// program is known by its executable's file name ("brox-helper",
// "brox-core"), in whatever directory: the helper and the front of another
// installation hold it as well. A pid that another program has come to
// carry (pids are reused) counts as gone, as does one that ended unreaped.
bool lock_pid_runs(std::int32_t pid, const ProgramIdentity& program);

}  // namespace brox
