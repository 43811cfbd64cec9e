#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ProbeText, RendersTheServiceLikeADebugString) {
  using namespace std::string_literals;
  struct Case {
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

TEST(JournalLine, HasServiceMatchesTheWholeServiceField) {
  const char* text = "Wi-Fi\t8.8.8.8\r\nEthernet 2\tx\nBare\nTorn\t1.1";
  for (const char* present : {"Wi-Fi", "Ethernet 2", "Bare", "Torn"}) {
    EXPECT_TRUE(journal::has_service(text, present)) << present;
  }
  for (const char* absent : {"Wi", "Ethernet", "8.8.8.8", "Wi-Fi\t8.8.8.8", ""}) {
    EXPECT_FALSE(journal::has_service(text, absent)) << absent;
  }
  EXPECT_FALSE(journal::has_service("", ""));
}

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

TEST(Ipv6Modes, ModeWordFromInfoAndOptionBack) {
  EXPECT_EQ(ipv6_mode_from_info("IP address: 1.2.3.4\nIPv6: Off\n"), "off");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Manual\nIPv6 IP address: fd00::1\n"), "manual");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Link-local\n"), "linklocal");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Automatic\n"), "automatic");
  EXPECT_EQ(ipv6_mode_from_info(""), "automatic");
  EXPECT_EQ(ipv6_mode_from_info("IPv6: Manual ... IPv6: Off"), "off");  // Off is tested first

  struct Case {
    const char* mode;
    const char* option;
  };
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
    char pattern[] = "/tmp/brox-journal-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/front-dns.tsv";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(JournalFile, AppendCreatesWithMode0600AndOnlyEverAppends) {
  mode_t previous = ::umask(0);
  EXPECT_EQ(journal::append_line(path_, "Wi-Fi\t8.8.8.8\n"), journal::Append::Written);
  ::umask(previous);
  EXPECT_EQ(mode(path_), 0600u);
  // A torn line left by an earlier crash stays as it is; the next line
  // starts on a line of its own instead of being glued to it.
  { std::ofstream(path_, std::ios::app | std::ios::binary) << "Ethernet\t1.1"; }
  EXPECT_EQ(journal::append_line(path_, "USB\tEmpty\n"), journal::Append::Written);
  EXPECT_EQ(read(path_), "Wi-Fi\t8.8.8.8\nEthernet\t1.1\nUSB\tEmpty\n");
  EXPECT_EQ(journal::append_line(path_, "Thunderbolt\t1.0.0.1\n"), journal::Append::Written);
  EXPECT_EQ(read(path_), "Wi-Fi\t8.8.8.8\nEthernet\t1.1\nUSB\tEmpty\nThunderbolt\t1.0.0.1\n");
  EXPECT_EQ(journal::read_text(path_), read(path_));
}

TEST_F(JournalFile, AppendFailuresAreReportedApart) {
  EXPECT_EQ(journal::append_line(dir_ + "/missing/front-dns.tsv", "x\n"),
            journal::Append::OpenFailed);
  fs::create_directory(path_);  // a directory cannot be opened for writing
  EXPECT_EQ(journal::append_line(path_, "x\n"), journal::Append::OpenFailed);
  // /dev/full accepts the open and refuses the write.
  EXPECT_EQ(journal::append_line("/dev/full", "x\n"), journal::Append::WriteFailed);
}

TEST_F(JournalFile, ReadTextIsNothingForMissingOrNonUtf8) {
  EXPECT_EQ(journal::read_text(path_), std::nullopt);
  { std::ofstream(path_, std::ios::binary) << "Wi-Fi\t\xff\n"; }
  EXPECT_EQ(journal::read_text(path_), std::nullopt);
  { std::ofstream(path_, std::ios::binary | std::ios::trunc); }
  EXPECT_EQ(journal::read_text(path_), std::string());
}

TEST_F(JournalFile, LogAppendsOneLinePerMessageWithMode0644) {
  const std::string log = dir_ + "/front-dns.log";
  mode_t previous = ::umask(077);
  journal::log_to(log, "take service=Wi-Fi applied=198.18.0.1");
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
