// brox-helperctl's reply texts: the English glosses after the helper's
// messages (and that every message the helper's sources can send has one),
// and the DNS probe's text made readable.
#include "reply_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brox::ctl {
namespace {

TEST(Glosses, FollowEachKnownMessageAndLeaveOthersBare) {
  const std::pair<std::string, std::string> cases[] = {
      {"没有系统代理快照", "没有系统代理快照 (no proxy snapshot: nothing to put back)"},
      // the texts in a message's holes come back in its gloss
      {"未知指令: PING", "未知指令: PING (unknown command: PING)"},
      {"复制 GeoIP.dat 失败: Permission denied (os error 13)",
       "复制 GeoIP.dat 失败: Permission denied (os error 13) (copying GeoIP.dat failed: Permission denied "
       "(os error 13))"},
      // several steps' messages joined with "; ", one unknown among them
      {"设置系统 DNS 失败; something new; 关闭 IPv6 失败",
       "设置系统 DNS 失败 (setting the system DNS failed); something new; 关闭 IPv6 失败 (switching IPv6 off "
       "failed)"},
      // a "; " inside one message's hole keeps the message whole
      {"代理快照损坏: expected `,`; or `}` at line 1 column 9",
       "代理快照损坏: expected `,`; or `}` at line 1 column 9 (the proxy snapshot cannot be read: expected "
       "`,`; or `}` at line 1 column 9)"},
      // a step's message named after what it was about
      {"Wi-Fi/web: 快照缺少原代理地址; Wi-Fi/secure web: 快照缺少原代理地址",
       "Wi-Fi/web: 快照缺少原代理地址 (Wi-Fi/web: the snapshot lacks the earlier proxy's address); "
       "Wi-Fi/secure web: 快照缺少原代理地址 (Wi-Fi/secure web: the snapshot lacks the earlier proxy's "
       "address)"},
      // the gloss says what the helper takes: ".yaml" only
      {"配置必须是 yaml 文件", "配置必须是 yaml 文件 (the configuration must be a .yaml file, not .yml or .YAML)"},
      {"", ""},
      {"no such message", "no such message"},
      // a message must match whole, not as a prefix
      {"端口无效!", "端口无效!"},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(with_glosses(message), shown) << message;
}

// The messages the helper's sources can send, with "x" for every piece of
// text a message takes from elsewhere: the string literals of each source
// line that holds a Chinese text, in order from the first Chinese one (or
// the fragment that runs into it), "x"
// between literals that code separates, before a literal that starts with a
// space and after one that ends with ": " or a space.
bool has_chinese(std::string_view line) {
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    const auto lead = static_cast<unsigned char>(line[i]);
    if (lead >= 0xe4 && lead <= 0xe9 && (static_cast<unsigned char>(line[i + 1]) & 0xc0) == 0x80) return true;
  }
  return false;
}

std::vector<std::string> helper_messages() {
  std::vector<std::string> messages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(BROX_SOURCE_DIR) + "/src")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      const std::size_t code = line.find_first_not_of(' ');
      if (code == std::string::npos || line.compare(code, 2, "//") == 0 || !has_chinese(line)) continue;
      std::string message;
      std::size_t after_last = std::string::npos;  // just past the last literal
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '"' || (i > 0 && line[i - 1] == '\\' && line[i - 2] == '\'')) continue;
        std::string text;
        std::size_t j = i + 1;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) ++j;
          text += line[j];
        }
        // Literals before the message's first Chinese one are something else
        // on the line (a key the message is about, say), unless they run
        // into it ("networksetup " + ... + " 失败: ").
        if (!has_chinese(message) && !message.ends_with(" ") && has_chinese(text)) message.clear();
        if (!message.empty() && line.find_first_not_of(' ', after_last) != i) message += "x";
        if (message.empty() && text.starts_with(" ")) message += "x";
        message += text;
        after_last = j + 1;
        i = j;
      }
      if (message.ends_with(": ") || message.ends_with(" ")) message += "x";
      messages.push_back(message);
    }
  }
  return messages;
}

TEST(Glosses, EveryMessageOfTheHelperHasOne) {
  const std::vector<std::string> messages = helper_messages();
  ASSERT_GT(messages.size(), 50u) << "the sources' messages were not found";
  for (const std::string& message : messages) EXPECT_TRUE(gloss_of(message)) << message;
}

TEST(ProbeLines, ShowTheServiceAndItsServers) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"service=Some(\"Wi-Fi\") dns=8.8.8.8\n1.1.1.1", "service: Wi-Fi\ndns: 8.8.8.8, 1.1.1.1\n"},
      {"service=Some(\"Wi-Fi\") dns=8.8.8.8\r\n 1.1.1.1 \r\n", "service: Wi-Fi\ndns: 8.8.8.8, 1.1.1.1\n"},
      {"service=None dns=", "service: none\ndns: none\n"},
      // quotes and backslashes unescaped, other escapes kept as written
      {R"(service=Some("a\"b\\c\nd") dns=There aren't any DNS Servers set on a.)",
       "service: a\"b\\c\\nd\ndns: There aren't any DNS Servers set on a.\n"},
      {R"(service=Some("dns=x") dns=9.9.9.9)", "service: dns=x\ndns: 9.9.9.9\n"},
      {"front-dns-12", std::nullopt},
      {"service=Some(\"Wi-Fi dns=8.8.8.8", std::nullopt},
      {"service=Some(\"Wi-Fi\")dns=8.8.8.8", std::nullopt},
      {"service=Maybe dns=8.8.8.8", std::nullopt},
  };
  for (const auto& [state, shown] : cases) EXPECT_EQ(probe_lines(state), shown) << state;
}

}  // namespace
}  // namespace brox::ctl
