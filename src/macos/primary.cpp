/*
 * Picks the network service behind the machine's uplink by joining the text of three tools. The
 * routing table gives a device, the service order maps that device to a service name, and ifconfig
 * is asked only when this first path finds no match. The parsers take plain text and start no
 * process; find_primary_service does all the tool calls and fixes their order.
 */
#include "macos/primary.hpp"

#include "macos/networksetup.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> service_order() {
  return networksetup_output({"-listnetworkserviceorder"});
}

}  // namespace

bool is_en_device(std::string_view device) {
  return device.size() >= 2 && device.starts_with("en");
}

std::optional<std::string> default_route_device(std::string_view netstat_output) {
  for (std::string_view line : split_lines(netstat_output)) {
    std::vector<std::string_view> tokens = split_whitespace(line);
    if (tokens.empty() || tokens.front() != "default") continue;
    // A default route over another device, such as utun3, does not end the search; a later default
    // line may still name an en device.
    if (is_en_device(tokens.back())) return std::string(tokens.back());
  }
  return std::nullopt;
}

// Carries the latest numbered name down to the device line. "(1) Wi-Fi" followed by "(Hardware
// Port: Wi-Fi, Device: en0)" yields the pair Wi-Fi, en0.
std::vector<ServiceDevice> parse_service_order(std::string_view output) {
  static constexpr std::string_view kDeviceKey = "Device: ";
  std::vector<ServiceDevice> pairs;
  std::optional<std::string> pending;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim(raw);
    // A device line belongs to the name line above it.
    if (std::size_t at = line.find(kDeviceKey); at != std::string_view::npos) {
      std::string_view device = line.substr(at + kDeviceKey.size());
      while (!device.empty() && device.back() == ')') device.remove_suffix(1);
      device = trim(device);
      if (pending && !pending->empty()) pairs.push_back({*pending, std::string(device)});
    }
    // The digit test tells "(1) Wi-Fi" from "(Hardware Port: ...", which also opens with a
    // parenthesis and must not replace the pending name.
    if (line.size() >= 2 && line[0] == '(' && is_ascii_digit(line[1])) {
      if (std::size_t close = line.find(')'); close != std::string_view::npos) {
        pending = std::string(trim(line.substr(close + 1)));
      }
    }
  }
  return pairs;
}

bool interface_active_with_ipv4(std::string_view ifconfig_output) {
  // The space after "inet" matters: without it an "inet6" line would count as an IPv4 address.
  return ifconfig_output.find("status: active") != std::string_view::npos &&
         ifconfig_output.find("inet ") != std::string_view::npos;
}

std::optional<std::string> find_primary_service() {
  // Stage 1: the service of the default route's device.
  if (std::optional<std::string> routes = netstat_inet_routes()) {
    if (std::optional<std::string> device = default_route_device(*routes)) {
      if (std::optional<std::string> order = service_order()) {
        for (const ServiceDevice& entry : parse_service_order(*order)) {
          // When no entry has the device, control falls through to stage 2.
          if (entry.device == *device) return entry.name;
        }
      }
    }
  }
  // Stage 2: the first en service that is up with an IPv4 address, from a
  // fresh reading of the service order.
  std::optional<std::string> order = service_order();
  if (!order) return std::nullopt;
  for (const ServiceDevice& entry : parse_service_order(*order)) {
    if (!is_en_device(entry.device)) continue;
    std::optional<std::string> info = ifconfig_output(entry.device);
    if (!info) return std::nullopt;
    if (interface_active_with_ipv4(*info)) return entry.name;
  }
  return std::nullopt;
}

}  // namespace brox
