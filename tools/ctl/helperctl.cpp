// brox-helperctl: a small client of the helper's control socket for
// administrators, tests and the demo. One request per run.
//
//   brox-helperctl [--socket PATH] [--json] COMMAND [OPTIONS]
//
// Exit status: 0 when the reply says ok, 1 when it says not ok (or the
// helper closed the connection without a reply), 2 when the helper cannot
// be reached or the command line is wrong.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor.hpp"
#include "helper/command_table.hpp"
#include "ipc/protocol.hpp"
#include "json/json.hpp"
#include "paths/identity.hpp"
#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace {

constexpr const char* kDefaultSocket = "/var/run/dev.brox.client.sock";

constexpr const char* kUsage = R"(usage: brox-helperctl [--socket PATH] [--json] COMMAND [OPTIONS]

commands:
  version | status | ping | stop | front-status
  start --config PATH --data PATH --log PATH [--app-pid N]
  front-start --config PATH --data PATH --log PATH --session ID [--app-pid N]
  front-stop --session ID
  proxy on|off [--port N]
  proxy-begin --port N | proxy-restore
  dns-take | dns-restore | dns-probe | ipv6-block | ipv6-restore
  --raw JSON            send JSON as the request line, unchanged
  doctor [--dir PATH]   as root: what the helper would still have to put back
                        or stop, read from its files (PATH, default
                        /Library/PrivilegedHelperTools/dev.brox.client) and
                        the process list, each with the command that settles
                        it; changes nothing, works without the helper

  --socket PATH         talk to another socket (default /var/run/dev.brox.client.sock)
  --json                print the reply line as received
Command names may be written with "-" or "_".
)";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brox-helperctl: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// Options a command accepts besides its name, and which of them it needs.
// Options each command takes follow the request fields the helper's command
// table says it reads; only the required ones are the client's own choice.
struct OptionField {
  const char* option;
  unsigned field;
};
constexpr OptionField kOptions[] = {
    {"config", brox::kFieldConfig}, {"data", brox::kFieldData},
    {"log", brox::kFieldLog},       {"app-pid", brox::kFieldAppPid},
    {"session", brox::kFieldSession}, {"port", brox::kFieldPort},
};

std::vector<std::string> required_options(std::string_view cmd) {
  if (cmd == "start") return {"config", "data", "log"};
  if (cmd == "front_start") return {"config", "data", "log", "session"};
  if (cmd == "proxy_begin") return {"port"};
  return {};
}

bool takes_option(const brox::CommandInfo& info, const std::string& name) {
  for (const OptionField& o : kOptions) {
    if (name == o.option) return (info.fields & o.field) != 0;
  }
  return false;
}

std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Builds the request line from the command line, or an error message.
brox::Result<std::string> build_request(const std::vector<std::string>& args) {
  std::string cmd = args[0];
  for (char& c : cmd) {
    if (c == '-') c = '_';
  }
  std::optional<std::size_t> index = brox::find_command(cmd);
  if (!index) return brox::fail("unknown command " + args[0]);
  const brox::CommandInfo& info = brox::kCommandTable[*index];

  std::map<std::string, std::string> options;
  std::optional<bool> enabled;
  size_t i = 1;
  if (cmd == "proxy") {
    if (args.size() < 2 || (args[1] != "on" && args[1] != "off")) {
      return brox::fail("proxy needs on or off");
    }
    enabled = args[1] == "on";
    i = 2;
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) return brox::fail("unexpected argument " + a);
    std::string name = a.substr(2);
    if (!takes_option(info, name)) return brox::fail(args[0] + " does not take --" + name);
    options[name] = args[++i];
  }
  for (const auto& name : required_options(cmd)) {
    if (!options.contains(name)) return brox::fail(args[0] + " needs --" + name);
  }

  brox::json::Writer w;
  w.begin_object().key("cmd").string(cmd);
  for (const char* key : {"config", "data", "log"}) {
    if (options.contains(key)) w.key(key).string(options[key]);
  }
  if (options.contains("app-pid")) {
    auto pid = parse_number(options["app-pid"], 0xFFFF'FFFFu);
    if (!pid) return brox::fail("--app-pid needs a number");
    w.key("app_pid").unsigned_number(*pid);
  }
  if (options.contains("session")) w.key("session").string(options["session"]);
  if (enabled) w.key("enabled").boolean(*enabled);
  if (options.contains("port")) {
    auto port = parse_number(options["port"], 0xFFFF);
    if (!port) return brox::fail("--port needs a number from 0 to 65535");
    w.key("port").unsigned_number(*port);
  }
  w.end_object();
  return w.take();
}

brox::Result<brox::Reply> parse_reply(std::string_view line) {
  brox::json::Reader r(line);
  brox::Reply reply;
  brox::json::MemberNames seen;
  if (auto s = r.begin_object("a reply"); !s) return brox::fail(s.error());
  std::string name;
  for (;;) {
    auto more = r.next_member(name, &seen);
    if (!more) return brox::fail(more.error());
    if (!*more) break;
    if (name == "ok") {
      auto v = r.read_bool();
      if (!v) return brox::fail(v.error());
      reply.ok = *v;
    } else if (name == "error" || name == "state") {
      auto v = r.read_string();
      if (!v) return brox::fail(v.error());
      (name == "error" ? reply.error : reply.state) = std::move(*v);
    } else if (name == "pid") {
      auto v = r.read_unsigned("u32", 0xFFFF'FFFFu);
      if (!v) return brox::fail(v.error());
      reply.pid = static_cast<std::uint32_t>(*v);
    } else if (auto s = r.skip_value(); !s) {
      return brox::fail(s.error());
    }
  }
  if (auto s = r.finish(); !s) return brox::fail(s.error());
  return reply;
}

// Sends one line and reads the reply up to the helper's close. The helper
// may reset the connection after its reply when it left input unread, so a
// reset after a complete line still counts as the reply.
brox::Result<std::string> talk(const std::string& socket_path, const std::string& line) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return brox::fail("socket path too long");
  brox::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return brox::fail(brox::last_os_error());
  brox::platform::set_no_sigpipe(fd.get());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return brox::fail(brox::last_os_error());
  }
  std::string out = line + "\n";
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::send(fd.get(), out.data() + done, out.size() - done, brox::platform::send_flags());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the helper may answer without reading (refused peer)
    done += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

void print_readable(const brox::Reply& reply) {
  if (!reply.ok) {
    std::printf("error: %s\n", reply.error.value_or("").c_str());
    return;
  }
  std::string text = "ok";
  if (reply.state) text += " state=" + *reply.state;
  if (reply.pid) text += " pid=" + std::to_string(*reply.pid);
  std::printf("%s\n", text.c_str());
}

// doctor [--dir PATH]: the arguments after the command name.
int doctor(const std::vector<std::string>& args, const std::optional<std::string>& socket) {
  brox::ctl::DoctorOptions options{.dir = brox::kDefaultHelperDir, .socket = socket.value_or("")};
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size() && !args[i + 1].empty()) {
      options.dir = args[++i];
    } else {
      return usage_error("doctor takes only --dir PATH");
    }
  }
  return brox::ctl::run_doctor(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = kDefaultSocket;
  std::optional<std::string> socket_option;
  bool raw_output = false;
  std::optional<std::string> raw_request;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (rest.empty() && a == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
      socket_option = socket_path;
    } else if (rest.empty() && a == "--json") {
      raw_output = true;
    } else if (rest.empty() && a == "--raw" && i + 1 < argc) {
      raw_request = argv[++i];
    } else {
      rest.push_back(std::move(a));
    }
  }
  std::string line;
  if (raw_request) {
    if (!rest.empty()) return usage_error("--raw takes no command");
    line = *raw_request;
  } else {
    if (rest.empty()) return usage_error("no command given");
    if (rest[0] == "doctor") return raw_output ? usage_error("doctor does not take --json") : doctor(rest, socket_option);
    auto built = build_request(rest);
    if (!built) return usage_error(built.error());
    line = std::move(*built);
  }

  auto reply_bytes = talk(socket_path, line);
  if (!reply_bytes) {
    std::fprintf(stderr, "brox-helperctl: cannot reach the helper at %s: %s\n", socket_path.c_str(),
                 reply_bytes.error().c_str());
    return 2;
  }
  if (reply_bytes->empty()) {
    std::fprintf(stderr, "brox-helperctl: the helper at %s closed the connection without a reply\n",
                 socket_path.c_str());
    return 1;
  }
  std::string_view reply_line = *reply_bytes;
  if (size_t nl = reply_line.find('\n'); nl != std::string_view::npos) reply_line = reply_line.substr(0, nl);
  auto reply = parse_reply(reply_line);
  if (raw_output) {
    std::printf("%.*s\n", static_cast<int>(reply_line.size()), reply_line.data());
  } else if (reply) {
    print_readable(*reply);
  } else {
    std::printf("unreadable reply: %.*s\n", static_cast<int>(reply_line.size()), reply_line.data());
  }
  return reply && reply->ok ? 0 : 1;
}
