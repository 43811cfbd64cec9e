// The proxy settings of the network services as networksetup reports
// them: the enabled services, and the web, secure web and SOCKS proxy and
// bypass domains of one service. Nothing here changes a setting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace brox {

// One proxy of one service.
struct ProxyEntry {
  bool enabled = false;
  std::string server;      // empty when none is set
  std::uint16_t port = 0;  // 0 when none is set or not a valid port
  bool operator==(const ProxyEntry&) const = default;
};

// The proxy settings of one network service. The field order is also the
// order of the snapshot file's members.
struct ServiceProxy {
  std::string name;  // as list_network_services returned it
  ProxyEntry web;
  ProxyEntry secure;
  ProxyEntry socks;
  std::vector<std::string> bypass;  // in networksetup's order
  bool operator==(const ServiceProxy&) const = default;
};

// The enabled network services in networksetup's order: the listing's
// first line (a header) is dropped, every other line trimmed; empty lines
// and disabled services (a leading "*") are left out.
Result<std::vector<std::string>> list_network_services();

// Web, secure web and SOCKS proxy and bypass domains of `service`, read
// by four networksetup calls in that order; the first failure ends the
// read with its message.
Result<ServiceProxy> read_service_proxy(const std::string& service);

// Reads the "Enabled", "Server", "Port" lines of one proxy reading call.
// Fails with "{service} 的系统代理需要认证，未做修改" when the output says
// "Authenticated Proxy Enabled: 1".
Result<ProxyEntry> parse_proxy_entry(std::string_view output, std::string_view service);

// The domains of a "-getproxybypassdomains" output, in order; none for
// networksetup's "There aren't any ..." sentence.
std::vector<std::string> parse_bypass_domains(std::string_view output);

// The listing of "-listallnetworkservices" read as list_network_services
// reads it.
std::vector<std::string> parse_network_services(std::string_view output);

}  // namespace brox
