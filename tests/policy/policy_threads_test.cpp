// Both configuration policies are pure functions of their text: run side by
// side on many threads (and under the thread sanitizer) they give exactly
// the answers they give alone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "policy/front_policy.hpp"
#include "policy/core_policy.hpp"

namespace brox {
namespace {

const char* const kTexts[] = {
    "mixed-port: 7890\nmode: rule\n"
    "tun:\n  enable: true\n  route-exclude-address: [10.0.0.0/8, fd00::/8]\n"
    "dns:\n  enable: true\n  enhanced-mode: fake-ip\n"
    "rules: [\"MATCH,SEL\"]\n"
    "proxy-groups:\n  - {name: SEL, type: select, proxies: [PRIMARY, STANDBY]}\n"
    "proxies:\n  - {name: PRIMARY, type: socks5, server: 127.0.0.1, port: 1}\n"
    "  - {name: STANDBY, type: socks5, server: 127.0.0.1, port: 2}\n",
    "allow-lan: true\n",
    "a: &x [1, 2]\nb: *x\n",
    "mode: Rule\n",
    "proxies:\n  - {type: EasyTier}\n",
    "rules: !custom [x]\n",
    "key: [unclosed\n",
    "tun:\n  enable: true\n  route-exclude-address: [010.0.0.0/8]\n",
    "",
};

TEST(Concurrency, PoliciesGiveTheSameAnswersOnManyThreadsAtOnce) {
  std::vector<Status> core_alone, front_alone;
  for (const char* text : kTexts) {
    core_alone.push_back(check_core_config(text));
    front_alone.push_back(check_front_config(text));
  }
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < std::size(kTexts); ++i) {
          size_t k = (i + static_cast<size_t>(t)) % std::size(kTexts);
          mismatches[t] += check_core_config(kTexts[k]) != core_alone[k];
          mismatches[t] += check_front_config(kTexts[k]) != front_alone[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_TRUE(front_alone[0].has_value());  // the table holds one accepted front config
}

}  // namespace
}  // namespace brox
