// brox-helperctl: see command_line.hpp.
#include "command_line.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipc/commands.hpp"
#include "json/json.hpp"

namespace brox::ctl {
namespace {

// Turns brox-helperctl's arguments into an Invocation and writes the client's help texts. A Parser
// reads the tokens left to right: until a command is named only global options, --raw and the
// command word are taken, and after it the command's row in kCommands decides which options and
// words fit. Values are kept as text, indexed like kFieldSpellings, and are checked and written as
// one JSON line only after the last token was read. Help, version and doctor end before that step,
// so they need no request fields. The help texts draw on the same tables as the parser.
constexpr std::string_view kProgram = "brox-helperctl";

// What each protocol command does, in the words of its help; its usage
// comes from its row.
struct Summary {
  std::string_view command;
  std::string_view text;
};
// Keyed by the protocol name, with underscores, since summary_of compares it with CommandInfo's
// name unchanged. A new row in kCommands needs one here too, or the static_assert below stops the
// build.
constexpr std::array kSummaries = std::to_array<Summary>({
    {"ping", "the proxy core's state, as status gives it"},
    {"status", "the proxy core: running (with its pid) or idle"},
    {"version", "the protocol version the helper speaks"},
    {"start", "start the proxy core with a configuration the helper checks first"},
    {"stop", "stop the core the helper runs"},
    {"proxy", "switch the web and secure web proxy of every enabled network service on "
              "(127.0.0.1:PORT) or off, keeping no record"},
    {"proxy_begin", "record every service's proxy settings, then point them at 127.0.0.1:PORT"},
    {"proxy_restore", "put back the proxy settings proxy-begin recorded"},
    {"front_start", "start the TUN front (one on the Mac at a time)"},
    {"front_stop", "stop the TUN front of this session; DNS and IPv6 are put back"},
    {"front_status", "the TUN front: running (with its pid) or idle"},
    {"dns_take", "point the primary network service's DNS at the running front"},
    {"dns_restore", "put back the DNS servers recorded before a takeover"},
    {"dns_probe", "the primary network service and its DNS servers (--raw: the helper's text as sent)"},
    {"ipv6_block", "switch IPv6 off on the primary network service, recording its mode"},
    {"ipv6_restore", "put back the IPv6 modes recorded before a block"},
});

constexpr bool every_command_has_a_summary() {
  for (const CommandInfo& c : kCommands) {
    bool found = false;
    for (const Summary& s : kSummaries) found = found || s.command == c.name;
    if (!found) return false;
  }
  // The loop finds commands without a summary; equal sizes also catch the reverse, a summary left
  // behind after its command was removed or renamed.
  return kSummaries.size() == kCommands.size();
}
static_assert(every_command_has_a_summary(), "a command without a summary for brox-helperctl's help");

// The client's own commands and flags beside the protocol's.
constexpr std::string_view kHelp = "help";
constexpr std::string_view kDoctor = "doctor";
constexpr std::string_view kDoctorUsage = "[--dir PATH]";
constexpr std::string_view kDoctorSummary =
    "as root: what the helper would still have to put back or stop, read from its files "
    "(--dir, default /Library/PrivilegedHelperTools/dev.brox.client) and the process list, each "
    "with the command that settles it; changes nothing, works without the helper (--json: as JSON)";
// The same spelling means something else before a command, where --raw takes a JSON line as its
// value. Here it is a plain switch, so "dns-probe --raw=x" is refused.
constexpr std::string_view kProbeFlag = "--raw";  // dns-probe's own flag

// Session ids are 1 to 64 ASCII letters, digits or "-".
constexpr std::size_t kMaxSession = 64;

// Lets both spellings reach the same row: "dns-take" and "dns_take" both become "dns_take" before
// the lookup.
std::string protocol_name(std::string_view written) {
  std::string name(written);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string written_name(std::string_view protocol) {
  std::string name(protocol);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// The empty result is not reached for a name from kCommands, because the static_assert above
// guarantees each a summary.
std::string_view summary_of(std::string_view command) {
  for (const Summary& s : kSummaries) {
    if (s.command == command) return s.text;
  }
  return {};
}

// --raw is handled by this client and is not a request field, so it is added to the row's usage
// here.
std::string usage_of(const CommandInfo& c) {
  std::string usage(c.usage);
  if (c.name == "dns_probe") usage += usage.empty() ? "[--raw]" : " [--raw]";
  return usage;
}

// "  name usage" with the summary beside it (on the next line when the left
// side is long), wrapped at 80 columns.
void list_entry(std::string& out, std::string_view name, std::string_view usage, std::string_view summary) {
  constexpr std::size_t kColumn = 30;
  constexpr std::size_t kWidth = 80;
  std::string line = "  " + std::string(name);
  if (!usage.empty()) line += " " + std::string(usage);
  // At least two blanks must separate the left side from the summary in column 30. A left side of
  // 28 characters still fits; one of 29 gets a line of its own, and the cleared line is then
  // padded so that the summary starts below it.
  if (line.size() + 2 > kColumn) {
    out += line + "\n";
    line.clear();
  }
  line.resize(kColumn, ' ');
  bool first = true;
  while (!summary.empty()) {
    const std::size_t space = summary.find(' ');
    const std::string_view word = summary.substr(0, space);
    // The 1 is the blank before the word. The first word of a line skips this test, so a word too
    // long for the 50 columns left overruns the line instead of producing empty lines forever.
    if (!first && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line.assign(kColumn, ' ');
      first = true;
    }
    line += (first ? "" : " ") + std::string(word);
    first = false;
    // The last word has no blank after it. npos + 1 would wrap to 0 and remove nothing, so the
    // loop would not end; the whole rest is removed instead.
    summary.remove_prefix(space == std::string_view::npos ? summary.size() : space + 1);
  }
  out += line + "\n";
}

// Ending of the error messages that points to the right help: see("proxy") gives "; see
// brox-helperctl proxy --help", and an empty command gives the general "; see brox-helperctl
// --help".
std::string see(std::string_view command) {
  return "; see " + std::string(kProgram) + (command.empty() ? "" : " " + std::string(command)) + " --help";
}

// These work before and after the command, because token() tests them before it looks at which
// command was named. A flag added there belongs here too, or value_of would take it as another
// option's value.
bool is_global_flag(std::string_view name) {
  return name == "--help" || name == "-h" || name == "--version" || name == "--json" || name == "--socket";
}

// Any option of the command line, global or of some command.
bool is_known_option(std::string_view name) {
  // --raw and --dir belong to the client and have no row in kFieldSpellings, so they are named
  // here.
  if (is_global_flag(name) || name == "--raw" || name == "--dir") return true;
  for (const FieldSpelling& f : kFieldSpellings) {
    if (!f.option.empty() && f.option == name) return true;
  }
  return false;
}

// Accepts decimal digits only, with the whole text used: "80x", "-5", "+5" and an empty text give
// nullopt. A number too large for 64 bits fails through ec, one merely above max through the last
// test, as 70000 does for a port.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

bool well_formed_session(std::string_view id) {
  if (id.empty() || id.size() > kMaxSession) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The words an on|off field admits.
bool one_of_words(std::string_view alternatives, std::string_view word) {
  while (!alternatives.empty()) {
    const std::size_t bar = alternatives.find('|');
    if (alternatives.substr(0, bar) == word) return true;
    // Without this break the last word would loop forever, as bar + 1 would wrap to 0 and remove
    // nothing. For "on|off" and "off", the first pass compares "on", the second "off".
    if (bar == std::string_view::npos) break;
    alternatives.remove_prefix(bar + 1);
  }
  return false;
}

std::string words_text(std::string_view alternatives) {
  std::string text(alternatives);
  // The last bar must go first, while it can still be told from the others: "on|off" becomes "on
  // or off", and "a|b|c" would become "a,b or c".
  if (std::size_t bar = text.rfind('|'); bar != std::string::npos) text.replace(bar, 1, " or ");
  for (char& c : text) {
    if (c == '|') c = ',';
  }
  return text;
}

// Good for one run: the fields gather what the tokens said and are not reset. The argument vector
// is held by reference and views into it are kept, so it must outlive the parser and stay
// unchanged.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  Result<Invocation> run() {
    // value_of moves i_ on when an option takes the next token as its value, so that token is not
    // read again as a word.
    for (i_ = 0; i_ < args_.size(); ++i_) {
      if (Status s = token(); !s) return fail(s.error());
    }
    // Help wins over --version, --raw and any command, but only after all tokens were accepted.
    // "proxy --help" works although on|off is missing, since request() is not reached; "proxy
    // --bad --help" still fails.
    if (help_) {
      inv_.action = Invocation::Action::Help;
      inv_.topic = written_;
      return inv_;
    }
    if (version_) {
      inv_.action = Invocation::Action::Version;
      return inv_;
    }
    if (raw_request_) {
      inv_.action = Invocation::Action::Send;
      inv_.line = *raw_request_;
      return inv_;
    }
    if (written_.empty()) return fail("no command given" + see(""));
    if (client_command_ == kHelp) {
      // A bare "help" leaves the topic empty and is accepted. For a named topic, the empty text
      // command_help returns for an unknown name serves as the test.
      if (!inv_.topic.empty() && command_help(inv_.topic).empty()) {
        return fail("unknown command " + inv_.topic + see(""));
      }
      inv_.action = Invocation::Action::Help;
      return inv_;
    }
    if (client_command_ == kDoctor) {
      inv_.action = Invocation::Action::Doctor;
      return inv_;
    }
    return request();
  }

 private:
  // One token of the command line.
  Status token() {
    std::string_view a = args_[i_];
    std::string_view name = a;
    std::optional<std::string_view> inline_value;
    // Only long options are split at "=", and only at the first one: "--port=7890" gives the name
    // "--port" and the value "7890", while "--session=" gives an empty value, which is not the
    // same as none.
    if (a.starts_with("--")) {
      if (std::size_t eq = a.find('='); eq != std::string_view::npos) {
        name = a.substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
    }
    auto no_value = [&]() -> Status {
      if (inline_value) return fail(std::string(name) + " takes no value" + see(written_));
      return {};
    };
    if (name == "--help" || name == "-h") {
      help_ = true;
      return no_value();
    }
    if (name == "--version") {
      version_ = true;
      return no_value();
    }
    if (name == "--json") {
      inv_.json = true;
      return no_value();
    }
    if (name == "--socket") return value_of(name, inline_value, inv_.socket);
    if (written_.empty()) {
      if (name == "--raw") {
        std::string line;
        if (Status s = value_of(name, inline_value, line); !s) return s;
        raw_request_ = std::move(line);
        return {};
      }
      // A known option placed too early gets its own message: "--port 7890 proxy-begin" is told
      // that --port comes after its command, not that it is unknown.
      if (a.starts_with("-") && a != "-") {
        return fail((is_known_option(name) ? std::string(name) + " comes after its command"
                                           : "unknown option " + std::string(name)) +
                    see(""));
      }
      if (raw_request_) return fail("--raw sends its line alone; it takes no command" + see(""));
      return command_word(a);
    }
    if (client_command_ == kHelp) {
      if (a.starts_with("-")) return fail("help takes a command name, not " + std::string(a) + see(""));
      if (!inv_.topic.empty()) return fail("help takes one command name" + see(""));
      inv_.topic = a;
      return {};
    }
    if (client_command_ == kDoctor) {
      if (name == "--dir") {
        if (Status s = value_of(name, inline_value, inv_.dir); !s) return s;
        if (inv_.dir.empty()) return fail("--dir needs a directory" + see(written_));
        // Processes are known by absolute paths: a relative directory
        // would find no helper and no core running from it.
        if (!inv_.dir.starts_with("/")) {
          return fail("--dir needs an absolute path, not " + inv_.dir + see(written_));
        }
        return {};
      }
      return fail(unexpected(a, name));
    }
    // row_ holds a value here: written_ is set, the client's own commands returned above, and a
    // failed lookup in command_word ended the run.
    const CommandInfo& row = kCommands[*row_];
    if (row.name == "dns_probe" && name == kProbeFlag) {
      inv_.raw_state = true;
      return no_value();
    }
    if (a.starts_with("--")) {
      for (std::size_t f = 0; f < kFieldSpellings.size(); ++f) {
        const FieldSpelling& s = kFieldSpellings[f];
        // The command's reads mask decides whether an option fits, so --port after a command that
        // does not read it falls through to the "does not take" message.
        if (!(row.reads & s.field) || s.option != name) continue;
        if (given_[f]) return fail(std::string(name) + " is given twice" + see(written_));
        std::string value;
        if (Status st = value_of(name, inline_value, value); !st) return st;
        given_[f] = std::move(value);
        return {};
      }
      return fail(unexpected(a, name));
    }
    // A word: the next field written as a word (proxy's on|off).
    for (std::size_t f = 0; f < kFieldSpellings.size(); ++f) {
      const FieldSpelling& s = kFieldSpellings[f];
      // Only fields without an option name are written as words, and a filled one is passed over.
      // In "proxy on off" the first word fills the field and the second is reported as unexpected.
      if (!(row.reads & s.field) || !s.option.empty() || given_[f]) continue;
      if (!one_of_words(s.value, a)) {
        return fail(written_ + " needs " + words_text(s.value) + ", not " + std::string(a) + see(written_));
      }
      given_[f] = std::string(a);
      return {};
    }
    return fail(unexpected(a, name));
  }

  // Tells three mistakes apart: an option that exists but not for this command, an option that
  // does not exist, and a stray word.
  std::string unexpected(std::string_view a, std::string_view name) const {
    if (is_known_option(name)) return written_ + " does not take " + std::string(name) + see(written_);
    if (a.starts_with("-")) return "unknown option " + std::string(name) + see(written_);
    return "unexpected argument " + std::string(a) + see(written_);
  }

  Status command_word(std::string_view a) {
    written_ = a;
    if (a == kHelp || a == kDoctor) {
      client_command_ = a;
      return {};
    }
    // Stores the row's index in kCommands; the word as typed stays in written_, so messages repeat
    // the user's own spelling.
    row_ = find_command(protocol_name(a));
    if (!row_) return fail("unknown command " + std::string(a) + see(""));
    return {};
  }

  // The value of an option: after "=", or the next token unless the line
  // ends there or goes on with another option.
  Status value_of(std::string_view name, std::optional<std::string_view> inline_value, std::string& out) {
    // The "=" form takes any text, even one that looks like an option, so "--session=--json"
    // reaches the session check with "--json" as its value.
    if (inline_value) {
      out = *inline_value;
      return {};
    }
    // Only known options count as the next option. In "--port -5" the "-5" is taken as the value
    // and then refused by the number check, which gives the clearer message.
    if (i_ + 1 >= args_.size() || is_known_option(args_[i_ + 1])) {
      return fail(std::string(name) + " needs a value" + see(written_));
    }
    out = args_[++i_];
    return {};
  }

  Result<Invocation> request() {
    const CommandInfo& row = kCommands[*row_];
    // All missing fields are gathered first so that one message names them together, joined as "a,
    // b and c".
    std::vector<std::string> missing;
    for (std::size_t f = 0; f < kFieldSpellings.size(); ++f) {
      const FieldSpelling& s = kFieldSpellings[f];
      if (!(row.needs & s.field) || given_[f]) continue;
      missing.push_back(s.option.empty() ? words_text(s.value) : std::string(s.option) + " " + std::string(s.value));
    }
    if (!missing.empty()) {
      std::string list;
      for (std::size_t m = 0; m < missing.size(); ++m) {
        list += (m == 0 ? "" : m + 1 == missing.size() ? " and " : ", ") + missing[m];
      }
      return fail(written_ + " needs " + list + see(written_));
    }

    json::Writer w;
    w.begin_object().key("cmd").string(row.name);
    // The port rule depends on the word given: "proxy on" must have a port, "proxy off" may leave
    // it out, which a fixed needs mask for the command cannot express.
    const bool switching_on = row.name == "proxy" && given(kFieldEnabled) == "on";
    for (std::size_t f = 0; f < kFieldSpellings.size(); ++f) {
      const FieldSpelling& s = kFieldSpellings[f];
      // The helper refuses a takeover or a switch on without a port.
      if (s.field == kFieldPort && !given_[f] && (row.name == "proxy_begin" || switching_on)) {
        return fail(written_ + (switching_on ? " on" : "") + " needs --port N" + see(written_));
      }
      // A field not given is left out of the line. The others follow in table order, whatever
      // their order on the command line.
      if (!given_[f]) continue;
      const std::string& text = *given_[f];
      w.key(s.key);
      switch (s.field) {
        case kFieldPort: {
          const bool needs_port = row.name == "proxy_begin" || switching_on;
          // 0 passes only where the port is optional: "proxy off --port 0" is sent, "proxy-begin
          // --port 0" is refused with the range 1 to 65535.
          const std::uint64_t least = needs_port ? 1 : 0;
          auto port = parse_number(text, 0xFFFF);
          if (!port || *port < least) {
            return fail("--port needs a number from " + std::to_string(least) + " to 65535, not " + text +
                        see(written_));
          }
          w.unsigned_number(*port);
          break;
        }
        case kFieldAppPid: {
          // The bound is the largest 32-bit number; whether such a process exists is not checked
          // here.
          auto pid = parse_number(text, 0xFFFF'FFFFu);
          if (!pid) return fail("--app-pid needs a process id, not " + text + see(written_));
          w.unsigned_number(*pid);
          break;
        }
        case kFieldSession:
          if (!well_formed_session(text)) {
            return fail("--session needs 1 to 64 letters, digits or -, not " + text + see(written_));
          }
          w.string(text);
          break;
        case kFieldEnabled:
          // token() admitted only the words in the table, so anything other than "on" here is
          // "off".
          w.boolean(text == "on");
          break;
        default:
          w.string(text);
          break;
      }
    }
    w.end_object();
    inv_.action = Invocation::Action::Send;
    // The protocol's spelling, with underscores, however the command was typed. A line sent with
    // --raw leaves this field untouched.
    inv_.command = row.name;
    inv_.line = w.take();
    return inv_;
  }

  // Returns an empty text both for a field not given and for one given as empty; use given_ itself
  // where the difference matters.
  std::string given(RequestField field) const {
    for (std::size_t f = 0; f < kFieldSpellings.size(); ++f) {
      if (kFieldSpellings[f].field == field) return given_[f].value_or("");
    }
    return "";
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  Invocation inv_;
  bool help_ = false;
  bool version_ = false;
  // Optional so that an empty JSON text still counts as a --raw request.
  std::optional<std::string> raw_request_;
  std::string written_;              // the command as written
  std::string_view client_command_;  // help or doctor
  std::optional<std::size_t> row_;   // a protocol command's row
  // Entry f belongs to kFieldSpellings[f]. An entry without a value means not given, which the
  // checks for repeated and missing fields rely on.
  std::array<std::optional<std::string>, kFieldSpellings.size()> given_;
};

}  // namespace

Result<Invocation> parse_command_line(const std::vector<std::string>& args) { return Parser(args).run(); }

std::string usage_text() {
  std::string out =
      "usage: brox-helperctl [--socket PATH] [--json] COMMAND [OPTIONS]\n"
      "       brox-helperctl [--socket PATH] [--json] --raw JSON\n"
      "       brox-helperctl help [COMMAND] | --help | --version\n"
      "\ncommands of the helper:\n";
  // Built from kCommands in its order, so a new command appears here without a change. The options
  // and exit statuses below are fixed text and must be kept in step by hand.
  for (const CommandInfo& c : kCommands) list_entry(out, written_name(c.name), usage_of(c), summary_of(c.name));
  out += "\ncommands of brox-helperctl:\n";
  list_entry(out, kHelp, "[COMMAND]", "this text, or one command's");
  list_entry(out, kDoctor, kDoctorUsage, kDoctorSummary);
  out +=
      "\noptions, anywhere on the line (OPTION=VALUE works too):\n"
      "  --socket PATH               talk to another socket (default /var/run/dev.brox.client.sock)\n"
      "  --json                      print the reply line as received (doctor: the report as JSON)\n"
      "  --raw JSON                  before any command: send JSON as the request line, unchanged\n"
      "  -h, --help                  this text; after a command, that command's\n"
      "  --version                   brox-helperctl's version\n"
      "Command names may be written with \"-\" or \"_\". The helper's messages are shown as it sends\n"
      "them, each followed by an English gloss in parentheses.\n"
      "\nexit status:\n"
      "  0  the helper did it; a restore with nothing to put back (proxy-restore without a\n"
      "     snapshot, dns-restore or ipv6-restore without a journal) counts as done\n"
      "  1  the helper refused or failed (its message is shown), or closed without a reply;\n"
      "     dns-restore and ipv6-restore are answered ok even when a service could not be put\n"
      "     back (the journal then stays: sudo brox-helperctl doctor shows it)\n"
      "  2  the command line is wrong, or the helper cannot be reached\n"
      "  doctor: 0 nothing is left to put back, 1 something is, 2 it cannot look (not root)\n";
  return out;
}

// An unknown command gives an empty text, not an error; the parser's check of the help topic
// depends on that. Either spelling is accepted, and the usage line shows the one that was passed
// in.
std::string command_help(std::string_view command) {
  std::string usage, summary;
  if (command == kHelp) {
    usage = "[COMMAND]";
    summary = "the whole usage, or one command's";
  } else if (command == kDoctor) {
    usage = kDoctorUsage;
    summary = kDoctorSummary;
  } else if (std::optional<std::size_t> row = find_command(protocol_name(command))) {
    usage = usage_of(kCommands[*row]);
    summary = summary_of(kCommands[*row].name);
  } else {
    return "";
  }
  return "usage: brox-helperctl [--socket PATH] [--json] " + std::string(command) +
         (usage.empty() ? "" : " " + usage) + "\n\n" + summary + "\n";
}

}  // namespace brox::ctl
