// brox-helperctl doctor: see doctor.hpp.
#include "doctor.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "paths/identity.hpp"
#include "paths/paths.hpp"
#include "paths/tun_lock_file.hpp"
#include "sys/fd.hpp"
#include "sys/journal_lines.hpp"
#include "sys/process.hpp"
#include "sys/process_table.hpp"
#include "sys/text.hpp"
#include "sys/tool.hpp"

namespace brox::ctl {
namespace {

namespace names = file_names;

constexpr const char* kRunDir = "/var/run";
// Compared with the socket in use to decide whether suggested commands need an explicit --socket.
constexpr const char* kDefaultSocket = "/var/run/dev.brox.client.sock";
constexpr const char* kTunLockName = "brox-tun.lock";
constexpr const char* kLaunchDaemons = "/Library/LaunchDaemons";
// 1 << 20 is 1048576 bytes, so the messages that print kMaxRead >> 20 say 1 MiB. Keep it a whole
// number of MiB or those messages become inexact.
constexpr std::size_t kMaxRead = 1u << 20;  // journals and the snapshot are small
constexpr std::size_t kLogTail = 4096;      // the end of the front log

// --- text ------------------------------------------------------------------

// Text from a file or the process list made safe for a terminal: invalid
// UTF-8 replaced, control characters written as \xNN.
std::string shown(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::string out;
  for (char c : text) {
    // Without the cast a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // pass the < 0x20 test and be escaped. With it, an escape byte becomes the four characters
    // \x1b while accented letters stay readable.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// A word for a shell command line: as is when it holds only safe
// characters, else in single quotes.
std::string shell_word(std::string_view word) {
  // An empty word is not plain: it has to come out as '' or the shell would drop the argument
  // altogether.
  bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:=,@").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and the quoting is reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Parses a whole token as a signed 32-bit decimal. from_chars does not accept a leading plus, so
// one is stripped first: "+42" gives 42. Trailing characters ("42x"), an empty token and an
// overflow such as "2147483648" all give nullopt.
std::optional<std::int32_t> parse_i32(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size() || token.empty()) return std::nullopt;
  return value;
}

std::string user_name(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no account, so both are tested. In
  // that case, or when the record does not fit the buffer, the bare number is shown.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return shown(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// --- files, read without following links ------------------------------------

struct Entry {
  // Decides which of the other fields mean something. Callers must rule out the other kinds before
  // they use text.
  enum Kind { Absent, Regular, Other, Unreadable } kind = Absent;
  std::string text;  // Regular: the content (or its end, for a tail read)
  bool cut = false;  // Regular: the file holds more than was read
  std::string what;  // Other: what it is; Unreadable: the error text
  // For Regular this is the fstat of the opened file, so the owner and mode belong to the very
  // file whose content was read.
  struct stat st {};
};

const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Looks at `name` in the directory `dir` without following a link; reads a
// regular file's first kMaxRead bytes, or its last `tail` bytes.
Entry read_entry(int dir, const std::string& name, std::size_t tail = 0) {
  Entry e;
  // A directory that could not be opened gives Absent, the default kind.
  if (dir < 0) return e;
  // A look before the open, so that a link, directory, pipe or socket is named for what it is
  // instead of showing up as an open error.
  if (::fstatat(dir, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return e;
    e.kind = Entry::Unreadable;
    e.what = last_os_error();
    return e;
  }
  if (!S_ISREG(e.st.st_mode)) {
    e.kind = Entry::Other;
    e.what = kind_of(e.st.st_mode);
    return e;
  }
  // The entry may be swapped between the look and the open. O_NOFOLLOW makes the open fail on a
  // link, and O_NONBLOCK keeps it from hanging on a named pipe without a writer; the fstat then
  // checks the type again.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &e.st) != 0) {
    e.kind = Entry::Unreadable;
    e.what = last_os_error();
    return e;
  }
  if (!S_ISREG(e.st.st_mode)) {  // replaced since the first look
    e.kind = Entry::Other;
    e.what = kind_of(e.st.st_mode);
    return e;
  }
  std::size_t limit = kMaxRead;
  off_t from = 0;
  if (tail != 0) {
    limit = tail;
    // Start so that the last `tail` bytes are read: a 10000-byte file with a tail of 4096 is read
    // from offset 5904. A shorter file is read from its start.
    if (e.st.st_size > static_cast<off_t>(tail)) from = e.st.st_size - static_cast<off_t>(tail);
  }
  std::string text(limit, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked, so it is repeated from the advanced offset until the
  // limit or the end of the file. An interrupted call is simply retried.
  while (got < limit) {
    ssize_t n = ::pread(fd.get(), text.data() + got, limit - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e.kind = Entry::Unreadable;
      e.what = last_os_error();
      return e;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Set only for reads from the start; a tail read is partial by design. The size is the one fstat
  // gave, so a file that shrank during the read is also marked as cut.
  e.cut = tail == 0 && e.st.st_size > static_cast<off_t>(got);
  e.kind = Entry::Regular;
  e.text = std::move(text);
  return e;
}

// --- processes ----------------------------------------------------------------

struct Process {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string command;  // the argument vector joined by spaces
};

// Runs ps once with empty column headers, so the output holds only process rows, and with -ww so
// that long command lines are not truncated; the -d and -f arguments are needed later. A ps that
// cannot run or exits with failure is an error, not an empty list.
Result<std::vector<Process>> list_processes() {
  auto run = run_tool("/bin/ps", {"-A", "-ww", "-o", "pid=", "-o", "ppid=", "-o", "command="});
  if (!run) return fail(run.error());
  if (!run->succeeded()) return fail("/bin/ps failed: " + shown(trim(lossy_utf8(run->err))));
  std::vector<Process> list;
  std::string text = lossy_utf8(run->out);
  for (std::string_view line : split_lines(text)) {
    Process p;
    std::size_t pos = 0;
    // Takes the next space-separated field and moves pos past it. ps pads the number columns with
    // spaces, hence the skip before each field. The calls share pos, so pid must be read before
    // ppid.
    auto field = [&]() -> std::string_view {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      return line.substr(start, pos - start);
    };
    auto pid = parse_i32(field());
    auto ppid = parse_i32(field());
    if (!pid || !ppid) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    p.pid = *pid;
    p.ppid = *ppid;
    // The rest of the row is kept as it is, inner spaces included, because the working directory
    // is later cut out of it by position.
    p.command = std::string(line.substr(pos));
    list.push_back(std::move(p));
  }
  return list;
}

// True when `command` runs `program` (alone or with arguments).
bool runs(std::string_view command, std::string_view program) {
  return command.starts_with(program) &&
         (command.size() == program.size() || command[program.size()] == ' ');
}

// The working directory of a core started as "{core} -d DIR -f FILE".
std::string core_work_dir_of(std::string_view command) {
  // The directory runs from the first " -d " to the next " -f ", not to the next space, so a path
  // with spaces survives: "/d/core -d /d/my work -f c.json" gives "/d/my work". Without " -f " the
  // rest of the line is taken, and without " -d " the result is empty.
  std::size_t d = command.find(" -d ");
  if (d == std::string_view::npos) return "";
  std::size_t start = d + 4;
  std::size_t f = command.find(" -f ", start);
  return std::string(command.substr(start, f == std::string_view::npos ? std::string_view::npos
                                                                       : f - start));
}

// --- the report ---------------------------------------------------------------

class Doctor {
 public:
  // Members are initialised in the order they are declared below, not as listed here: name_ must
  // come before socket_, which is built from it, and socket_ before socket_given_, which compares
  // it.
  explicit Doctor(const DoctorOptions& options)
      : json_(options.json),
        dir_(options.dir),
        name_(helper_name_from(options.dir)),
        socket_(options.socket.empty() ? std::string(kRunDir) + "/" + name_ + ".sock"
                                       : options.socket),
        // The commands named in the report must reach this helper.
        socket_given_(socket_ != kDefaultSocket) {}

  int run() {
    if (json_) {
      // Leaves the findings array open; line() appends to it during the checks, and it is closed
      // after the last one.
      report_.begin_object().key("dir").string(shown(dir_)).key("findings").begin_array();
    } else {
      std::printf("brox-helperctl doctor: %s (read only, nothing is changed)\n", shown(dir_).c_str());
    }
    // Opened once and kept, so the lookups by name in the checks go to the same directory even if
    // its path is renamed meanwhile.
    dir_fd_.reset(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    run_fd_.reset(::open(kRunDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto processes = list_processes();
    if (processes) processes_ = std::move(*processes);
    // Tells "no process found" from "list not read", so that cores() does not report that no core
    // runs when it cannot know.
    ps_ok_ = processes.has_value();

    installation();
    // Must run before control_socket(), which reads helper_running_, and before cores(), which
    // compares parent pids with helpers_. An empty string means that the list was read.
    helper_processes(processes ? std::string() : processes.error());
    control_socket();
    dns_journal();
    ipv6_journal();
    proxy_snapshot();
    tun_lock();
    cores();
    front_log();

    if (json_) {
      report_.end_array().key("todo").unsigned_number(static_cast<std::uint64_t>(todo_)).end_object();
      std::printf("%s\n", report_.text().c_str());
      return todo_ == 0 ? 0 : 1;
    }
    if (todo_ == 0) {
      std::printf("nothing to put back\n");
      return 0;
    }
    std::printf("%d item(s) to settle\n", todo_);
    return 1;
  }

 private:
  enum class Mark { Ok, Todo, Note };

  void line(Mark mark, const std::string& what, const std::string& detail,
            const std::string& settle = "") {
    // Padded to four characters so the text report lines up; the JSON branch trims the padding
    // again.
    const char* word = mark == Mark::Ok ? "ok  " : mark == Mark::Todo ? "todo" : "note";
    if (mark == Mark::Todo) ++todo_;
    if (json_) {
      report_.begin_object().key("mark").string(trim(word)).key("what").string(what).key("detail").string(detail);
      // The member is left out when there is no command to offer, so a reader of the JSON must
      // treat it as optional.
      if (!settle.empty()) report_.key("settle").string(settle);
      report_.end_object();
      return;
    }
    std::string text = std::string(word) + "  " + what + ": " + detail;
    if (!settle.empty()) text += "  -> " + settle;
    std::printf("%s\n", text.c_str());
  }

  std::string path(const std::string& name) const { return join_path(dir_, name); }
  // Builds a command the user can paste. When the socket is not the default one it is named
  // explicitly, as in "brox-helperctl --socket /var/run/NAME.sock stop", or the command would
  // reach a different helper.
  std::string ctl(const std::string& args) const {
    std::string out = "brox-helperctl";
    if (socket_given_) out += " --socket " + shell_word(socket_);
    return out + " " + args;
  }
  // With -k launchd kills a running instance before it starts the job again. helper_processes()
  // suggests the form without -k, since nothing runs there.
  std::string restart() const { return "launchctl kickstart -k system/" + shell_word(name_); }

  // A file of the helper that must be a regular file owned by root and
  // writable by nobody else, since launchd runs it as root.
  void root_program(const std::string& what, const std::string& name, bool required) {
    // Only the type, owner and mode matter here, so a tail of one byte spares reading the whole
    // binary. It still proves that the file can be opened and read.
    Entry e = read_entry(dir_fd_.get(), name, 1);
    std::string p = shown(path(name));
    if (e.kind == Entry::Absent) {
      line(required ? Mark::Todo : Mark::Note, what, p + " is missing",
           required ? "reinstall: sudo packaging/macos/install.sh" : "install it: sudo packaging/macos/install.sh --core PATH");
    } else if (e.kind != Entry::Regular) {
      line(Mark::Todo, what, p + " is " + e.what, "reinstall: sudo packaging/macos/install.sh");
    } else if (e.st.st_uid != 0 || (e.st.st_mode & 022) != 0) {
      line(Mark::Todo, what, p + " can be changed by someone other than root (owner uid " +
                                 std::to_string(e.st.st_uid) + ")",
           "chown root:wheel " + shell_word(path(name)) + " && chmod go-w " + shell_word(path(name)));
    } else {
      line(Mark::Ok, what, p);
    }
  }

  void installation() {
    struct stat st {};
    if (!dir_fd_ || ::fstat(dir_fd_.get(), &st) != 0) {
      line(Mark::Note, "installation", "no helper directory " + shown(dir_) + " (" + last_os_error() + ")",
           "install: sudo packaging/macos/install.sh --core PATH");
      return;
    }
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
      line(Mark::Todo, "helper directory", "can be changed by someone other than root",
           "chown root:wheel " + shell_word(dir_) + " && chmod 700 " + shell_word(dir_));
    }
    root_program("helper program", names::kHelper, true);
    root_program("proxy core", names::kCoreBinary, false);
    std::string job = std::string(kLaunchDaemons) + "/" + name_ + ".plist";
    struct stat js {};
    if (::lstat(job.c_str(), &js) != 0) {
      line(Mark::Note, "launchd job", shown(job) + " is missing (launchd does not start the helper)",
           "install: sudo packaging/macos/install.sh");
    } else {
      line(Mark::Ok, "launchd job", shown(job));
    }
  }

  void helper_processes(const std::string& ps_error) {
    if (!ps_error.empty()) {
      line(Mark::Note, "processes", "the process list cannot be read: " + shown(ps_error));
      return;
    }
    for (const Process& p : processes_) {
      // Several pids may match; all are kept, because a core may be the child of any of them.
      if (is_own(p, names::kHelper)) helpers_.push_back(p.pid);
    }
    if (helpers_.empty()) {
      helper_running_ = false;
      line(Mark::Note, "helper", "not running; the brox-helperctl commands below need it, and it puts DNS and IPv6 back from the journals when it starts",
           "launchctl kickstart system/" + shell_word(name_));
      return;
    }
    helper_running_ = true;
    std::string pids;
    for (std::int32_t pid : helpers_) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    line(helpers_.size() == 1 ? Mark::Ok : Mark::Note, "helper",
         std::string(helpers_.size() == 1 ? "running, pid " : "several running, pids ") + pids);
  }

  void control_socket() {
    struct stat st {};
    // lstat, so a symbolic link at this path is reported as a link and not as the socket it may
    // point to.
    if (::lstat(socket_.c_str(), &st) != 0) {
      if (helper_running_) {
        line(Mark::Note, "control socket", shown(socket_) + " is missing; nobody can reach the helper", restart());
      } else {
        line(Mark::Ok, "control socket", "none (the helper is not running)");
      }
      return;
    }
    if (!S_ISSOCK(st.st_mode)) {
      line(Mark::Note, "control socket", shown(socket_) + " is " + kind_of(st.st_mode) +
                                             "; the helper replaces it when it starts", restart());
      return;
    }
    std::optional<uid_t> console = console_uid();
    std::string owner = user_name(st.st_uid);
    std::string mode_note;
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
    // exactly 0600. The note made here is appended to whichever finding follows.
    if ((st.st_mode & 07777) != 0600) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      mode_note = std::string(", mode ") + buf + " (the helper sets 0600)";
    }
    if (!console) {
      line(Mark::Note, "control socket", shown(socket_) + " owned by " + owner + mode_note +
                                             "; the console's owner cannot be read");
    } else if (*console != st.st_uid) {
      line(Mark::Note, "control socket", shown(socket_) + " owned by " + owner + ", but the console user is " +
                                             user_name(*console) + mode_note +
                                             "; the app cannot reach the helper",
           restart());
    } else if (!mode_note.empty()) {
      line(Mark::Note, "control socket", shown(socket_) + " owned by " + owner + mode_note, restart());
    } else {
      line(Mark::Ok, "control socket", shown(socket_) + " owned by " + owner + ", the console user, mode 0600");
    }
  }

  // Common handling of a journal or the snapshot that is not a readable
  // regular file. True when it was handled.
  bool odd_entry(const std::string& what, const std::string& name, const Entry& e) {
    if (e.kind == Entry::Absent) {
      line(Mark::Ok, what, "none");
      return true;
    }
    if (e.kind == Entry::Other) {
      line(Mark::Todo, what, shown(path(name)) + " is " + e.what + "; the helper cannot use it",
           "inspect it, then remove it: rm " + shell_word(path(name)));
      return true;
    }
    if (e.kind == Entry::Unreadable) {
      line(Mark::Todo, what, shown(path(name)) + " cannot be read: " + shown(e.what),
           "inspect it: ls -l " + shell_word(path(name)));
      return true;
    }
    return false;
  }

  // "service\tvalue" lines of a journal; `value_word` names the value.
  void journal(const std::string& what, const std::string& name, const std::string& value_word,
               const std::string& settle) {
    Entry e = read_entry(dir_fd_.get(), name);
    if (odd_entry(what, name, e)) return;
    // Read as the helper reads it: only whole lines are records.
    journal::Contents contents = journal::parse(e.text);
    std::vector<journal::Line> lines = contents.records;
    // Lines that were not accepted as records are listed too, as far as parse_line can split them,
    // so that no entry is passed over in silence.
    for (const std::string& unreadable : contents.unreadable) lines.push_back(journal::parse_line(unreadable));
    // A cut is tested first because cutting at the limit usually leaves a partial last line;
    // calling that a missing newline would blame the file for the limit of this read.
    if (e.cut) {
      line(Mark::Note, what, shown(path(name)) + " is larger than " + std::to_string(kMaxRead >> 20) +
                                 " MiB; only the records in its first MiB are listed");
    } else if (contents.torn) {
      line(Mark::Note, what, shown(path(name)) + " ends in a line without a newline, which the helper ignores");
    }
    // The file counts as an item even without entries, since its presence is itself something to
    // settle.
    if (lines.empty()) {
      line(Mark::Todo, what, shown(path(name)) + " is empty; the next restore deletes it", settle);
      return;
    }
    // One item per service, each with the same command, so a journal with three services adds
    // three to the count.
    for (const journal::Line& l : lines) {
      std::string value = l.value ? shown(*l.value) : "(not recorded)";
      line(Mark::Todo, what, "service \"" + shown(l.service) + "\", " + value_word + " " + value, settle);
    }
  }

  void dns_journal() {
    journal("DNS journal", names::kDnsJournal, "DNS servers before the takeover", ctl("dns-restore"));
  }
  void ipv6_journal() {
    journal("IPv6 journal", names::kIpv6Journal, "IPv6 mode before the block", ctl("ipv6-restore"));
  }

  void proxy_snapshot() {
    const std::string what = "proxy snapshot";
    Entry e = read_entry(dir_fd_.get(), names::kSnapshot);
    if (odd_entry(what, names::kSnapshot, e)) return;
    if (e.cut) {  // the helper reads it whole; a cut text would not parse here
      line(Mark::Todo, what,
           shown(path(names::kSnapshot)) + " is larger than " + std::to_string(kMaxRead >> 20) +
               " MiB and is not read here",
           ctl("proxy-restore"));
      return;
    }
    std::uint64_t port = 0;
    std::vector<std::string> services;
    // port and services may be partly filled when this fails; they are used only after the status
    // has been checked.
    Status read = read_snapshot(e.text, port, services);
    if (!read) {
      line(Mark::Todo, what,
           shown(path(names::kSnapshot)) + " cannot be read (" + shown(read.error()) +
               "); the helper will not restore from it and refuses a new takeover while it exists",
           "put each service's proxies back by hand (networksetup -setwebproxystate SERVICE off, "
           "-setsecurewebproxystate SERVICE off), then: rm " + shell_word(path(names::kSnapshot)));
      return;
    }
    std::string list;
    for (const std::string& s : services) list += (list.empty() ? "" : ", ") + ("\"" + shown(s) + "\"");
    line(Mark::Todo, what,
         "the proxies of " + std::to_string(services.size()) + " service(s) were pointed at 127.0.0.1:" +
             std::to_string(port) + (list.empty() ? "" : " (" + list + ")"),
         ctl("proxy-restore"));
  }

  // The port and the service names of a snapshot; the rest is skipped.
  static Status read_snapshot(std::string_view text, std::uint64_t& port,
                              std::vector<std::string>& services) {
    json::Reader r(text);
    if (auto s = r.begin_object("a snapshot"); !s) return s;
    std::string member;
    bool have_port = false, have_services = false;
    for (;;) {
      auto more = r.next_member(member);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (member == "port") {
        // Limits the value to 65535, the highest port number; a larger one makes the whole
        // snapshot unreadable.
        auto v = r.read_unsigned("u16", 0xFFFF);
        if (!v) return fail(v.error());
        port = *v;
        have_port = true;
      } else if (member == "services") {
        if (auto s = r.begin_array("a sequence"); !s) return s;
        for (;;) {
          auto element = r.next_element();
          if (!element) return fail(element.error());
          if (!*element) break;
          if (auto s = r.begin_object("struct ServiceProxy"); !s) return s;
          std::string field;
          for (;;) {
            auto m = r.next_member(field);
            if (!m) return fail(m.error());
            if (!*m) break;
            if (field == "name") {
              auto name = r.read_string();
              if (!name) return fail(name.error());
              services.push_back(std::move(*name));
            } else if (auto s = r.skip_value(); !s) {
              return s;
            }
          }
        }
        have_services = true;
      } else if (auto s = r.skip_value(); !s) {
        return s;
      }
    }
    if (auto s = r.finish(); !s) return s;
    // Both members are required. The flags are needed because port 0 or an empty list could also
    // be a value that was really read.
    if (!have_port) return fail("missing field `port`");
    if (!have_services) return fail("missing field `services`");
    return {};
  }

  void tun_lock() {
    const std::string what = "TUN lock";
    const std::string lock = std::string(kRunDir) + "/" + kTunLockName;
    Entry e = read_entry(run_fd_.get(), kTunLockName);
    if (e.kind == Entry::Absent) {
      line(Mark::Ok, what, "none");
      return;
    }
    if (e.kind != Entry::Regular) {
      line(Mark::Todo, what, lock + " is " + (e.kind == Entry::Other ? e.what : "unreadable: " + shown(e.what)),
           "make sure no brox-core runs (ps -A | grep brox-core), then: rm " + lock);
      return;
    }
    const std::string text = lossy_utf8(e.text);
    // Judged as the helper judges it: the same parser, the same liveness.
    Result<std::pair<std::int32_t, std::int32_t>> pids = fail("not UTF-8");
    // The raw bytes are checked and parsed, not `text`, in which invalid bytes are already
    // replaced. `text` serves only for the message.
    if (valid_utf8(e.text)) pids = parse_tun_lock(e.text);
    if (!pids) {
      line(Mark::Todo, what, lock + " does not hold two pids (\"" + shown(trim(text)) +
                                 "\"); no helper starts a front until it is removed",
           "make sure no brox-core runs (ps -A | grep brox-core), then: rm " + lock);
      return;
    }
    const auto [helper, front] = *pids;
    // Alive only while they run the helper and the core of this directory.
    bool helper_alive = lock_pid_runs(helper, {path("brox-helper"), 0});
    bool front_alive = lock_pid_runs(front, {path("brox-core"), 0});
    std::string detail = "helper pid " + std::to_string(helper) + (helper_alive ? " running" : " gone") +
                         ", front pid " +
                         (front == 0 ? std::string("0 (front not started)")
                                     : std::to_string(front) + (front_alive ? " running" : " gone"));
    // One live process is enough to treat the lock as held: a front can outlive its helper, and
    // removing the lock then would hide that it still runs.
    if (!helper_alive && !front_alive) {
      line(Mark::Todo, what, "stale: " + detail + "; the helper removes it when it starts",
           "rm " + lock + " (or restart the helper: " + restart() + ")");
      return;
    }
    line(Mark::Todo, what, "held: " + detail, front_settle(front));
  }

  // The command that ends the front with pid `front` (0: unknown).
  std::string front_settle(std::int32_t front) const {
    for (const Process& p : processes_) {
      if (front != 0 && p.pid != front) continue;
      std::string session = session_of(p);
      if (!session.empty()) return ctl("front-stop --session " + shell_word(session));
    }
    return ctl("stop");
  }

  // True when `p` is named as the program `name` of this directory and
  // really runs it as root: any user can give a process that name, so the
  // name alone would let them fake a helper or a core in the report.
  bool is_own(const Process& p, const char* name) const {
    const std::string program = path(name);
    // The cheap text comparison comes first, so the process itself is looked up only for those
    // whose command line already matches.
    return runs(p.command, program) && process_runs(p.pid, {program, 0});
  }

  // The session id of a front core (its working directory {dir}/front/{id}).
  std::string session_of(const Process& p) const {
    if (!is_own(p, names::kCoreBinary)) return "";
    std::string work = core_work_dir_of(p.command);
    // The trailing slash keeps a sibling such as {dir}/front-old from matching.
    std::string prefix = path(names::kFrontDir) + "/";
    if (!work.starts_with(prefix)) return "";
    std::string session = work.substr(prefix.size());
    return session.substr(0, session.find('/'));
  }

  void cores() {
    if (!ps_ok_) return;  // reported with the helper
    bool any = false;
    for (const Process& p : processes_) {
      if (!is_own(p, names::kCoreBinary)) continue;
      any = true;
      // Compares the parent pid with the helpers found earlier. A core whose parent has died is
      // adopted by another process, so it no longer matches.
      bool by_helper = std::find(helpers_.begin(), helpers_.end(), p.ppid) != helpers_.end();
      std::string session = session_of(p);
      std::string kind = session.empty() ? "proxy core" : "front core";
      std::string detail = "pid " + std::to_string(p.pid) +
                           (session.empty() ? std::string() : ", session " + shown(session)) + ", working directory " +
                           shown(core_work_dir_of(p.command));
      // The advice depends on the parent: a core without a helper gets a plain kill, one that a
      // helper started is ended through the helper, by session for a front and with stop
      // otherwise.
      if (!by_helper) {
        line(Mark::Todo, kind,
             detail + "; its parent (pid " + std::to_string(p.ppid) +
                 ") is not the helper, nobody will stop it",
             "kill " + std::to_string(p.pid));
      } else if (!session.empty()) {
        line(Mark::Todo, kind, detail + ", started by the helper (pid " + std::to_string(p.ppid) + ")",
             ctl("front-stop --session " + shell_word(session)));
      } else {
        line(Mark::Todo, kind, detail + ", started by the helper (pid " + std::to_string(p.ppid) + ")",
             ctl("stop"));
      }
    }
    if (!any) line(Mark::Ok, "cores", "no brox-core running");
  }

  void front_log() {
    // The tail may begin in the middle of a line. That does no harm as long as the last line fits
    // in it, since only that one is shown.
    Entry e = read_entry(dir_fd_.get(), names::kFrontLog, kLogTail);
    if (e.kind != Entry::Regular) return;  // informative only
    std::vector<std::string_view> lines = split_lines(e.text);
    if (lines.empty()) return;
    line(Mark::Note, "front log", shown(path(names::kFrontLog)) + ", last line: \"" + shown(lines.back()) + "\"");
  }

  bool json_;
  json::Writer report_;  // with json_: the report so far
  std::string dir_;
  std::string name_;
  std::string socket_;
  bool socket_given_;
  UniqueFd dir_fd_;
  UniqueFd run_fd_;
  std::vector<Process> processes_;
  // Filled by helper_processes() and empty until then.
  std::vector<std::int32_t> helpers_;
  bool helper_running_ = false;
  bool ps_ok_ = false;
  int todo_ = 0;
};

}  // namespace

int run_doctor(const DoctorOptions& options) {
  // Checked before anything is written to standard output, so with --json a refused run leaves no
  // half document there. Status 2 keeps this case apart from 1, which means that items were found.
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "brox-helperctl: doctor reads the helper's own files and must run as root "
                 "(sudo brox-helperctl doctor)\n");
    return 2;
  }
  return Doctor(options).run();
}

}  // namespace brox::ctl
