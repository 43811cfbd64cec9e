// brox-helperctl: a small client of the helper's control socket for
// administrators, tests and the demo. One request per run; see
// `brox-helperctl --help` for the commands, options and exit statuses.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "doctor.hpp"
#include "exchange.hpp"
#include "ipc/protocol.hpp"
#include "json/json.hpp"
#include "paths/identity.hpp"
#include "reply_text.hpp"
#include "sys/text.hpp"

namespace {

// Turns the command line into one action and, for a request, shows the helper's reply and maps it
// to an exit status. main answers help and version itself, leaves the report to run_doctor and
// hands everything else to send_request, which goes through exchange, parse_reply and
// print_readable in that order. A request ends with 0 on success, 1 when the reply is empty,
// unreadable or a refusal, and 2 when the exchange fails. A restore that found nothing to put back
// counts as success, both in the text and in the status.
constexpr const char* kDefaultSocket = "/var/run/dev.brox.client.sock";

// Replies that say a restore found nothing to put back: the administrator's
// command has then nothing left to do, which is not a failure.
struct NothingToDo {
  std::string_view command;
  // Compared byte for byte with the helper's message, so a change of wording there turns this case
  // back into an error with status 1.
  std::string_view error;
};
constexpr NothingToDo kNothingToDo[] = {
    {"proxy_restore", "没有系统代理快照"},
};

bool nothing_to_do(const std::string& command, const brox::Reply& reply) {
  // A failed reply without an error text cannot be told apart from a real failure, so it stays
  // one.
  if (reply.ok || !reply.error) return false;
  for (const NothingToDo& n : kNothingToDo) {
    if (n.command == command && n.error == *reply.error) return true;
  }
  return false;
}

// Members with other names are skipped, so a reply may carry more than this client knows; a known
// member of the wrong type fails the whole reply.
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
      // The limit is the largest 32-bit value, 4294967295, so the cast below loses nothing.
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

void print_readable(const std::string& command, const brox::Reply& reply, bool raw_state) {
  // Has to come before the test of reply.ok: these replies are not ok either and would be printed
  // as errors.
  if (nothing_to_do(command, reply)) {
    std::printf("nothing to restore: %s\n", brox::ctl::with_glosses(reply.error.value_or("")).c_str());
    return;
  }
  if (!reply.ok) {
    std::printf("error: %s\n", brox::ctl::with_glosses(reply.error.value_or("")).c_str());
    return;
  }
  if (command == "dns_probe" && reply.state) {
    if (raw_state) {
      std::printf("%s\n", reply.state->c_str());
      return;
    }
    // A state that lacks the expected form gives nothing here, and the general "ok state=..." line
    // below shows it as it came.
    if (std::optional<std::string> lines = brox::ctl::probe_lines(*reply.state)) {
      std::fputs(lines->c_str(), stdout);
      return;
    }
  }
  std::string text = "ok";
  if (reply.state) text += " state=" + *reply.state;
  if (reply.pid) text += " pid=" + std::to_string(*reply.pid);
  std::printf("%s\n", text.c_str());
}

int send_request(const brox::ctl::Invocation& inv) {
  const std::string socket_path = inv.socket.empty() ? kDefaultSocket : inv.socket;
  auto reply_bytes = brox::ctl::exchange(socket_path, inv.line);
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
  // Only the first line is the reply; without a newline all the bytes are taken.
  if (size_t nl = reply_line.find('\n'); nl != std::string_view::npos) reply_line = reply_line.substr(0, nl);
  auto reply = parse_reply(reply_line);
  // With --json the line is printed even when it did not parse; the status below still reports
  // that as 1.
  if (inv.json) {
    std::printf("%.*s\n", static_cast<int>(reply_line.size()), reply_line.data());
  } else if (reply) {
    print_readable(inv.command, *reply, inv.raw_state);
  } else {
    std::printf("unreadable reply: %.*s\n", static_cast<int>(reply_line.size()), reply_line.data());
  }
  if (!reply) return 1;
  return reply->ok || nothing_to_do(inv.command, *reply) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With argc 0 both ends are argv and the list is empty, instead of starting past the end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  brox::Result<brox::ctl::Invocation> inv = brox::ctl::parse_command_line(args);
  if (!inv) {
    std::fprintf(stderr, "brox-helperctl: %s\n", inv.error().c_str());
    return 2;
  }
  switch (inv->action) {
    case brox::ctl::Invocation::Action::Help:
      std::fputs((inv->topic.empty() ? brox::ctl::usage_text() : brox::ctl::command_help(inv->topic)).c_str(),
                 stdout);
      return 0;
    case brox::ctl::Invocation::Action::Version:
      std::printf("brox-helperctl %s\n", BROX_VERSION);
      return 0;
    case brox::ctl::Invocation::Action::Doctor:
      return brox::ctl::run_doctor({.dir = inv->dir.empty() ? std::string(brox::kDefaultHelperDir) : inv->dir,
                                    .socket = inv->socket,
                                    .json = inv->json});
    case brox::ctl::Invocation::Action::Send:
      break;
  }
  return send_request(*inv);
}
