// Shared pieces of the front system tests: the helper's files in the
// simulated Mac and the test-only driver installed beside the helper.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace front_test {

using Calls = std::vector<std::vector<std::string>>;

inline const std::string kOk = "{\"ok\":true}\n";
inline const std::string kDriverPath = std::string(macsim::kHelperDir) + "/brox-front-driver";

inline std::string helper_file(const std::string& name) {
  return std::string(macsim::kHelperDir) + "/" + name;
}
inline const std::string kDnsJournal = helper_file("front-dns.tsv");
inline const std::string kIpv6Journal = helper_file("front-ipv6.tsv");
inline const std::string kFrontLog = helper_file("front-dns.log");

// A front configuration the policies admit, and the request that starts a
// front with it for the app `app` (ann's data directory, session "s-1").
inline const std::string kFrontConfigPath = macsim::data_dir("ann") + "/front.yaml";
inline const std::string kFrontConfigText =
    "mixed-port: 7890\n"
    "mode: rule\n"
    "tun:\n  enable: true\n  stack: system\n  route-exclude-address:\n    - 10.0.0.0/8\n"
    "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5]\n"
    "rules:\n  - MATCH,SEL\n"
    "proxy-groups:\n  - name: SEL\n    type: select\n    proxies: [PRIMARY, STANDBY]\n"
    "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 7891}\n"
    "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 7892}\n";
// A configuration copy the helper wrote: `text`, in a regular file of
// root's, mode 0600, with no other name.
inline void expect_private_copy(macsim::Mac& mac, const std::string& path, const std::string& text) {
  EXPECT_EQ(mac.read_file(path), text);
  std::optional<struct stat> st = mac.stat(path);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_nlink, 1u);
  EXPECT_EQ(mac.file_mode(path), 0600u);
  EXPECT_EQ(mac.file_owner(path), (macsim::Owner{0, 0}));
}

inline std::string front_start_line(pid_t app) {
  const std::string data = macsim::data_dir("ann");
  return R"({"cmd":"front_start","config":")" + kFrontConfigPath + R"(","data":")" + data +
         R"(","log":")" + data + R"(/front.log","session":"s-1","app_pid":)" +
         std::to_string(app) + "}";
}
// Writes the configuration and starts the app; the app's pid, 0 on failure.
inline pid_t prepare_front(macsim::Mac& mac) {
  if (!mac.write_file(kFrontConfigPath, kFrontConfigText, 0644, macsim::kAnnUid,
                      macsim::kStaffGid)) {
    return 0;
  }
  return mac.spawn_app(macsim::Ann);
}

// Copies the driver into the helper's directory, so that the helper's
// files it derives from its own location are the helper's.
inline bool install_driver(macsim::Mac& mac) {
  std::ifstream in(BROX_FRONT_DRIVER, std::ios::binary);
  std::string binary((std::istreambuf_iterator<char>(in)), {});
  if (binary.empty()) {
    ADD_FAILURE() << "cannot read " << BROX_FRONT_DRIVER;
    return false;
  }
  return mac.write_file(kDriverPath, binary, 0755);
}

inline macsim::RunResult drive(macsim::Mac& mac, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kDriverPath};
  argv.insert(argv.end(), args.begin(), args.end());
  return mac.run(argv);
}

// The lines of the front log, or none when it does not exist.
inline std::vector<std::string> log_lines(const macsim::Mac& mac) {
  std::vector<std::string> lines;
  std::string text = mac.read_file(kFrontLog).value_or("");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The service order and default route lookups that precede every change
// on the default layout (Wi-Fi over en0).
inline Calls wifi_lookup() {
  return {{"netstat", "-rn", "-f", "inet"}, {"networksetup", "-listnetworkserviceorder"}};
}

inline Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace front_test
