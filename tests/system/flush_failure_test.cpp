// Records whose flush to disk fails, on the simulated Mac: a library
// preloaded into the helper fails its flushes of a chosen file or
// directory. A record that may not be on disk must never let a change
// through, and a restore is finished only once the removal of its record
// is on disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "front_support.hpp"

namespace {

using front_test::kDnsJournal;
using front_test::kFrontLog;
using front_test::kIpv6Journal;
using front_test::kOk;
using front_test::log_lines;
using macsim::Mac;
using Lines = std::vector<std::string>;

const std::string kHelperDir = macsim::kHelperDir;
const std::string kSnapshot = kHelperDir + "/proxy-snapshot.json";
const std::string kDnsTake = R"({"cmd":"dns_take"})";
const std::string kIpv6Block = R"({"cmd":"ipv6_block"})";
const std::string kIpv6Restore = R"({"cmd":"ipv6_restore"})";
const std::string kFrontStop = R"({"cmd":"front_stop","session":"s-1"})";
const Lines kUserServers{"8.8.8.8", "1.1.1.1"};

std::string error_reply(const std::string& message) {
  return "{\"ok\":false,\"error\":\"" + message + "\"}\n";
}

bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FlushOnMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mac_.ok());
    ASSERT_TRUE(mac_.set_dns("Wi-Fi", kUserServers));
  }
  void start_front() {
    const pid_t app = front_test::prepare_front(mac_);
    ASSERT_NE(app, 0);
    const std::string started = mac_.request(front_test::front_start_line(app), macsim::Ann);
    ASSERT_NE(started.find("\"running\""), std::string::npos) << started;
  }
  Lines dns() const { return mac_.net_state().service("Wi-Fi")->dns; }
  std::string ipv6() const { return mac_.net_state().service("Wi-Fi")->ipv6; }
  std::string file(const std::string& path) const {
    return mac_.read_file(path).value_or("<absent>");
  }

  // The takeover `request` works and leaves `line` as its record, and the
  // restores give the user's settings back.
  void take_and_restore(const std::string& request, const std::string& journal,
                        const std::string& line) {
    EXPECT_EQ(mac_.request(request), kOk);
    EXPECT_EQ(file(journal), line);
    EXPECT_EQ(mac_.request(R"({"cmd":"dns_restore"})"), kOk);
    EXPECT_EQ(mac_.request(kIpv6Restore), kOk);
    ASSERT_EQ(dns(), kUserServers);
    ASSERT_EQ(ipv6(), macsim::kV6Automatic);
  }

  Mac mac_{macsim::Options{.preload = true}};
};

// The two journalled takeovers, told apart by what they change.
struct Takeover {
  const char* name;
  const std::string& journal;
  const std::string& request;
  const char* write_failed;  // the reply's message when the record is not on disk
  std::string line;          // the record of Wi-Fi before any change
};
const Takeover kTakeovers[] = {
    {"dns", kDnsJournal, kDnsTake, "写入 DNS 恢复记录失败", "Wi-Fi\t8.8.8.8,1.1.1.1\n"},
    {"ipv6", kIpv6Journal, kIpv6Block, "写入 IPv6 恢复记录失败", "Wi-Fi\tautomatic\n"},
};

// A line whose flush (or whose new file's directory flush) failed is cut
// off again: no later takeover can find it and change the setting on the
// strength of a record that may never have reached the disk.
TEST_F(FlushOnMac, ALineThatMayNotBeOnDiskIsCutOffAndChangesNothing) {
  start_front();
  for (const Takeover& t : kTakeovers) {
    for (const std::string& failing : {t.journal, kHelperDir}) {
      SCOPED_TRACE(std::string(t.name) + ", failing flush of " + failing);
      ASSERT_TRUE(mac_.remove(t.journal) || !mac_.exists(t.journal));
      ASSERT_TRUE(mac_.fail_flush(failing));
      EXPECT_EQ(mac_.request(t.request), error_reply(t.write_failed));
      EXPECT_EQ(file(t.journal), "");
      EXPECT_EQ(dns(), kUserServers);
      EXPECT_EQ(ipv6(), macsim::kV6Automatic);

      // The next takeover writes and flushes the line itself.
      ASSERT_NO_FATAL_FAILURE(take_and_restore(t.request, t.journal, t.line));
    }
  }
}

// A line already in the journal may come from a helper that died before
// flushing it: a takeover that relies on it flushes it first, and changes
// nothing when that fails.
TEST_F(FlushOnMac, ALineFoundInTheJournalIsFlushedBeforeAChangeReliesOnIt) {
  start_front();
  for (const Takeover& t : kTakeovers) {
    for (const std::string& failing : {t.journal, kHelperDir}) {
      SCOPED_TRACE(std::string(t.name) + ", failing flush of " + failing);
      ASSERT_TRUE(mac_.write_file(t.journal, t.line, 0600));
      ASSERT_TRUE(mac_.fail_flush(failing));
      EXPECT_EQ(mac_.request(t.request), error_reply(t.write_failed));
      EXPECT_EQ(file(t.journal), t.line);
      EXPECT_EQ(dns(), kUserServers);
      EXPECT_EQ(ipv6(), macsim::kV6Automatic);

      ASSERT_NO_FATAL_FAILURE(take_and_restore(t.request, t.journal, t.line));
    }
  }
}

// A restore is finished when the removal of its record is on disk: until
// then a power loss may bring the record back, and a later restore would
// act on settings that are the user's again. When the directory cannot be
// flushed, the restore says so.
TEST_F(FlushOnMac, ARestoreIsFinishedOnlyWhenTheRemovalOfItsRecordIsOnDisk) {
  // The system proxy: proxy_restore fails with the reason.
  ASSERT_EQ(mac_.request(R"({"cmd":"proxy_begin","port":7890})"), kOk);
  ASSERT_TRUE(mac_.fail_flush(kHelperDir));
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy_restore"})"),
            error_reply("删除代理快照失败: Input/output error (os error 5)"));
  EXPECT_FALSE(mac_.exists(kSnapshot));
  EXPECT_FALSE(mac_.net_state().service("Wi-Fi")->web.enabled);

  // The journals: front_stop reports the restore as failed, and the front
  // log says which removal did not reach the disk.
  struct Journal {
    const std::string& path;
    const std::string& take;
    const char* logged;
  };
  for (const Journal& j : {Journal{kDnsJournal, kDnsTake, "journal removal failed"},
                           Journal{kIpv6Journal, kIpv6Block, "ipv6 journal removal failed"}}) {
    SCOPED_TRACE(j.path);
    start_front();
    ASSERT_EQ(mac_.request(j.take), kOk);
    ASSERT_TRUE(mac_.fail_flush(kHelperDir));
    EXPECT_EQ(mac_.request(kFrontStop), error_reply("系统 DNS/IPv6 恢复失败，已保留恢复记录"));
    EXPECT_TRUE(has_line(log_lines(mac_), j.logged));
    EXPECT_FALSE(mac_.exists(j.path));
    EXPECT_EQ(dns(), kUserServers);
    EXPECT_EQ(ipv6(), macsim::kV6Automatic);
    // Nothing is left to restore: the next stop ends the session.
    EXPECT_EQ(mac_.request(kFrontStop), kOk);
  }
}

}  // namespace
