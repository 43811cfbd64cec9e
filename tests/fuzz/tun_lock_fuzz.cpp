// Fuzzes the TUN lock parser on raw bytes (the lock file is read from a
// directory root shares with nobody, but a crash or an earlier helper may
// leave anything in it). Besides crashes and sanitizer reports it stops
// when an accepted lock holds pids out of range, or when the line written
// back for the accepted pids does not parse to the same pair.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/tun_lock.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "tun_lock_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pids = brox::parse_tun_lock(text);
  if (!pids) {
    if (pids.error().empty()) fault("refusal without a message", text);
    return 0;
  }
  if (pids->first < 2 || pids->second < 0) fault("pids out of range accepted", text);
  const std::string line = std::to_string(pids->first) + " " + std::to_string(pids->second) + "\n";
  auto again = brox::parse_tun_lock(line);
  if (!again || *again != *pids) fault("written line does not read back", line);
  return 0;
}
