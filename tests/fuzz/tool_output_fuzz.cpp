// Fuzzes the readers of the macOS tools' outputs on raw bytes, decoded the
// way every tool output is (lossy UTF-8): the default route device from
// netstat, the service order from networksetup, the interface state from
// ifconfig and the IPv6 mode from networksetup -getinfo. Besides crashes and
// sanitizer reports it stops when a result breaks its promise: a default
// route device that is not an en device or not a word of the output, a
// service without a name, or an IPv6 mode outside the four known ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/primary.hpp"
#include "settings/ipv6.hpp"
#include "sys/text.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "tool_output_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string output = brox::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

  if (auto device = brox::default_route_device(output)) {
    if (!brox::is_en_device(*device)) fault("default route over a device that is not en", *device);
    if (output.find(*device) == std::string::npos) fault("device not in the output", *device);
  }
  for (const auto& service : brox::parse_service_order(output)) {
    if (service.name.empty()) fault("service without a name", output);
  }
  (void)brox::interface_active_with_ipv4(output);
  const std::string mode = brox::ipv6_mode_from_info(output);
  if (mode != "off" && mode != "manual" && mode != "linklocal" && mode != "automatic") fault("unknown IPv6 mode", mode);
  if (brox::ipv6_option_for_mode(mode).rfind("-setv6", 0) != 0) fault("no networksetup option for mode", mode);
  return 0;
}
