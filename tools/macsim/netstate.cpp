/*
 * Builds the simulated network state from a named layout or from text, and turns it back into
 * text. format_state and parse_state are a pair: one record per line, whose first field is a
 * letter for the kind, so a change to the fields of one needs the same change in the other. A
 * service's proxy, bypass and DNS lines name their service, so they must follow its "S" line.
 * describe_state only prints for people and nothing here reads its output back.
 */
#include "netstate.hpp"

#include <charconv>

#include "record.hpp"

namespace macsim {

// The first match wins when names repeat, and null means no match. The pointer aims into the
// vector, so adding or removing services can leave it dangling.
Service* NetState::service(std::string_view name) {
  for (Service& s : services)
    if (s.name == name) return &s;
  return nullptr;
}

const Service* NetState::service(std::string_view name) const {
  // Casting const away lets both overloads share one search. The search changes nothing, and the
  // result becomes const again on return.
  return const_cast<NetState*>(this)->service(name);
}

// Same contract as service(): first match, null for none, and valid only until the interfaces
// vector changes.
Interface* NetState::interface(std::string_view device) {
  for (Interface& i : interfaces)
    if (i.device == device) return &i;
  return nullptr;
}

const Interface* NetState::interface(std::string_view device) const {
  return const_cast<NetState*>(this)->interface(device);
}

namespace {

Service make_service(std::string name, std::string port, std::string device, bool enabled = true) {
  Service s;
  s.name = std::move(name);
  s.hardware_port = std::move(port);
  s.device = std::move(device);
  s.enabled = enabled;
  return s;
}

Interface make_iface(std::string device, std::string status, std::string inet, int prefix,
                     std::string ether, bool inet6 = true) {
  Interface i;
  i.device = std::move(device);
  i.status = std::move(status);
  i.inet = std::move(inet);
  i.prefix = prefix;
  i.ether = std::move(ether);
  i.inet6 = inet6;
  return i;
}

NetState default_layout() {
  NetState s;
  s.services.push_back(make_service("Wi-Fi", "Wi-Fi", "en0"));
  s.services.push_back(make_service("Ethernet", "Ethernet", "en5"));
  s.services.push_back(make_service("Thunderbolt Bridge", "Thunderbolt Bridge", "bridge0"));
  s.services.push_back(make_service("iPhone USB", "iPhone USB", "en6", false));
  s.interfaces.push_back(make_iface("lo0", "", "127.0.0.1", 8, ""));
  s.interfaces.push_back(make_iface("en0", "active", "192.168.1.23", 24, "a4:83:e7:2b:10:01"));
  s.interfaces.push_back(make_iface("en5", "inactive", "", 24, "00:e0:4c:68:01:5a", false));
  s.interfaces.push_back(make_iface("bridge0", "inactive", "", 24, "36:0f:a2:c1:d4:00", false));
  s.interfaces.push_back(make_iface("en6", "inactive", "", 24, "ca:1d:88:4b:20:7e", false));
  // The empty status means "no status line", which also keeps this interface out of the "offline"
  // change in layout().
  s.interfaces.push_back(make_iface("utun0", "", "", 24, ""));
  s.routes.push_back({"en0", "192.168.1.1", ""});
  return s;
}

}  // namespace

// Each variant starts from default_layout() and edits it, except "empty", which keeps only the
// loopback interface. An unknown name gives nullopt.
std::optional<NetState> layout(std::string_view name) {
  if (name == "default") return default_layout();
  if (name == "ethernet") {
    // The two interfaces are overwritten in place, which keeps the interface order. The
    // dereferences depend on default_layout() containing en0 and en5.
    NetState s = default_layout();
    *s.interface("en0") = make_iface("en0", "inactive", "", 24, "a4:83:e7:2b:10:01", false);
    *s.interface("en5") = make_iface("en5", "active", "10.0.0.5", 24, "00:e0:4c:68:01:5a");
    s.routes = {{"en5", "10.0.0.1", ""}};
    return s;
  }
  if (name == "vpn") {
    NetState s = default_layout();
    s.interfaces.push_back(make_iface("utun4", "", "10.8.0.2", 24, ""));
    // Routes are kept in table order, so the tunnel's route goes in front of the en0 one.
    s.routes.insert(s.routes.begin(), Route{"utun4", "link#12", ""});
    return s;
  }
  if (name == "offline") {
    NetState s = default_layout();
    // lo0 and interfaces without a status, here utun0, stay as they are. The others become
    // inactive and lose their IPv4 address, but keep their prefix and inet6 flag.
    for (Interface& i : s.interfaces)
      if (i.device != "lo0" && !i.status.empty()) {
        i.status = "inactive";
        i.inet.clear();
      }
    s.routes.clear();
    return s;
  }
  if (name == "empty") {
    NetState s;
    s.interfaces.push_back(make_iface("lo0", "", "127.0.0.1", 8, ""));
    return s;
  }
  return std::nullopt;
}

namespace {

// k must be 0, 1 or 2, since it indexes the array unchecked. The order has to match proxy_of() and
// the name lookup in parse_state().
const char* proxy_kind(int k) {
  static const char* names[] = {"web", "secure", "socks"};
  return names[k];
}

ProxySetting& proxy_of(Service& s, int k) {
  return k == 0 ? s.web : k == 1 ? s.secure : s.socks;
}

// The whole text must be one decimal int: "-1" passes, while "", "80x" and a value too large for
// int fail. "80x" still stores 80 in `out`, so callers must heed the result.
bool parse_int(std::string_view text, int& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && p == end;
}

bool parse_flag(std::string_view text, bool& out) {
  if (text == "1") out = true;
  else if (text == "0") out = false;
  else return false;
  return true;
}

}  // namespace

std::string format_state(const NetState& state) {
  std::string text;
  auto add = [&](const std::vector<std::string>& fields) {
    text += encode_record(fields);
    text += '\n';
  };
  for (const Service& s : state.services) {
    add({"S", s.name, s.hardware_port, s.device, s.enabled ? "1" : "0", s.ipv6});
    for (int k = 0; k < 3; ++k) {
      const ProxySetting& p = proxy_of(const_cast<Service&>(s), k);
      // A proxy equal to the default gets no line. Parsing then leaves the default in place, so
      // nothing is lost.
      if (p == ProxySetting{}) continue;
      add({"P", s.name, proxy_kind(k), p.enabled ? "1" : "0", p.server, std::to_string(p.port),
           p.authenticated ? "1" : "0"});
    }
    // An empty list is likewise left out, because a service without a "B" line parses with an
    // empty one.
    if (!s.bypass.empty()) {
      std::vector<std::string> f{"B", s.name};
      f.insert(f.end(), s.bypass.begin(), s.bypass.end());
      add(f);
    }
    if (!s.dns.empty()) {
      std::vector<std::string> f{"D", s.name};
      f.insert(f.end(), s.dns.begin(), s.dns.end());
      add(f);
    }
  }
  for (const Interface& i : state.interfaces)
    add({"I", i.device, i.status, i.inet, std::to_string(i.prefix), i.inet6 ? "1" : "0", i.ether});
  for (const Route& r : state.routes) add({"R", r.device, r.gateway, r.expire});
  // "-" stands for an unset status or output. Output that is set gets a leading "=", so empty
  // output is "=" and the output "-" is "=-", both distinct from unset.
  for (const Fault& f : state.faults)
    add({"F", f.tool, f.command, f.target, f.status ? std::to_string(*f.status) : "-",
         f.out ? "=" + *f.out : "-", f.err, std::to_string(f.hang_ms), std::to_string(f.times)});
  return text;
}

std::optional<NetState> parse_state(std::string_view text) {
  NetState state;
  // Takes one line per round. The last line may lack its newline, blank lines are skipped, and
  // empty text yields an empty state rather than a failure.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string> f = decode_record(line);
    const std::string& kind = f[0];
    // The sizes count the kind letter too. A known kind with the wrong number of fields falls
    // through to the last branch and rejects the whole text.
    if (kind == "S" && f.size() == 6) {
      Service s = make_service(f[1], f[2], f[3]);
      if (!parse_flag(f[4], s.enabled)) return std::nullopt;
      s.ipv6 = f[5];
      state.services.push_back(std::move(s));
    } else if (kind == "P" && f.size() == 7) {
      // The service must already have been read, so a proxy line ahead of its "S" line fails.
      Service* s = state.service(f[1]);
      int k = f[2] == "web" ? 0 : f[2] == "secure" ? 1 : f[2] == "socks" ? 2 : -1;
      if (!s || k < 0) return std::nullopt;
      ProxySetting& p = proxy_of(*s, k);
      p.server = f[4];
      if (!parse_flag(f[3], p.enabled) || !parse_int(f[5], p.port) ||
          !parse_flag(f[6], p.authenticated))
        return std::nullopt;
    } else if ((kind == "B" || kind == "D") && f.size() >= 2) {
      Service* s = state.service(f[1]);
      if (!s) return std::nullopt;
      (kind == "B" ? s->bypass : s->dns).assign(f.begin() + 2, f.end());
    } else if (kind == "I" && f.size() == 7) {
      // The prefix 0 is a placeholder that parse_int() replaces on the next line.
      Interface i = make_iface(f[1], f[2], f[3], 0, f[6]);
      if (!parse_int(f[4], i.prefix) || !parse_flag(f[5], i.inet6)) return std::nullopt;
      state.interfaces.push_back(std::move(i));
    } else if (kind == "R" && f.size() == 4) {
      state.routes.push_back({f[1], f[2], f[3]});
    } else if (kind == "F" && f.size() == 9) {
      Fault fault;
      fault.tool = f[1];
      fault.command = f[2];
      fault.target = f[3];
      if (f[4] != "-") {
        int st = 0;
        if (!parse_int(f[4], st)) return std::nullopt;
        fault.status = st;
      }
      // Dropping the "=" leaves the output itself, so "=" alone becomes set but empty. Without
      // "=", only "-" is accepted.
      if (!f[5].empty() && f[5][0] == '=') fault.out = f[5].substr(1);
      else if (f[5] != "-") return std::nullopt;
      fault.err = f[6];
      if (!parse_int(f[7], fault.hang_ms) || !parse_int(f[8], fault.times)) return std::nullopt;
      state.faults.push_back(std::move(fault));
    } else {
      return std::nullopt;
    }
  }
  return state;
}

namespace {

std::string describe_proxy(const char* label, const ProxySetting& p) {
  std::string s = label;
  // Both words fill four characters, so the columns line up.
  s += p.enabled ? " on " : " off";
  // The address is shown even for a disabled proxy, and a port without a server prints as ":8080".
  if (!p.server.empty() || p.port != 0) s += " " + p.server + ":" + std::to_string(p.port);
  if (p.authenticated) s += " (authenticated)";
  return s;
}

std::string join(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string s;
  for (const std::string& i : items) {
    if (!s.empty()) s += ' ';
    s += i;
  }
  return s;
}

}  // namespace

std::string describe_state(const NetState& state) {
  std::string text = "services (* disabled):\n";
  for (const Service& s : state.services) {
    text += (s.enabled ? "    " : "  * ") + s.name + "  [" + s.hardware_port + ", " +
            (s.device.empty() ? "no device" : s.device) + "]\n";
    text += "      " + describe_proxy("web", s.web) + "  " + describe_proxy("secure", s.secure) + "  " +
            describe_proxy("socks", s.socks) + "\n";
    text += "      bypass: " + join(s.bypass) + "  dns: " + join(s.dns) + "  ipv6: " + s.ipv6 + "\n";
  }
  text += "interfaces:\n";
  for (const Interface& i : state.interfaces) {
    text += "    " + i.device + " " + (i.status.empty() ? "-" : i.status);
    if (!i.inet.empty()) text += " " + i.inet + "/" + std::to_string(i.prefix);
    if (i.inet6) text += " inet6";
    text += "\n";
  }
  text += "default routes:\n";
  for (const Route& r : state.routes)
    text += "    via " + r.gateway + " on " + r.device + (r.expire.empty() ? "" : " expire " + r.expire) + "\n";
  if (state.routes.empty()) text += "    none\n";
  if (!state.faults.empty()) text += "faults:\n";
  for (const Fault& f : state.faults) {
    text += "    " + f.tool + " " + (f.command.empty() ? "*" : f.command) + " " + (f.target.empty() ? "*" : f.target);
    if (f.status) text += " status=" + std::to_string(*f.status);
    // Encoding the text as a one-field record keeps multi-line output on one line of the summary.
    if (f.out) text += " out=" + encode_record({*f.out});
    if (!f.err.empty()) text += " err=" + encode_record({f.err});
    if (f.hang_ms) text += " hang=" + std::to_string(f.hang_ms);
    // A negative count means no limit and is not shown, whereas 0 is printed.
    if (f.times >= 0) text += " times=" + std::to_string(f.times);
    text += "\n";
  }
  return text;
}

}  // namespace macsim
