/*
 * Reads the proxy configuration of network services by running networksetup and parsing its
 * line-based output. read_service_proxy makes one call per proxy kind and one for the bypass list,
 * passing each text to a parser that starts no process itself. Failures travel up as messages, and
 * a result is returned only when every step succeeded. Unrecognised lines in a proxy reading are
 * ignored, leaving the defaults of ProxyEntry in place.
 */
#include "macos/service_proxy.hpp"

#include "macos/networksetup.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

// Compares without regard to ASCII case, so "Yes" and "YES" both match; the length check first
// keeps the indexing in bounds.
bool is_yes(std::string_view value) {
  if (value.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "yes"[i]) return false;
  }
  return true;
}

// Decimal digits with one optional leading "+", at most 65535; else 0.
std::uint16_t parse_port(std::string_view value) {
  // "+8080" reads as 8080, while a lone "+" leaves nothing and gives 0.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint32_t port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the next step at 655359 or less, so the 32-bit value cannot
    // overflow however long the input is.
    if (port > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::vector<std::string> parse_network_services(std::string_view output) {
  std::vector<std::string> names;
  std::vector<std::string_view> lines = split_lines(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view name = trim(lines[i]);
    // Unlike parse_network_service_names, which strips the "*" and keeps the name, this drops the
    // disabled service.
    if (name.empty() || name.front() == '*') continue;
    names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> list_network_services() {
  Result<std::string> out = run_networksetup({"-listallnetworkservices"});
  if (!out) return fail(out.error());
  return parse_network_services(*out);
}

Result<ProxyEntry> parse_proxy_entry(std::string_view output, std::string_view service) {
  ProxyEntry entry;
  for (std::string_view line : split_lines(output)) {
    // Only the first colon splits the line, so "Server: ::1" keeps the whole address "::1" as its
    // value.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "Enabled") {
      entry.enabled = is_yes(value);
    } else if (key == "Server") {
      entry.server = std::string(value);
    } else if (key == "Port") {
      entry.port = parse_port(value);
    } else if (key == "Authenticated Proxy Enabled" && value == "1") {
      // The whole entry is refused, whatever was read before this line; any value other than "1"
      // is passed over.
      return fail(std::string(service) + " 的系统代理需要认证，未做修改");
    }
  }
  return entry;
}

std::vector<std::string> parse_bypass_domains(std::string_view output) {
  std::vector<std::string> domains;
  for (std::string_view line : split_lines(output)) {
    std::string_view domain = trim(line);
    if (domain.empty() || domain.starts_with("There aren't any")) continue;
    domains.emplace_back(domain);
  }
  return domains;
}

Result<ServiceProxy> read_service_proxy(const std::string& service) {
  ServiceProxy proxy;
  struct Reading {
    const char* flag;
    // A pointer to member lets one loop fill three different fields, each paired with the flag
    // that reads it.
    ProxyEntry ServiceProxy::*entry;
  };
  for (const Reading& r : {Reading{"-getwebproxy", &ServiceProxy::web},
                           Reading{"-getsecurewebproxy", &ServiceProxy::secure},
                           Reading{"-getsocksfirewallproxy", &ServiceProxy::socks}}) {
    Result<std::string> out = run_networksetup({r.flag, service});
    if (!out) return fail(out.error());
    Result<ProxyEntry> entry = parse_proxy_entry(*out, service);
    if (!entry) return fail(entry.error());
    proxy.*r.entry = std::move(*entry);
  }
  Result<std::string> out = run_networksetup({"-getproxybypassdomains", service});
  if (!out) return fail(out.error());
  proxy.bypass = parse_bypass_domains(*out);
  proxy.name = service;
  return proxy;
}

}  // namespace brox
