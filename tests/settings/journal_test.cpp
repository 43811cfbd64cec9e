/*
 * Checks a text journal in which each line holds a service name, a tab and a saved setting. Lines
 * are appended to the file, read back as records and offered to a callback that says whether each
 * is settled, after which the file is deleted or cut down to what is left. Around this stand the
 * helpers that recognise DNS and IPv6 readings and turn saved values back into the arguments for
 * restoring them. A line counts as a record only once its newline is written, and much of the file
 * handling follows from that. The file tests work in a temporary directory of their own.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "settings/dns.hpp"
#include "settings/journal.hpp"
#include "settings/ipv6.hpp"

namespace brox {
namespace {

namespace fs = std::filesystem;

// Only the service name is quoted and escaped. The servers are inserted as they are, so a line
// break between two addresses stays a real line break.
TEST(ProbeText, RendersTheServiceLikeADebugString) {
  using namespace std::string_literals;
  struct Case {
    // A missing service prints as None without quotes, which keeps it apart from a service whose
    // name is None, printed as Some("None").
    std::optional<std::string> service;
    const char* servers;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "", "service=None dns="},
      {"Wi-Fi", "8.8.8.8\n1.1.1.1", "service=Some(\"Wi-Fi\") dns=8.8.8.8\n1.1.1.1"},
      {"a\"b\\c", "", R"(service=Some("a\"b\\c") dns=)"},
      {"t\tr\rn\n"s + '\0' + "z"s, "", R"(service=Some("t\tr\rn\n\0z") dns=)"},
      {"\x01\x1f\x7f'", "", R"(service=Some("\u{1}\u{1f}\u{7f}'") dns=)"},
      // Spaces: ASCII raw, others escaped; a non-breaking space is Zs.
      {"A B\u00a0C\u3000D", "", R"(service=Some("A B\u{a0}C\u{3000}D") dns=)"},
      // Format, line and paragraph separators, private use, unassigned.
      {"\u200b\u2028\u2029\ue000\U000e0001\u0378", "",
       R"(service=Some("\u{200b}\u{2028}\u{2029}\u{e000}\u{e0001}\u{378}") dns=)"},
      // Combining marks are escaped wherever they stand; printable letters,
      // symbols and emoji stay raw.
      {"e\u0301 Wi-Fi 无线 😀 \u00e9", "", "service=Some(\"e\\u{301} Wi-Fi 无线 😀 \u00e9\") dns="},
      {"\ufffd\u0085", "", "service=Some(\"\ufffd\\u{85}\") dns="},
      {"\U0010ffff", "", R"(service=Some("\u{10ffff}") dns=)"},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_text(c.service, c.servers), c.expected);
}

TEST(JournalLine, ServiceAndValueAroundTheFirstTabs) {
  struct Case {
    const char* line;
    const char* service;
    // A line without a tab has no value, while a tab with nothing behind it gives an empty one. A
    // second tab ends the value, so a, b and c after the name yield only a.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"Wi-Fi\t8.8.8.8,1.1.1.1", "Wi-Fi", "8.8.8.8,1.1.1.1"},
      {"Wi-Fi\t", "Wi-Fi", ""},
      {"Wi-Fi", "Wi-Fi", std::nullopt},
      {"Wi-Fi\ta\tb\tc", "Wi-Fi", "a"},
      {"\tx", "", "x"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    journal::Line line = journal::parse_line(c.line);
    EXPECT_EQ(line.service, c.service) << c.line;
    EXPECT_EQ(line.value, c.value) << c.line;
  }
}

TEST(JournalLine, HasServiceMatchesTheWholeServiceFieldOfARecord) {
  const journal::Contents contents =
      journal::parse("Wi-Fi\t8.8.8.8\r\nEthernet 2\tx\nBare\nBad\xff\tx\nTorn\t1.1");
  for (const char* present : {"Wi-Fi", "Ethernet 2", "Bare"}) {
    EXPECT_TRUE(journal::has_service(contents, present)) << present;
  }
  // The torn last line is no record, and neither is a line that is not UTF-8.
  for (const char* absent : {"Wi", "Ethernet", "8.8.8.8", "Wi-Fi\t8.8.8.8", "", "Torn", "Bad"}) {
    EXPECT_FALSE(journal::has_service(contents, absent)) << absent;
  }
  // An empty text has no lines, so even the empty name is not found. A journal with one blank line
  // would hold a record with an empty service.
  EXPECT_FALSE(journal::has_service(journal::parse(""), ""));
}

TEST(JournalLine, OnlyNamesWithoutTabsOrLineBreaksAreRecordable) {
  // A line separator such as U+2028 is acceptable inside a name, because records end only at the
  // newline byte.
  for (const char* name : {"Wi-Fi", "Ethernet 2", "Caf\u00e9 \"Home\"", "a\u2028b"}) {
    EXPECT_TRUE(journal::recordable_service(name)) << name;
  }
  // A tab would end the service field early, and a newline would split the record in two. A
  // carriage return at the end of a line is dropped on reading, so such a name would not come back
  // unchanged.
  for (const char* name : {"Wi\tFi", "Wi\nFi", "Wi-Fi\r", "\n"}) {
    EXPECT_FALSE(journal::recordable_service(name)) << name;
  }
}

TEST(JournalReader, RecordsAreTheCompleteUtf8LinesInOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> records;  // "{service}|{value or <none>}"
    std::vector<std::string> unreadable;
    // Set when the bytes do not end in a newline; an empty file is not torn. The unfinished piece
    // appears neither among the records nor among the unreadable lines.
    bool torn;
  };
  const Case cases[] = {
      {"empty", "", {}, {}, false},
      {"two lines", "Wi-Fi\t8.8.8.8,1.1.1.1\nEthernet\tx\n",
       {"Wi-Fi|8.8.8.8,1.1.1.1", "Ethernet|x"}, {}, false},
      {"torn last line", "Ethernet\t9.9.9.9\nWi-Fi\t", {"Ethernet|9.9.9.9"}, {}, true},
      {"torn name only", "Wi-Fi", {}, {}, true},
      {"CRLF", "Wi-Fi\t8.8.8.8\r\nEthernet\r\n", {"Wi-Fi|8.8.8.8", "Ethernet|<none>"}, {},
       false},
      {"only one CR dropped", "Wi-Fi\tx\r\r\n", {"Wi-Fi|x\r"}, {}, false},
      {"line not UTF-8 between good ones", "Wi-Fi\tlinklocal\nBad\xff\tx\nEthernet\toff\n",
       {"Wi-Fi|linklocal", "Ethernet|off"}, {"Bad\ufffd\tx"}, false},
      {"overlong and surrogate", "\xc0\xaf\n\xed\xa0\x80\tx\nUSB\n", {"USB|<none>"},
       {"\ufffd\ufffd", "\ufffd\ufffd\ufffd\tx"}, false},
      {"empty line", "\nWi-Fi\tx\n", {"|<none>", "Wi-Fi|x"}, {}, false},
  };
  for (const Case& c : cases) {
    journal::Contents contents = journal::parse(c.bytes);
    std::vector<std::string> records;
    for (const journal::Line& line : contents.records) {
      // The placeholder keeps a record without a tab apart from one with an empty value, which
      // would leave nothing after the bar.
      records.push_back(line.service + "|" + line.value.value_or("<none>"));
    }
    EXPECT_EQ(records, c.records) << c.name;
    // An unreadable line is reported with replacement characters for its bad bytes: the overlong
    // pair gives two and the encoded surrogate three. The good lines around it are still records.
    EXPECT_EQ(contents.unreadable, c.unreadable) << c.name;
    EXPECT_EQ(contents.torn, c.torn) << c.name;
  }
}

// No saved value, an empty one and the sentence for no servers all lead to the single word Empty,
// which networksetup takes as the order to clear the list. Otherwise the text is split at every
// comma and empty pieces are kept, so ",a,,b" gives four.
TEST(DnsRestoreServers, EmptyForNothingSavedOtherwiseEveryCommaPiece) {
  struct Case {
    std::optional<std::string> saved;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {std::nullopt, {"Empty"}},
      {"", {"Empty"}},
      {"There aren't any DNS Servers set on Wi-Fi.", {"Empty"}},
      {"8.8.8.8,1.1.1.1", {"8.8.8.8", "1.1.1.1"}},
      {"8.8.8.8,", {"8.8.8.8", ""}},
      {",a,,b", {"", "a", "", "b"}},
      {"9.9.9.9", {"9.9.9.9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns_detail::restore_servers(c.saved), c.servers) << c.saved.value_or("<none>");
  }
}

TEST(DnsReading, AServerListOrTheSentenceForNoServers) {
  for (const char* reading :
       {"8.8.8.8", "8.8.8.8\n1.1.1.1", "2001:4860:4860::8888\n9.9.9.9", "fe80::1%en0",
        "There aren't any DNS Servers set on Wi-Fi.", "198.18.0.1"}) {
    EXPECT_TRUE(dns_detail::is_dns_reading(reading)) << reading;
  }
  // One bad line spoils the whole reading, whether it is an error after a good address or a blank
  // line between two. A zone mark needs a name behind it, so fe80::1% is refused while fe80::1%en0
  // is accepted. The word Empty is an argument for restoring, not a reading.
  for (const char* other :
       {"", "** Error: The parameters were not valid.", "Wi-Fi is not a recognized network service.",
        "8.8.8.8\n** Error", "8.8.8", "fe80::1%", "8.8.8.8\n\n1.1.1.1", "Empty"}) {
    EXPECT_FALSE(dns_detail::is_dns_reading(other)) << other;
  }
}

TEST(Ipv6Modes, AReadingHasALineBeginningWithIpv6) {
  EXPECT_TRUE(has_ipv6_line("DHCP Configuration\nIPv6: Automatic\nIPv6 IP address: none\n"));
  EXPECT_TRUE(has_ipv6_line("IPv6: Link-local"));
  EXPECT_FALSE(has_ipv6_line(""));
  EXPECT_FALSE(has_ipv6_line("** Error: The parameters were not valid.\n"));
  // The colon must follow IPv6 directly, so lines about its address or router do not count. The
  // next check shows that the word must also stand at the start of its line.
  EXPECT_FALSE(has_ipv6_line("IPv6 IP address: none\nIPv6 Router: none\n"));
  EXPECT_FALSE(has_ipv6_line("Client ID: IPv6: Off"));
}

TEST(Ipv6Modes, ModeWordFromInfoAndOptionBack) {
  EXPECT_EQ(ipv6_mode_from_info("IP address: 1.2.3.4\nIPv6: Off\n"), "off");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Manual\nIPv6 IP address: fd00::1\n"), "manual");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Link-local\n"), "linklocal");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Automatic\n"), "automatic");
  // With no recognised mode in the text the answer is automatic, so this result alone does not
  // show that a reading succeeded. has_ipv6_line tells the two apart.
  EXPECT_EQ(ipv6_mode_from_info(""), "automatic");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Manual ... IPv6: Off"), "off");  // Off is tested first

  struct Case {
    const char* mode;
    const char* option;
  };
  // The mode words are matched exactly, in lower case. Anything else, including "Off" and an empty
  // string, gives the automatic option.
  const Case cases[] = {
      {"off", "-setv6off"},
      {"manual", "-setv6manual"},
      {"linklocal", "-setv6linklocal"},
      {"automatic", "-setv6automatic"},
      {"", "-setv6automatic"},
      {"Off", "-setv6automatic"},
      {"bogus", "-setv6automatic"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv6_option_for_mode(c.mode), c.option) << c.mode;
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/brox-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the name is set here. The journal does not exist until a test or append_line creates
    // it.
    path_ = dir_ + "/front-dns.tsv";
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw for a failed removal, so cleaning up cannot
    // hide the result of the test.
    fs::remove_all(dir_, ignored);
  }
  // A file that cannot be opened reads as an empty string, so tests that need to know whether it
  // exists ask for that separately.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    return st.st_mode & 07777;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(JournalFile, AppendCreatesWithMode0600AndOnlyEverAppends) {
  // With the mask cleared, the mode seen below is the one append_line asks for. A strict mask
  // could turn a wider request into 0600 and hide it.
  mode_t previous = ::umask(0);
  EXPECT_EQ(journal::append_line(path_, "Wi-Fi\t8.8.8.8\n"), journal::Append::Written);
  ::umask(previous);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(journal::append_line(path_, "USB\tEmpty\n"), journal::Append::Written);
  EXPECT_EQ(read(path_), "Wi-Fi\t8.8.8.8\nUSB\tEmpty\n");
}

TEST_F(JournalFile, ATornLastLineIsCutOffBeforeTheNextAppend) {
  // An append cut short left "Wi-Fi\t": no record, and it must never become
  // one by getting the next line's newline.
  for (const std::string torn : {"Wi-Fi\t", "Wi-Fi", "Ethernet\t9.9.9.9\nWi-Fi\t8.8"}) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << torn; }
    EXPECT_EQ(journal::append_line(path_, "Wi-Fi\t8.8.8.8,1.1.1.1\n"), journal::Append::Written);
    // Everything up to and including the last newline must survive, and nothing if there is none.
    // For the third text that is the whole Ethernet line, while "Wi-Fi\t8.8" goes.
    std::string kept = torn.substr(0, torn.rfind('\n') == std::string::npos ? 0 : torn.rfind('\n') + 1);
    EXPECT_EQ(read(path_), kept + "Wi-Fi\t8.8.8.8,1.1.1.1\n") << torn;
    std::optional<journal::Contents> contents = journal::read(path_);
    ASSERT_TRUE(contents);
    ASSERT_FALSE(contents->records.empty());
    EXPECT_EQ(contents->records.back().value, "8.8.8.8,1.1.1.1");
  }
}

TEST_F(JournalFile, AFailedWriteLeavesNoTornLine) {
  EXPECT_EQ(journal::append_line(path_, "Ethernet\t9.9.9.9\n"), journal::Append::Written);
  // The file may grow by five bytes only: the write is cut short, as on a
  // full disk.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, it lets the
  // write fail with an error that append_line can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit limit {}, saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards without privileges. It
  // allows 23 bytes: more than the first record, but less than the 39 that both would take, so the
  // write can start but not finish.
  limit.rlim_cur = 18 + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The result is kept and checked only after the limit and the signal handler are restored, since
  // both apply to the whole process and would otherwise affect the checks and later tests.
  journal::Append appended = journal::append_line(path_, "Wi-Fi\t8.8.8.8,1.1.1.1\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(appended, journal::Append::WriteFailed);
  EXPECT_EQ(read(path_), "Ethernet\t9.9.9.9\n");
}

TEST_F(JournalFile, OnlyARegularFileIsReadOrAppendedTo) {
  // append_line creates the file but not the directories above it.
  EXPECT_EQ(journal::append_line(dir_ + "/missing/front-dns.tsv", "x\n"),
            journal::Append::OpenFailed);
  const std::string target = dir_ + "/elsewhere";
  { std::ofstream(target, std::ios::binary) << "Wi-Fi\tx\n"; }
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"directory", [&] { fs::create_directory(path_); }},
      {"link to a journal", [&] { fs::create_symlink(target, path_); }},
      {"dangling link", [&] { fs::create_symlink(dir_ + "/nowhere", path_); }},
      // Nobody reads or writes the pipe: opening it must not wait for anyone.
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"device", [&] { fs::create_symlink("/dev/full", path_); }},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // For a link this removes the link itself and not what it points to, so the target is still
    // there for the check after the loop.
    fs::remove_all(path_, ignored);
    c.make();
    EXPECT_EQ(journal::read(path_), std::nullopt) << c.name;
    // A write to /dev/full would fail for lack of space. Expecting OpenFailed rather than
    // WriteFailed shows that the path is turned down before anything is written.
    EXPECT_EQ(journal::append_line(path_, "x\n"), journal::Append::OpenFailed) << c.name;
    EXPECT_EQ(journal::settle(path_, [](const journal::Line&) { return true; },
                              [](std::string_view) {}),
              journal::Settled::NoJournal)
        << c.name;
    // symlink_status looks at the entry itself, so the dangling link counts as present. Following
    // the link would report it as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << c.name;
  }
  EXPECT_EQ(read(target), "Wi-Fi\tx\n");
  // Appending through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  EXPECT_EQ(journal::read(dir_ + "/absent"), std::nullopt);
}

TEST_F(JournalFile, SettleDeletesTheJournalOnlyWhenEveryRecordSettled) {
  // Two good records stand around a line that is not UTF-8, and a torn piece ends the text.
  // Neither of these keeps the journal alive: if both records settle, it is deleted.
  const std::string text = "Wi-Fi\ta\nBad\xfe\nEthernet\tb\nTorn\tc";
  struct Case {
    const char* name;
    std::vector<std::string> unsettled;
    journal::Settled outcome;
    std::string kept;  // the journal afterwards (a kept one)
  };
  // A kept journal holds only the records still to settle; when none
  // settled it stays exactly as it was.
  const Case cases[] = {
      {"all settle", {}, journal::Settled::Deleted, ""},
      {"first stays", {"Wi-Fi"}, journal::Settled::Kept, "Wi-Fi\ta\n"},
      {"last stays", {"Ethernet"}, journal::Settled::Kept, "Ethernet\tb\n"},
      {"none settle", {"Wi-Fi", "Ethernet"}, journal::Settled::Kept, text},
  };
  for (const Case& c : cases) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
    std::vector<std::string> seen, unreadable;
    journal::Settled outcome = journal::settle(
        path_,
        [&](const journal::Line& line) {
          seen.push_back(line.service + "=" + line.value.value_or(""));
          // The callback returns true for a settled record, so a service listed in the case is
          // reported as still open.
          return std::find(c.unsettled.begin(), c.unsettled.end(), line.service) ==
                 c.unsettled.end();
        },
        [&](std::string_view line) { unreadable.emplace_back(line); });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Every record is offered, also after one that stays.
    EXPECT_EQ(seen, (std::vector<std::string>{"Wi-Fi=a", "Ethernet=b"})) << c.name;
    EXPECT_EQ(unreadable, std::vector<std::string>{"Bad\ufffd"}) << c.name;
    if (c.outcome == journal::Settled::Deleted) {
      EXPECT_FALSE(fs::exists(path_)) << c.name;
    } else {
      EXPECT_EQ(read(path_), c.kept) << c.name;
      // The case before deleted the file, so the stream creates it anew with whatever mode the
      // umask gives. The 0600 therefore has to come from settle.
      EXPECT_EQ(mode(path_), 0600u) << c.name;
    }
  }
  fs::remove(path_);
  // A missing journal is reported as such and not as an error, whatever the callback would answer.
  EXPECT_EQ(journal::settle(path_, [](const journal::Line&) { return false; },
                            [](std::string_view) {}),
            journal::Settled::NoJournal);
}

TEST_F(JournalFile, LogAppendsOneLinePerMessageWithMode0644) {
  const std::string log = dir_ + "/front-dns.log";
  // This mask would cut a plain request for 0644 down to 0600, so the mode expected below holds
  // only if log_to sets it regardless of the mask.
  mode_t previous = ::umask(077);
  journal::log_to(log, "take service=Wi-Fi applied=198.18.0.1");
  // A line break inside a message is written as it is, with one newline added at the end, so this
  // single message takes two lines in the log.
  journal::log_to(log, "restore skipped service=Wi-Fi current=9.9.9.9\n1.0.0.1");
  ::umask(previous);
  EXPECT_EQ(read(log),
            "take service=Wi-Fi applied=198.18.0.1\n"
            "restore skipped service=Wi-Fi current=9.9.9.9\n1.0.0.1\n");
  EXPECT_EQ(mode(log), 0644u);
  journal::log_to(dir_ + "/missing/front-dns.log", "ignored");  // no crash, nothing created
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace brox
