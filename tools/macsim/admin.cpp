// The admin entry of the network simulator: "macsim-net COMMAND ...".
#include <cctype>
#include <charconv>

#include "record.hpp"
#include "tools.hpp"

namespace macsim {

namespace {

// Sets up and inspects the simulated network from the command line. admin answers help, show, dump
// and calls directly; every other command goes through store.update, where apply reads the
// arguments and changes the NetState in place. apply returns an error text, with the empty text
// meaning success, and admin turns that into the callback's result and the final output. Wrong
// usage ends with status 2 and the help text, a failure of the store with status 1.
const char* kHelp =
    "usage: macsim-net COMMAND [ARGS]\n"
    "  show                              readable summary of the network settings\n"
    "  dump                              the state file\n"
    "  reset [default|ethernet|vpn|offline|empty]\n"
    "  service add NAME [port=HW] [dev=DEVICE] [enabled=0|1] [at=INDEX]\n"
    "  service remove|enable|disable NAME\n"
    "  proxy NAME web|secure|socks [enabled=0|1] [server=HOST] [port=N] [auth=0|1]\n"
    "  bypass NAME [DOMAIN...]           replace the bypass domains (none: clear)\n"
    "  dns NAME [SERVER...]              replace the DNS servers (none: clear)\n"
    "  ipv6 NAME Automatic|Off|Manual|Link-local\n"
    "  iface DEV [status=active|inactive|none] [inet=ADDR[/PREFIX]|none] [inet6=0|1] [ether=MAC]\n"
    "  iface DEV remove\n"
    "  route clear | route add DEV GATEWAY [EXPIRE] | route remove DEV\n"
    "  fault TOOL [command=ARG1] [target=ARG2] [status=N] [out=TEXT] [err=TEXT] [hang=MS] [times=N]\n"
    "  fault clear\n"
    "  calls [clear]                     the tool calls so far, one per line\n";

ToolOutput usage_error(const std::string& why) { return {"", "macsim-net: " + why + "\n" + kHelp, 2}; }

// The whole text has to be a number: a sign is accepted only as "-", and an overflow fails. "12x"
// fails too but has already put 12 into `out`, so callers must not use `out` after false.
bool to_int(std::string_view text, int& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && p == text.data() + text.size();
}

// Accepts just these lower-case words and leaves `out` untouched otherwise.
bool to_flag(std::string_view text, bool& out) {
  if (text == "1" || text == "on" || text == "yes") out = true;
  else if (text == "0" || text == "off" || text == "no") out = false;
  else return false;
  return true;
}

// Splits "key=value" options; false on an argument without "=".
bool options(const std::vector<std::string>& args, std::size_t from,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (std::size_t i = from; i < args.size(); ++i) {
    // The first "=" separates, so a value may contain more of them: "err=a=b" gives "err" and
    // "a=b". Repeated keys are all kept in order, and the callers apply them in turn, so the last
    // one wins.
    std::size_t eq = args[i].find('=');
    if (eq == std::string::npos) return false;
    out.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  return true;
}

std::string quote(const std::string& arg) {
  // An empty argument has to be quoted, or it would vanish from the line.
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./:,*@%+=").find(c) != std::string_view::npos))
      plain = false;
  if (plain) return arg;
  std::string q = "'";
  // Inside single quotes nothing can be escaped, so the quote is closed, the character written and
  // the quote opened again: it's becomes 'it'\''s'. Newlines and tabs are written as $'\n' and
  // $'\t', which keeps each call on one line.
  for (char c : arg) {
    if (c == '\'') q += "'\\''";
    else if (c == '\n') q += "'$'\\n''";
    else if (c == '\t') q += "'$'\\t''";
    else q += c;
  }
  return q + "'";
}

// Applies one state-changing admin command; an error text when it fails.
std::string apply(NetState& st, const std::vector<std::string>& a) {
  // Needs at least one argument, which admin checks first. Options are applied one by one, so an
  // error can leave `st` partly changed: a valid enabled=1 before a bad port is already set when
  // the error returns.
  const std::string& cmd = a[0];
  // The pointer leads into st.services and holds only until that list changes.
  auto need_service = [&](const std::string& name, Service*& s) -> std::string {
    s = st.service(name);
    return s ? "" : "no service " + name;
  };
  if (cmd == "reset") {
    if (a.size() > 2) return "reset takes one layout";
    // Without a name the layout is "default".
    std::optional<NetState> l = layout(a.size() == 2 ? a[1] : "default");
    if (!l) return "unknown layout " + a[1];
    // Replaces everything in the state, including routes and faults set up before.
    st = *l;
    return "";
  }
  if (cmd == "service") {
    if (a.size() < 3) return "service needs a subcommand and a name";
    const std::string& sub = a[1];
    const std::string& name = a[2];
    if (sub == "add") {
      // Names have to be unique because the other commands find a service by its name alone.
      if (st.service(name)) return "service " + name + " exists";
      Service s;
      s.name = name;
      // Holds unless port= gives another one.
      s.hardware_port = name;
      int at = -1;
      std::vector<std::pair<std::string, std::string>> opts;
      if (!options(a, 3, opts)) return "service add takes key=value options";
      for (auto& [k, v] : opts) {
        if (k == "port") s.hardware_port = v;
        else if (k == "dev") s.device = v;
        else if (k == "enabled") { if (!to_flag(v, s.enabled)) return "bad enabled=" + v; }
        else if (k == "at") { if (!to_int(v, at)) return "bad at=" + v; }
        else return "unknown option " + k;
      }
      // A missing, negative or too large index appends. With three services, at=1 makes the new
      // one second, and at=3 or at=9 puts it last.
      if (at < 0 || static_cast<std::size_t>(at) > st.services.size()) st.services.push_back(s);
      else st.services.insert(st.services.begin() + at, s);
      return "";
    }
    // "add" has returned by now, and the other subcommands take nothing after the name.
    if (a.size() != 3) return "service " + sub + " takes one name";
    Service* s = nullptr;
    if (std::string e = need_service(name, s); !e.empty()) return e;
    if (sub == "remove") {
      // The pointer's distance from the start of the list is the index to erase; `s` must not be
      // used afterwards.
      st.services.erase(st.services.begin() + (s - st.services.data()));
    } else if (sub == "enable" || sub == "disable") {
      s->enabled = sub == "enable";
    } else {
      return "unknown service subcommand " + sub;
    }
    return "";
  }
  if (cmd == "proxy") {
    if (a.size() < 3) return "proxy needs a service and a kind";
    Service* s = nullptr;
    if (std::string e = need_service(a[1], s); !e.empty()) return e;
    ProxySetting* p = a[2] == "web" ? &s->web : a[2] == "secure" ? &s->secure : a[2] == "socks" ? &s->socks : nullptr;
    if (!p) return "unknown proxy kind " + a[2];
    std::vector<std::pair<std::string, std::string>> opts;
    if (!options(a, 3, opts)) return "proxy takes key=value options";
    for (auto& [k, v] : opts) {
      if (k == "enabled") { if (!to_flag(v, p->enabled)) return "bad enabled=" + v; }
      else if (k == "server") p->server = v;
      else if (k == "port") { if (!to_int(v, p->port)) return "bad port=" + v; }
      else if (k == "auth") { if (!to_flag(v, p->authenticated)) return "bad auth=" + v; }
      else return "unknown option " + k;
    }
    return "";
  }
  if (cmd == "bypass" || cmd == "dns") {
    // Only the service is required: what follows it becomes the new list, and if nothing follows
    // the list is cleared.
    if (a.size() < 2) return cmd + " needs a service";
    Service* s = nullptr;
    if (std::string e = need_service(a[1], s); !e.empty()) return e;
    (cmd == "dns" ? s->dns : s->bypass).assign(a.begin() + 2, a.end());
    return "";
  }
  if (cmd == "ipv6") {
    if (a.size() != 3) return "ipv6 needs a service and a mode";
    Service* s = nullptr;
    if (std::string e = need_service(a[1], s); !e.empty()) return e;
    // Compared exactly, upper and lower case included.
    for (const char* m : {kV6Automatic, kV6Off, kV6Manual, kV6LinkLocal})
      if (a[2] == m) {
        s->ipv6 = m;
        return "";
      }
    return "unknown IPv6 mode " + a[2];
  }
  if (cmd == "iface") {
    if (a.size() < 2) return "iface needs a device";
    Interface* i = st.interface(a[1]);
    // Tested before the block below, which would otherwise create the very device that is to be
    // removed.
    if (a.size() == 3 && a[2] == "remove") {
      if (!i) return "no interface " + a[1];
      st.interfaces.erase(st.interfaces.begin() + (i - st.interfaces.data()));
      return "";
    }
    // An unknown device is created on first mention, even without options. The pointer is taken
    // after push_back, which may move the list.
    if (!i) {
      Interface fresh;
      fresh.device = a[1];
      st.interfaces.push_back(fresh);
      i = &st.interfaces.back();
    }
    std::vector<std::pair<std::string, std::string>> opts;
    if (!options(a, 2, opts)) return "iface takes key=value options";
    for (auto& [k, v] : opts) {
      if (k == "status") {
        if (v != "active" && v != "inactive" && v != "none") return "bad status=" + v;
        i->status = v == "none" ? "" : v;
      } else if (k == "inet") {
        if (v == "none") {
          i->inet.clear();
          continue;
        }
        std::size_t slash = v.find('/');
        i->inet = v.substr(0, slash);
        if (slash != std::string::npos && !to_int(v.substr(slash + 1), i->prefix)) return "bad prefix in " + v;
      } else if (k == "inet6") {
        if (!to_flag(v, i->inet6)) return "bad inet6=" + v;
      } else if (k == "ether") {
        i->ether = v;
      } else {
        return "unknown option " + k;
      }
    }
    return "";
  }
  if (cmd == "route") {
    if (a.size() == 2 && a[1] == "clear") {
      st.routes.clear();
      return "";
    }
    if ((a.size() == 4 || a.size() == 5) && a[1] == "add") {
      // The device is not looked up among the interfaces, and a device may have several routes.
      st.routes.push_back({a[2], a[3], a.size() == 5 ? a[4] : ""});
      return "";
    }
    if (a.size() == 3 && a[1] == "remove") {
      // Removes all routes of the device; having none is not an error.
      std::erase_if(st.routes, [&](const Route& r) { return r.device == a[2]; });
      return "";
    }
    return "route: clear, add DEV GATEWAY [EXPIRE] or remove DEV";
  }
  if (cmd == "fault") {
    if (a.size() == 2 && a[1] == "clear") {
      st.faults.clear();
      return "";
    }
    if (a.size() < 2) return "fault needs a tool";
    Fault f;
    f.tool = a[1];
    if (f.tool != "networksetup" && f.tool != "netstat" && f.tool != "ifconfig") return "unknown tool " + f.tool;
    std::vector<std::pair<std::string, std::string>> opts;
    if (!options(a, 2, opts)) return "fault takes key=value options";
    for (auto& [k, v] : opts) {
      int n = 0;
      if (k == "command") f.command = v;
      else if (k == "target") f.target = v;
      else if (k == "out") f.out = v;
      else if (k == "err") f.err = v;
      else if (k == "status" || k == "hang" || k == "times") {
        // "times" takes -1 or a number from 1 up, so 0 and -2 are refused; "status" and "hang"
        // take 0 and up.
        if (!to_int(v, n) || (k == "times" ? n == 0 || n < -1 : n < 0)) return "bad " + k + "=" + v;
        if (k == "status") f.status = n;
        else if (k == "hang") f.hang_ms = n;
        else f.times = n;
      } else {
        return "unknown option " + k;
      }
    }
    // Faults add up in the order given until "fault clear" or a reset.
    st.faults.push_back(f);
    return "";
  }
  return "unknown command " + cmd;
}

}  // namespace

ToolOutput admin(const Store& store, const std::vector<std::string>& args) {
  // The help text is the same either way, but a call without arguments counts as wrong usage and
  // ends with 2.
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help")
    return {kHelp, "", args.empty() ? 2 : 0};
  std::string error;
  const std::string& cmd = args[0];
  if (cmd == "show" || cmd == "dump") {
    std::optional<NetState> st = store.load(error);
    if (!st) return {"", "macsim-net: " + error + "\n", 1};
    return {cmd == "show" ? describe_state(*st) : format_state(*st), "", 0};
  }
  if (cmd == "calls") {
    if (args.size() == 2 && args[1] == "clear") return {"", "", store.clear_calls() ? 0 : 1};
    if (args.size() != 1) return usage_error("calls takes no argument but clear");
    std::string out;
    for (const auto& call : store.calls()) {
      std::string line;
      // A quoted argument is at least two quote characters, so an empty line really means that no
      // argument has been added yet.
      for (const std::string& arg : call) line += (line.empty() ? "" : " ") + quote(arg);
      out += line + "\n";
    }
    return {out, "", 0};
  }
  // Kept apart from `error`: this one is set by apply for a bad command, `error` by the store. The
  // store's failure is reported first.
  std::string problem;
  bool ok = store.update(
      [&](NetState& st) {
        problem = apply(st, args);
        return problem.empty();
      },
      error);
  if (!ok) return {"", "macsim-net: " + error + "\n", 1};
  if (!problem.empty()) return usage_error(problem);
  return {};
}

}  // namespace macsim
