// Stand-in for the proxy core: takes "-d DIR -f FILE", records each start
// in the core log (its pid and command line), prints one line to standard
// output and one to standard error, and runs until it is stopped. The mode
// file chooses other behaviours for the next starts (see fixture.hpp).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "record.hpp"
#include "store.hpp"

#include "sys/io.hpp"

namespace {

void say(int fd, const std::string& text) { (void)brox::write_all(fd, text); }

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

long number(const std::string& text, long fallback) {
  long value = fallback;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && p == text.data() + text.size() ? value : fallback;
}

void on_term(int) {
  static const char line[] = "brox-core: terminated\n";
  ssize_t ignored = ::write(1, line, sizeof line - 1);
  (void)ignored;
  _exit(0);
}

volatile sig_atomic_t term_seen = 0;
void on_term_ignored(int) { term_seen = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> record{std::to_string(getpid())};
  for (int i = 0; i < argc; ++i) record.emplace_back(argv[i]);
  macsim::append_text(macsim::kCoreLog, macsim::encode_record(record) + "\n");

  std::string dir, file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-d") dir = argv[i + 1];
    else if (flag == "-f") file = argv[i + 1];
  }
  if (dir.empty() || file.empty() || argc != 5) {
    say(2, "brox-core: usage: brox-core -d DIR -f FILE\n");
    return 2;
  }
  say(1, "brox-core: started pid " + std::to_string(getpid()) + " with " + file + "\n");
  say(2, "brox-core: working directory " + dir + "\n");

  long die_after = -1, die_status = 1, die_signal = 0;
  bool ignore_term = false;
  std::optional<std::string> mode = macsim::read_text(macsim::kCoreMode);
  for (const auto& words : macsim::decode_records(mode.value_or(""))) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : words[0] + " ") {
      if (c == ' ') {
        if (!cur.empty()) w.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (w.empty()) continue;
    if (w[0] == "exit" && w.size() == 2) return static_cast<int>(number(w[1], 1));
    if (w[0] == "ignore-term") ignore_term = true;
    if (w[0] == "die-after" && w.size() >= 2) {
      die_after = number(w[1], 0);
      if (w.size() >= 3) die_status = number(w[2], 1);
    }
    if (w[0] == "signal" && w.size() >= 2) {
      die_signal = number(w[1], SIGKILL);
      die_after = w.size() >= 3 ? number(w[2], 0) : 0;
    }
  }
  // A core that ignores SIGTERM still notes each one it gets (kCoreTerms).
  ::signal(SIGTERM, ignore_term ? on_term_ignored : on_term);
  if (die_after >= 0) {
    sleep_ms(die_after);
    if (die_signal) {
      ::signal(static_cast<int>(die_signal), SIG_DFL);
      ::kill(getpid(), static_cast<int>(die_signal));
    }
    return static_cast<int>(die_status);
  }
  for (;;) {
    pause();
    if (term_seen != 0) {
      term_seen = 0;
      (void)macsim::append_text(macsim::kCoreTerms, std::to_string(getpid()) + "\n");
    }
  }
}
