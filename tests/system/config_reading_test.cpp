// Configurations that the proxy core's own reader reads as refused, sent
// to the running helper through "start" and "front_start": each is refused
// with the policy's message, and no core is started, no copy written and
// no TUN lock taken. When the core-reading program is built, it first
// confirms that the core reads each text as refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../policy/core_reading/core_reading.hpp"
#include "fixture.hpp"
#include "policy/core_policy.hpp"
#include "policy/front_policy.hpp"

namespace {

using brox::core_reading::Outcome;

const std::string kData = macsim::data_dir("ann");
const std::string kConfig = kData + "/config.yaml";
const std::string kLog = kData + "/core.log";

const std::string kFront =
    "mixed-port: 7890\n"
    "mode: rule\n"
    "tun:\n  enable: true\n  route-exclude-address:\n    - 10.0.0.0/8\n"
    "dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
    "rules:\n  - MATCH,SEL\n"
    "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"
    "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
    "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n";

std::string error_reply(const std::string& message) { return "{\"ok\":false,\"error\":\"" + message + "\"}\n"; }

TEST(ConfigReadingOnMac, TextsTheCoreReadsAsRefusedAreRefusedByStartAndFrontStart) {
  const std::string texts[] = {
      kFront + "geo-auto-update: ! true\n",
      kFront + "geo-auto-update: !<%21> TRUE\n",
      kFront + "? geo-auto-update\n: !\ttrue\n",
      "%TAG ! tag:yaml.org,2002:\n---\n" + kFront + "allow-lan: ! true\n",
      kFront + "secret: &s ! true\ngeo-auto-update: *s\n",
      kFront + "sniffer: &a [&a 0.0.0.0:9090]\nexternal-controller: *a\n",
      kFront + "external-controller: 9090\n",
      kFront + "log-level: 1\n",
  };
  auto reader = brox::core_reading::Reader::start(brox::core_reading::program_path());
  for (const std::string& text : texts) {
    if (!reader) break;
    auto line = reader->read(text);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(brox::core_reading::front_verdict(*line).outcome, Outcome::Refused) << text << *line;
  }

  macsim::Mac mac;
  ASSERT_TRUE(mac.ok());
  const pid_t app = mac.spawn_app();
  ASSERT_NE(app, 0);
  // The stand-in app runs under its own command line a moment after its
  // start; the front's app check looks for that.
  for (int i = 0; i < 2500; ++i) {
    auto found = mac.pids_matching(macsim::kAppPath);
    if (std::find(found.begin(), found.end(), app) != found.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::string paths =
      ",\"config\":\"" + kConfig + "\",\"data\":\"" + kData + "\",\"log\":\"" + kLog + "\"";
  for (const std::string& text : texts) {
    ASSERT_TRUE(mac.write_file(kConfig, text, 0644, macsim::kAnnUid, macsim::kStaffGid));
    auto core = brox::core_reading::refusal(brox::check_core_config(text));
    auto front = brox::core_reading::refusal(brox::check_front_config(text));
    ASSERT_TRUE(core && front) << text;
    EXPECT_EQ(mac.request("{\"cmd\":\"start\"" + paths + "}", macsim::Ann), error_reply(*core)) << text;
    EXPECT_EQ(mac.request("{\"cmd\":\"front_start\"" + paths + ",\"session\":\"s-1\",\"app_pid\":" +
                              std::to_string(app) + "}",
                          macsim::Ann),
              error_reply(*front))
        << text;
  }
  EXPECT_TRUE(mac.core_starts().empty());
  EXPECT_FALSE(mac.read_file(macsim::kTunLockPath).has_value());
  EXPECT_FALSE(mac.read_file(std::string(macsim::kHelperDir) + "/run/config.yaml").has_value());

  // The same front without the refused setting starts: the requests above
  // were refused for the setting alone.
  ASSERT_TRUE(mac.write_file(kConfig, kFront, 0644, macsim::kAnnUid, macsim::kStaffGid));
  const std::string reply = mac.request(
      "{\"cmd\":\"front_start\"" + paths + ",\"session\":\"s-1\",\"app_pid\":" + std::to_string(app) + "}",
      macsim::Ann);
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,\"pid\":")) << reply;
  EXPECT_EQ(mac.request(R"({"cmd":"front_stop","session":"s-1"})", macsim::Ann), "{\"ok\":true}\n");
}

}  // namespace
