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
#include "ipc/commands.hpp"
#include "ipc/protocol.hpp"
#include "json/json.hpp"
#include "paths/identity.hpp"
#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace {

constexpr const char* kDefaultSocket = "/var/run/dev.brox.client.sock";

// The usage text: one line per command, from the protocol's command rows.
std::string usage_text() {
  std::string text = "usage: brox-helperctl [--socket PATH] [--json] COMMAND [OPTIONS]\n\ncommands:\n";
  for (const brox::CommandInfo& c : brox::kCommands) {
    std::string name(c.name);
    for (char& ch : name) {
      if (ch == '_') ch = '-';
    }
    text += "  " + name;
    if (!c.usage.empty()) text += " " + std::string(c.usage);
    text += "\n";
  }
  text += R"(  --raw JSON            send JSON as the request line, unchanged
  doctor [--dir PATH]   as root: what the helper would still have to put back
                        or stop, read from its files (PATH, default
                        /Library/PrivilegedHelperTools/dev.brox.client) and
                        the process list, each with the command that settles
                        it; changes nothing, works without the helper

  --socket PATH         talk to another socket (default /var/run/dev.brox.client.sock)
  --json                print the reply line as received
Command names may be written with "-" or "_".
)";
  return text;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "brox-helperctl: %s\n\n%s", message.c_str(), usage_text().c_str());
  return 2;
}

std::optional<std::uint64_t> parse_number(const std::string& text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// The spelling of the option `option` among the fields `fields`.
const brox::FieldSpelling* option_among(unsigned fields, std::string_view option) {
  for (const brox::FieldSpelling& f : brox::kFieldSpellings) {
    if ((fields & f.field) && !f.option.empty() && f.option == option) return &f;
  }
  return nullptr;
}

// How a field's text goes into the request: a string, a number up to a
// maximum, or on|off as a flag.
brox::Status write_field(brox::json::Writer& w, const brox::FieldSpelling& f, const std::string& text) {
  w.key(f.key);
  switch (f.field) {
    case brox::kFieldAppPid:
    case brox::kFieldPort: {
      const std::uint64_t max = f.field == brox::kFieldPort ? 0xFFFF : 0xFFFF'FFFFu;
      auto n = parse_number(text, max);
      if (!n) return brox::fail(std::string(f.option) + " needs a number from 0 to " + std::to_string(max));
      w.unsigned_number(*n);
      return {};
    }
    case brox::kFieldEnabled:
      w.boolean(text == "on");
      return {};
    default:
      w.string(text);
      return {};
  }
}

// Builds the request line from the command line, or an error message. The
// command's row says which options it takes and which it needs.
brox::Result<std::string> build_request(const std::vector<std::string>& args) {
  std::string cmd = args[0];
  for (char& c : cmd) {
    if (c == '-') c = '_';
  }
  std::optional<std::size_t> index = brox::find_command(cmd);
  if (!index) return brox::fail("unknown command " + args[0]);
  const brox::CommandInfo& info = brox::kCommands[*index];

  std::map<brox::RequestField, std::string> given;
  size_t i = 1;
  // Fields written as a word right after the command (on|off).
  for (const brox::FieldSpelling& f : brox::kFieldSpellings) {
    if (!(info.reads & f.field) || !f.option.empty()) continue;
    const bool word = i < args.size() && (args[i] == "on" || args[i] == "off");
    if (!word) return brox::fail(args[0] + " needs " + std::string(f.value));
    given[f.field] = args[i++];
  }
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= args.size()) return brox::fail("unexpected argument " + a);
    const brox::FieldSpelling* f = option_among(info.reads, a);
    if (!f) return brox::fail(args[0] + " does not take " + a);
    given[f->field] = args[++i];
  }
  for (const brox::FieldSpelling& f : brox::kFieldSpellings) {
    if ((info.needs & f.field) && !given.contains(f.field)) {
      return brox::fail(args[0] + " needs " + std::string(f.option.empty() ? f.value : f.option));
    }
  }

  brox::json::Writer w;
  w.begin_object().key("cmd").string(cmd);
  for (const brox::FieldSpelling& f : brox::kFieldSpellings) {
    auto it = given.find(f.field);
    if (it == given.end()) continue;
    if (brox::Status written = write_field(w, f, it->second); !written) return brox::fail(written.error());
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
      std::fputs(usage_text().c_str(), stdout);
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
