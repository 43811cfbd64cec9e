/*
 * Pins the proxy-off and proxy-on shell scripts as text, by exact size, line breaks and key lines,
 * for ports of one to five digits. It also checks that switching on and taking over both refuse a
 * missing or zero port.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings/proxy.hpp"

namespace brox {
namespace {

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one byte after each match starts, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(ProxyScripts, ExactShapes) {
  const std::string off(PROXY_OFF_SCRIPT);
  EXPECT_EQ(off.size(), 249u);
  EXPECT_EQ(count(off, "\n"), 5u);
  EXPECT_NE(off.back(), '\n');
  EXPECT_EQ(off.substr(off.find('\n') + 1, 36), "  case \"$s\" in \\**) continue;; esac\n");

  for (int number : {1, 80, 7890, 65535}) {
    const auto port = static_cast<std::uint16_t>(number);
    const std::string digits = std::to_string(port);
    const std::string on = proxy_on_script(port);
    // The port is written twice, so port 80 gives 334 + 4 = 338 bytes and 65535 gives 344.
    EXPECT_EQ(on.size(), 334 + 2 * digits.size()) << port;
    EXPECT_EQ(count(on, "\n"), 6u);
    EXPECT_EQ(count(on, " 127.0.0.1 " + digits + " || true\n"), 2u) << on;
    if (port != 1) {  // "1" is also in 127.0.0.1
      EXPECT_EQ(count(on, digits), 2u) << on;
    }
    EXPECT_NE(on.find("  networksetup -setproxybypassdomains \"$s\" localhost 127.0.0.1 '*.local' "
                      "|| true\ndone"),
              std::string::npos);
    // The nested finds reach the third line break: both scripts must share their first three
    // lines.
    EXPECT_EQ(on.substr(0, on.find('\n', on.find('\n', on.find('\n') + 1) + 1)),
              off.substr(0, off.find('\n', off.find('\n', off.find('\n') + 1) + 1)));
  }
}

TEST(SwitchGlobalProxy, SwitchingOnNeedsAPort) {
  EXPECT_EQ(switch_global_proxy(true, std::nullopt).error(), "端口无效");
  EXPECT_EQ(switch_global_proxy(true, 0).error(), "端口无效");
}

TEST(BeginProxyTakeover, NeedsAPort) {
  EXPECT_EQ(begin_proxy_takeover(std::nullopt).error(), "端口无效");
  EXPECT_EQ(begin_proxy_takeover(0).error(), "端口无效");
}

}  // namespace
}  // namespace brox
