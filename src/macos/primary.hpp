// The network service that carries the machine's uplink.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brox {

// The service through which the default IPv4 route leaves over an "en"
// device, else the first service in the service order whose "en" device is
// up with an IPv4 address; nothing when neither is found.
std::optional<std::string> find_primary_service();

// A service of the service order with the device listed under it.
struct ServiceDevice {
  std::string name;
  std::string device;

  bool operator==(const ServiceDevice&) const = default;
};

// At least two bytes, beginning with "en".
bool is_en_device(std::string_view device);

// The last column of the first "default" line of "netstat -rn -f inet"
// output whose last column is an en device.
std::optional<std::string> default_route_device(std::string_view netstat_output);

// Every device line of "networksetup -listnetworkserviceorder" output that
// follows a name line with a non-empty name, in order, paired with that name.
std::vector<ServiceDevice> parse_service_order(std::string_view output);

// True when ifconfig output shows the device up with an IPv4 address.
bool interface_active_with_ipv4(std::string_view ifconfig_output);

}  // namespace brox
