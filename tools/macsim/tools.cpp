/*
 * Answers imitated macOS network commands from a NetState held in memory, turning each argument
 * list into output text, error text and an exit status. call_tool drives a call from outside: it
 * loads the state from the Store, may apply a configured fault, and hands the arguments to
 * simulate, which picks the matching run_ function. Only run_networksetup edits the state, and it
 * reports an edit through a flag that is raised but never lowered, so the caller must start it at
 * false. The netstat and ifconfig text is built from the same interfaces and routes, and both take
 * link numbers from if_index so that their listings agree.
 */
#include "tools.hpp"

#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace macsim {

namespace {

const char* kInvalid = "** Error: The parameters were not valid.\n";
constexpr int kInvalidStatus = 4;

ToolOutput invalid() { return {"", kInvalid, kInvalidStatus}; }

ToolOutput unknown_service(const std::string& name) {
  return {"", name + " is not a recognized network service.\n" + kInvalid, kInvalidStatus};
}

// Folds ASCII capitals only, so "ON" and "Off" are accepted whatever the locale. On any other word
// `on` keeps its old value.
bool parse_on_off(std::string_view text, bool& on) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "on") on = true;
  else if (lower == "off") on = false;
  else return false;
  return true;
}

bool parse_port(std::string_view text, int& port) {
  // The five-character cap keeps the sum at 99999 or less, so the int cannot overflow before the
  // range check below. "70000" passes here and fails there; "0" and "00080" are both accepted.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  port = value;
  return true;
}

bool valid_ip(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the parsed bytes themselves
  // are not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string ipv4_mask(int prefix) {
  // The ends are handled apart because shifting a 32-bit value by 32 is undefined. For prefix 24
  // the shift gives 256, less one is 255, and its complement 0xffffff00 prints as 255.255.255.0.
  std::uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
         std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

// Returns the address in host byte order, so that masks and shifts work on it directly. Text that
// is not IPv4 gives 0, the same value as 0.0.0.0.
std::uint32_t parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

std::string format_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::uint32_t mask_bits(int prefix) {
  return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
}

// Chooses the settings by a substring of the command, so the get, set and state forms share one
// rule. Anything without "secureweb" or "socks" falls through to the web proxy, so callers pass
// only proxy commands.
const ProxySetting& proxy_for(const Service& s, std::string_view cmd) {
  if (cmd.find("secureweb") != std::string_view::npos) return s.secure;
  if (cmd.find("socks") != std::string_view::npos) return s.socks;
  return s.web;
}

ProxySetting& proxy_for(Service& s, std::string_view cmd) {
  // Reuses the const overload so that the choice is written once. Casting const away is allowed
  // because the Service came in as non-const.
  return const_cast<ProxySetting&>(proxy_for(static_cast<const Service&>(s), cmd));
}

// Takes the first route on the device, so route order decides when there are several. The gateway
// may be a "link#" name rather than an address, and an empty result means no router.
std::string router_of(const NetState& state, const std::string& device) {
  for (const Route& r : state.routes)
    if (r.device == device && !r.device.empty()) return r.gateway;
  return "";
}

std::string getinfo(const NetState& state, const Service& s) {
  std::string text = "DHCP Configuration\n";
  // Stays null when the service has no device or the state has no such interface; the address and
  // hardware lines are then left out while the rest is still printed.
  const Interface* i = s.device.empty() ? nullptr : state.interface(s.device);
  if (i && !i->inet.empty()) {
    text += "IP address: " + i->inet + "\n";
    text += "Subnet mask: " + ipv4_mask(i->prefix) + "\n";
    std::string router = router_of(state, s.device);
    if (!router.empty()) text += "Router: " + router + "\n";
  }
  text += "Client ID: \n";
  text += "IPv6: " + s.ipv6 + "\n";
  if (s.ipv6 != kV6Off) text += "IPv6 IP address: none\nIPv6 Router: none\n";
  if (i && !i->ether.empty())
    text += (s.hardware_port == "Wi-Fi" ? "Wi-Fi ID: " : "Ethernet Address: ") + i->ether + "\n";
  return text;
}

}  // namespace

// Checks run from general to specific: command name, argument count, service name, then values.
// Each setter validates its values before it touches the service, so a rejected call leaves both
// the state and `changed` as they were.
ToolOutput run_networksetup(NetState& state, const std::vector<std::string>& a, bool& changed) {
  if (a.empty()) return invalid();
  const std::string& cmd = a[0];

  if (cmd == "-listallnetworkservices") {
    if (a.size() != 1) return invalid();
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const Service& s : state.services) out += (s.enabled ? "" : "*") + s.name + "\n";
    return {out, "", 0};
  }
  if (cmd == "-listnetworkserviceorder") {
    if (a.size() != 1) return invalid();
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n\n";
    int n = 0;
    for (const Service& s : state.services) {
      // Disabled services use up a number too: with the second of three disabled, the labels are
      // (1), (*) and (3).
      ++n;
      out += "(" + (s.enabled ? std::to_string(n) : std::string("*")) + ") " + s.name + "\n";
      out += "(Hardware Port: " + s.hardware_port + ", Device: " + s.device + ")\n\n";
    }
    return {out, "", 0};
  }

  // Every other form names a service second.
  static const std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> arity = {
      {"-getwebproxy", {2, 2}},
      {"-getsecurewebproxy", {2, 2}},
      {"-getsocksfirewallproxy", {2, 2}},
      {"-setwebproxy", {4, 7}},
      {"-setsecurewebproxy", {4, 7}},
      {"-setsocksfirewallproxy", {4, 7}},
      {"-setwebproxystate", {3, 3}},
      {"-setsecurewebproxystate", {3, 3}},
      {"-setsocksfirewallproxystate", {3, 3}},
      {"-getproxybypassdomains", {2, 2}},
      {"-setproxybypassdomains", {3, SIZE_MAX}},
      {"-getdnsservers", {2, 2}},
      {"-setdnsservers", {3, SIZE_MAX}},
      {"-getinfo", {2, 2}},
      {"-setv6off", {2, 2}},
      {"-setv6automatic", {2, 2}},
      {"-setv6linklocal", {2, 2}},
      {"-setv6manual", {2, 5}},
      {"-getnetworkserviceenabled", {2, 2}},
      {"-setnetworkserviceenabled", {3, 3}},
  };
  // The limits count the command itself, so {4, 7} means command, service, server and port plus up
  // to three more. The branches below index `a` without checking its size and rely on this table
  // for that.
  const std::pair<std::size_t, std::size_t>* range = nullptr;
  for (const auto& [name, r] : arity)
    if (name == cmd) range = &r;
  if (!range) return {"", cmd + " is not a valid command.\n" + kInvalid, kInvalidStatus};
  if (a.size() < range->first || a.size() > range->second) return invalid();
  // Points into `state`, so writes through it are the edit itself; there is no later copying back.
  Service* s = state.service(a[1]);
  if (!s) return unknown_service(a[1]);

  if (cmd == "-getwebproxy" || cmd == "-getsecurewebproxy" || cmd == "-getsocksfirewallproxy") {
    const ProxySetting& p = proxy_for(*s, cmd);
    return {std::string("Enabled: ") + (p.enabled ? "Yes" : "No") + "\nServer: " + p.server +
                "\nPort: " + std::to_string(p.port) +
                "\nAuthenticated Proxy Enabled: " + (p.authenticated ? "1" : "0") + "\n",
            "", 0};
  }
  if (cmd == "-setwebproxy" || cmd == "-setsecurewebproxy" || cmd == "-setsocksfirewallproxy") {
    int port = 0;
    bool auth = false;
    if (!parse_port(a[3], port)) return invalid();
    if (a.size() >= 5 && !parse_on_off(a[4], auth)) return invalid();
    ProxySetting& p = proxy_for(*s, cmd);
    // Setting a server also turns the proxy on and replaces the whole setting, so leaving out the
    // fifth argument resets authentication to off.
    p = {true, a[2], port, auth};
    changed = true;
    return {};
  }
  if (cmd == "-setwebproxystate" || cmd == "-setsecurewebproxystate" ||
      cmd == "-setsocksfirewallproxystate") {
    bool on = false;
    if (!parse_on_off(a[2], on)) return invalid();
    // Flips only the switch; the server and port stay, so a proxy can be turned off and on again
    // without naming them.
    proxy_for(*s, cmd).enabled = on;
    changed = true;
    return {};
  }
  if (cmd == "-getproxybypassdomains") {
    if (s->bypass.empty()) return {"There aren't any bypass domain names set on " + s->name + ".\n", "", 0};
    std::string out;
    for (const std::string& d : s->bypass) out += d + "\n";
    return {out, "", 0};
  }
  if (cmd == "-setproxybypassdomains") {
    // "Empty" clears the list only when it is the sole value and spelled exactly so; next to other
    // values it is stored as an ordinary domain.
    if (a.size() == 3 && a[2] == "Empty") s->bypass.clear();
    else s->bypass.assign(a.begin() + 2, a.end());
    changed = true;
    return {};
  }
  if (cmd == "-getdnsservers") {
    if (s->dns.empty()) return {"There aren't any DNS Servers set on " + s->name + ".\n", "", 0};
    std::string out;
    for (const std::string& d : s->dns) out += d + "\n";
    return {out, "", 0};
  }
  if (cmd == "-setdnsservers") {
    if (a.size() == 3 && a[2] == "Empty") {
      s->dns.clear();
    } else {
      // Every address is checked before the list is replaced, so one bad entry keeps the old
      // servers. "Empty" beside other values is rejected here, since it is not an address.
      for (std::size_t i = 2; i < a.size(); ++i)
        if (!valid_ip(a[i])) return {"", a[i] + " is not a valid IP address.\n" + kInvalid, kInvalidStatus};
      s->dns.assign(a.begin() + 2, a.end());
    }
    changed = true;
    return {};
  }
  if (cmd == "-getinfo") return {getinfo(state, *s), "", 0};
  if (cmd == "-setv6off" || cmd == "-setv6automatic" || cmd == "-setv6linklocal" ||
      cmd == "-setv6manual") {
    s->ipv6 = cmd == "-setv6off"         ? kV6Off
              : cmd == "-setv6automatic" ? kV6Automatic
              : cmd == "-setv6linklocal" ? kV6LinkLocal
                                         : kV6Manual;
    changed = true;
    return {};
  }
  if (cmd == "-getnetworkserviceenabled") return {s->enabled ? "Enabled\n" : "Disabled\n", "", 0};
  // -setnetworkserviceenabled
  bool on = false;
  // Reached by elimination: a command added to the arity table without its own branch above would
  // land here and read a[2].
  if (!parse_on_off(a[2], on)) return invalid();
  s->enabled = on;
  changed = true;
  return {};
}

namespace {

// Never shortens: text longer than the width is returned whole and pushes later columns to the
// right.
std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// One routing table line in macOS's columns: destination and gateway in
// 19 columns each, flags left and interface right in 25, expiry right in 7.
std::string route_line(const std::string& dest, const std::string& gateway,
                       const std::string& flags, const std::string& netif,
                       const std::string& expire) {
  std::string line = pad(dest, 18) + " " + pad(gateway, 18) + " " + flags;
  // Flags and interface share 25 columns: "UGScg" and "en0" use 8, so 17 spaces go between them.
  // At least one space is kept when they would fill the field.
  std::size_t used = flags.size() + netif.size();
  line.append(used < 25 ? 25 - used : 1, ' ');
  line += netif;
  line += ' ';
  if (expire.size() < 6) line.append(6 - expire.size(), ' ');
  line += expire;
  return line + "\n";
}

std::string network_text(std::uint32_t addr, int prefix) {
  std::uint32_t net = addr & mask_bits(prefix);
  if (prefix == 8) return std::to_string(net >> 24);
  if (prefix == 16) return std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 255);
  if (prefix == 24)
    return std::to_string(net >> 24) + "." + std::to_string((net >> 16) & 255) + "." +
           std::to_string((net >> 8) & 255);
  return format_ipv4(net) + "/" + std::to_string(prefix);
}

// Numbers interfaces from 1 in state order, so reordering them changes the link numbers and scope
// ids shown. An unknown device gets the number after the last.
std::size_t if_index(const NetState& state, const std::string& device) {
  for (std::size_t i = 0; i < state.interfaces.size(); ++i)
    if (state.interfaces[i].device == device) return i + 1;
  return state.interfaces.size() + 1;
}

std::string inet_table(const NetState& state) {
  std::string out = "Internet:\n";
  out += pad("Destination", 19) + pad("Gateway", 19) + "Flags               Netif Expire\n";
  bool first = true;
  for (const Route& r : state.routes) {
    // A gateway that names a link gets flags without the G. The first route prints as "UGScg" or
    // "UCSg", and later ones gain an I, as in "UGScIg".
    bool link = r.gateway.rfind("link#", 0) == 0;
    std::string flags = link ? "UCS" : "UGSc";
    if (!first) flags += "I";
    flags += "g";
    out += route_line("default", r.gateway, flags, r.device, r.expire);
    first = false;
  }
  for (const Interface& i : state.interfaces) {
    if (i.inet.empty()) continue;
    std::string link = "link#" + std::to_string(if_index(state, i.device));
    if (i.device.rfind("lo", 0) == 0) {
      out += route_line("127", "127.0.0.1", "UCS", i.device, "");
      out += route_line("127.0.0.1", "127.0.0.1", "UH", i.device, "");
      continue;
    }
    std::uint32_t addr = parse_ipv4(i.inet);
    out += route_line(network_text(addr, i.prefix), link, "UCS", i.device, "!");
    std::string router = router_of(state, i.device);
    // A router that is itself a link name has no host address, so it gets no /32 line.
    if (!router.empty() && router.rfind("link#", 0) != 0)
      out += route_line(router + "/32", link, "UCS", i.device, "!");
    out += route_line(i.inet + "/32", link, "UCS", i.device, "!");
  }
  return out;
}

std::string inet6_table(const NetState& state) {
  std::string out = "Internet6:\n";
  out += pad("Destination", 40) + pad("Gateway", 40) + "Flags         Netif Expire\n";
  for (const Interface& i : state.interfaces) {
    if (!i.inet6) continue;
    if (i.device.rfind("lo", 0) == 0) {
      out += pad("::1", 40) + pad("::1", 40) + "UHL             " + i.device + "\n";
      continue;
    }
    out += pad("fe80::%" + i.device + "/64", 40) + pad("link#" + std::to_string(if_index(state, i.device)), 40) +
           "UCI             " + i.device + "\n";
  }
  return out;
}

}  // namespace

ToolOutput run_netstat(const NetState& state, const std::vector<std::string>& args) {
  const char* usage =
      "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n"
      "       netstat -r [-Aaln] [-f address_family]\n";
  bool routes = false;
  std::string family;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f") {
      if (i + 1 >= args.size()) return {"", std::string("netstat: option requires an argument -- f\n") + usage, 1};
      // Takes the next argument as the value and skips it in the loop. When -f is repeated, the
      // last family wins.
      family = args[++i];
      if (family != "inet" && family != "inet6")
        return {"", "netstat: " + family + ": unknown address family\n", 1};
      continue;
    }
    if (a.size() < 2 || a[0] != '-') return {"", usage, 1};
    // Letters may be joined, so "-rn" and "-r -n" mean the same. The n is accepted without effect,
    // because the tables are always numeric.
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'r') routes = true;
      else if (a[k] != 'n') return {"", std::string("netstat: illegal option -- ") + a[k] + "\n" + usage, 1};
    }
  }
  if (!routes) return {"", usage, 1};
  std::string out = "Routing tables\n\n";
  if (family.empty() || family == "inet") out += inet_table(state);
  if (family.empty()) out += "\n";
  if (family.empty() || family == "inet6") out += inet6_table(state);
  return {out, "", 0};
}

namespace {

std::string hex_mask(int prefix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mask_bits(prefix));
  return buf;
}

std::string describe_interface(const NetState& state, const Interface& i) {
  const std::string& d = i.device;
  std::size_t index = if_index(state, d);
  char scope[16];
  // The scope is hexadecimal, so the tenth interface shows 0xa, while the made-up address further
  // down appends 4000 plus the index in decimal digits.
  std::snprintf(scope, sizeof scope, "0x%zx", index);
  std::string out;
  bool loopback = d.rfind("lo", 0) == 0;
  bool tunnel = d.rfind("utun", 0) == 0;
  if (loopback) {
    out += d + ": flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n";
    out += "\toptions=1203<RXCSUM,TXCSUM,TXSTATUS,SW_TIMESTAMP>\n";
  } else if (tunnel) {
    out += d + ": flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n";
  } else {
    out += d + ": flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n";
    out += "\toptions=6460<TSO4,TSO6,CHANNEL_IO,PARTIAL_CSUM,ZEROINVERT_CSUM>\n";
  }
  if (!i.ether.empty()) out += "\tether " + i.ether + "\n";
  if (i.inet6) {
    if (loopback) {
      out += "\tinet6 ::1 prefixlen 128 \n";
      out += "\tinet6 fe80::1%" + d + " prefixlen 64 scopeid " + scope + " \n";
    } else {
      out += "\tinet6 fe80::1c5e:8f2a:9d3b:" + std::to_string(4000 + index) + "%" + d +
             " prefixlen 64 " + (tunnel ? "" : "secured ") + "scopeid " + scope + " \n";
    }
  }
  if (!i.inet.empty()) {
    if (loopback) {
      out += "\tinet " + i.inet + " netmask " + hex_mask(i.prefix) + "\n";
    } else if (tunnel) {
      out += "\tinet " + i.inet + " --> " + i.inet + " netmask " + hex_mask(i.prefix) + "\n";
    } else {
      std::uint32_t addr = parse_ipv4(i.inet);
      out += "\tinet " + i.inet + " netmask " + hex_mask(i.prefix) + " broadcast " +
             format_ipv4(addr | ~mask_bits(i.prefix)) + "\n";
    }
  }
  out += "\tnd6 options=201<PERFORMNUD,DAD>\n";
  if (!loopback && !tunnel)
    out += std::string("\tmedia: autoselect") + (i.status == "active" ? "" : " (none)") + "\n";
  if (!i.status.empty()) out += "\tstatus: " + i.status + "\n";
  return out;
}

}  // namespace

ToolOutput run_ifconfig(const NetState& state, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::string out;
    for (const Interface& i : state.interfaces) out += describe_interface(state, i);
    return {out, "", 0};
  }
  if (args.size() == 1 && args[0] == "-l") {
    std::string out;
    for (const Interface& i : state.interfaces) out += (out.empty() ? "" : " ") + i.device;
    return {out + "\n", "", 0};
  }
  const Interface* i = state.interface(args[0]);
  if (!i) return {"", "ifconfig: interface " + args[0] + " does not exist\n", 1};
  // The name is looked up first, so an unknown interface is reported as missing even with extra
  // arguments. On a known one, anything more is refused, which keeps this tool read-only.
  if (args.size() > 1) return {"", "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n", 1};
  return {describe_interface(state, *i), "", 0};
}

ToolOutput simulate(std::string_view tool, NetState& state, const std::vector<std::string>& args,
                    bool& changed) {
  if (tool == "networksetup") return run_networksetup(state, args, changed);
  if (tool == "netstat") return run_netstat(state, args);
  if (tool == "ifconfig") return run_ifconfig(state, args);
  return {"", std::string(tool) + ": not a simulated tool\n", 127};
}

namespace {

// An empty command or target matches anything, while the tool must always be equal. The target is
// compared with the second argument, which for most networksetup commands is the service.
bool matches(const Fault& f, std::string_view tool, const std::vector<std::string>& args) {
  if (f.tool != tool) return false;
  if (!f.command.empty() && (args.empty() || args[0] != f.command)) return false;
  if (!f.target.empty() && (args.size() < 2 || args[1] != f.target)) return false;
  return true;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into t, so a signal resumes the wait instead of restarting
  // it. For 1500 ms, t starts as 1 s and 500000000 ns.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

ToolOutput broken(const std::string& error) { return {"", "macsim: " + error + "\n", 70}; }

}  // namespace

ToolOutput call_tool(const Store& store, std::string_view tool, const std::vector<std::string>& args) {
  std::string error;
  std::optional<Fault> fault;
  ToolOutput result;
  {
    brox::UniqueFd held = store.lock(error);
    if (!held) return broken(error);
    std::vector<std::string> record{std::string(tool)};
    record.insert(record.end(), args.begin(), args.end());
    // Logged before the state is read, so a call that then fails or is replaced by a fault has
    // already been handed to the log.
    store.append_call(record);
    std::optional<NetState> state = store.read(error);
    if (!state) return broken(error);
    bool changed = false;
    for (auto it = state->faults.begin(); it != state->faults.end(); ++it) {
      if (!matches(*it, tool, args)) continue;
      // Copied out because the entry may be erased on the next line and is still needed after the
      // lock is gone. A count of 1 drops to 0 and removes the entry, 3 leaves 2, and 0 or less
      // never runs out. Only the first match applies.
      fault = *it;
      if (it->times > 0 && --it->times == 0) state->faults.erase(it);
      changed = true;
      break;
    }
    bool replaced = fault && (fault->status || fault->out);
    // Without a fault, or with one that only adds error text, the call finishes under this first
    // lock. The write covers both the used-up fault and the tool's own edit.
    if (!fault || (!replaced && fault->hang_ms == 0)) {
      result = simulate(tool, *state, args, changed);
      if (fault) result.err = fault->err + result.err;
      if (changed && !store.write(*state, error)) return broken(error);
      return result;
    }
    // The used-up fault is stored before the lock is released, so another call made during the
    // wait cannot take the same turn.
    if (changed && !store.write(*state, error)) return broken(error);
  }
  // A fault that hangs or replaces the call.
  if (fault->hang_ms > 0) sleep_ms(fault->hang_ms);
  // A fault with a status or output stands in for the tool, which is never run, so the requested
  // change is not made. A missing status counts as 0 and missing output as empty.
  if (fault->status || fault->out) return {fault->out.value_or(""), fault->err, fault->status.value_or(0)};
  bool changed = false;
  brox::UniqueFd held = store.lock(error);
  if (!held) return broken(error);
  // The state is read afresh because other calls may have changed it during the wait; writing back
  // the earlier copy would undo their edits. Faults are not matched a second time.
  std::optional<NetState> state = store.read(error);
  if (!state) return broken(error);
  result = simulate(tool, *state, args, changed);
  result.err = fault->err + result.err;
  if (changed && !store.write(*state, error)) return broken(error);
  return result;
}

}  // namespace macsim
