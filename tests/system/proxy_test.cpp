// The system proxy on the simulated Mac: "proxy_begin" records every
// enabled service's proxy settings in the snapshot and points them at the
// core, "proxy_restore" puts back what is still the helper's, "proxy"
// switches all services on or off through one shell script.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "ipc/protocol.hpp"

namespace {

using macsim::Mac;
using macsim::ProxySetting;
using Calls = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

// Replies are one JSON line ended by a newline, and the tests compare them byte for byte.
const std::string kOk = "{\"ok\":true}\n";
const std::string kSnapshot = std::string(macsim::kHelperDir) + "/proxy-snapshot.json";
const std::string kRestore = R"({"cmd":"proxy_restore"})";
// The refusal of a takeover as soon as something stands at kSnapshot. An empty file, a broken one
// and a directory count as much as a whole record.
const std::string kBusy = "已有系统代理事务未恢复，请先点「更新服务」或关闭系统代理";
// How the snapshot writes an entry that has no server: off, empty address, port 0. Snapshots are
// compared as text, so the order of the keys matters here too.
const std::string kEmptyEntry = R"({"enabled":false,"server":"","port":0})";

// Names that a shell or a JSON writer could get wrong.
const std::string kQuoted = "Lab \"A\" \\ 1";
const std::string kChinese = "无线局域网 2";

// Goes through the program's own reply_line, so that a test states the message alone and leaves
// the escaping to the protocol code.
std::string failure(const std::string& message) {
  return brox::reply_line(brox::Reply::failure(message));
}

// The port is not checked here, so begin_line(0) is a valid way to send the helper a port it must
// refuse.
std::string begin_line(int port) {
  return R"({"cmd":"proxy_begin","port":)" + std::to_string(port) + "}";
}

// The first list is taken by value: the caller's list stays as it was, and only the copy grows.
Calls concat(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A takeover is expected to make this call twice, the global switch once, and a restore not at all
// unless a recorded service cannot be read.
Calls list() { return {{"networksetup", "-listallnetworkservices"}}; }

// The four reads of one service, in the order in which they are expected. Tests compare whole call
// lists, so a changed order here fails them even when the resulting settings are right.
Calls reads(const std::string& s) {
  return {{"networksetup", "-getwebproxy", s},
          {"networksetup", "-getsecurewebproxy", s},
          {"networksetup", "-getsocksfirewallproxy", s},
          {"networksetup", "-getproxybypassdomains", s}};
}

// The three changes of one service. The SOCKS proxy is read and recorded but has no call here, and
// no state call is needed, because setting a server and port also switches the entry on. The port
// is text since these are command arguments.
Calls sets(const std::string& s, const std::string& port) {
  return {{"networksetup", "-setwebproxy", s, "127.0.0.1", port},
          {"networksetup", "-setsecurewebproxy", s, "127.0.0.1", port},
          {"networksetup", "-setproxybypassdomains", s, "localhost", "127.0.0.1", "*.local"}};
}

// The calls of a whole takeover of `services` at `port`.
Calls takeover(const Lines& services, const std::string& port) {
  // Every read of every service comes before the first change, with a second listing between the
  // two phases. For three services that makes 1 + 3*4 + 1 + 3*3 = 23 calls; for none, just the two
  // listings.
  Calls calls = list();
  for (const std::string& s : services) calls = concat(calls, reads(s));
  calls = concat(calls, list());
  for (const std::string& s : services) calls = concat(calls, sets(s, port));
  return calls;
}

// The enabled services of the network a Mac starts with, in listing order. "iPhone USB" exists
// there as well but is disabled, so it must not appear in expected calls.
const Lines kDefaultServices = {"Wi-Fi", "Ethernet", "Thunderbolt Bridge"};

// The user's own settings before a takeover: every entry that the takeover
// changes has a server and port of its own, so a restore can put back each
// one exactly.
void set_user_settings(Mac& mac) {
  // A failed ASSERT leaves only this function, not the test that called it; the test is still
  // marked as failed.
  ASSERT_TRUE(mac.set_proxy("Wi-Fi", "web", {true, "proxy.corp", 3128}));
  ASSERT_TRUE(mac.set_proxy("Wi-Fi", "secure", {false, "proxy.corp", 3129}));
  ASSERT_TRUE(mac.set_proxy("Wi-Fi", "socks", {true, "socks.corp", 1080}));
  ASSERT_TRUE(mac.set_bypass("Wi-Fi", {"*.corp", "10.0.0.0/8"}));
  // Ethernet's SOCKS proxy and bypass list are left unset on purpose of coverage: snapshots then
  // show kEmptyEntry and an empty list beside the filled entries.
  ASSERT_TRUE(mac.set_proxy("Ethernet", "web", {false, "10.9.9.9", 8080}));
  ASSERT_TRUE(mac.set_proxy("Ethernet", "secure", {true, "10.9.9.9", 8443}));
  ASSERT_TRUE(mac.set_proxy("Thunderbolt Bridge", "web", {false, "tb.lan", 1}));
  ASSERT_TRUE(mac.set_proxy("Thunderbolt Bridge", "secure", {false, "tb.lan", 2}));
  ASSERT_TRUE(mac.set_bypass("Thunderbolt Bridge", {"tb.local"}));
}

// Googletest builds a new fixture object for each test, so each starts with its own Mac and helper
// directory. Tests that loop over cases create a further Mac per case instead of using mac_.
class ProxyOnMac : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works on a Mac that did
  // not come up.
  void SetUp() override { ASSERT_TRUE(mac_.ok()); }

  std::string begin(int port = 7890) { return mac_.request(begin_line(port)); }
  std::string restore() { return mac_.request(kRestore); }
  // The marker is no valid JSON, so a missing snapshot fails a comparison with a readable text
  // instead of throwing.
  std::string snapshot() const { return mac_.read_file(kSnapshot).value_or("<absent>"); }
  // Returns a copy of the state at this moment. Tests keep such copies as "before" and "during"
  // and compare them with later ones.
  std::vector<macsim::Service> services() const { return mac_.net_state().services; }
  // The result refers into `all`. With a temporary, as in service(services(), "Wi-Fi").web, it is
  // good only until the end of that full expression; to keep a service longer, copy it.
  const macsim::Service& service(const std::vector<macsim::Service>& all,
                                 const std::string& name) {
    for (const macsim::Service& s : all) {
      if (s.name == name) return s;
    }
    // ADD_FAILURE does not return, so something must still be handed back. The static empty
    // service keeps the reference valid after the call.
    ADD_FAILURE() << "no service " << name;
    static const macsim::Service none;
    return none;
  }

  Mac mac_;
};

// With nothing to take over the request still succeeds and still writes a record. The restore can
// then consume that record like any other, and needs no networksetup call for it.
TEST_F(ProxyOnMac, TakeoverWithoutEnabledServicesRecordsAnEmptyList) {
  ASSERT_TRUE(mac_.reset_network("empty"));
  mac_.clear_calls();
  EXPECT_EQ(begin(7890), kOk);
  EXPECT_EQ(snapshot(), R"({"port":7890,"services":[]})");
  EXPECT_EQ(mac_.calls(), concat(list(), list()));
  mac_.clear_calls();
  EXPECT_EQ(restore(), kOk);
  EXPECT_EQ(mac_.calls(), Calls{});
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// Follows one service through takeover and restore. Its web entry was on with an address, its
// secure entry has none, and its SOCKS entry must stay out of it, so each way of handling an entry
// occurs once.
TEST_F(ProxyOnMac, OneServiceRecordedExactlyThenPointedAtTheCore) {
  ASSERT_TRUE(mac_.reset_network("empty"));
  macsim::Service wifi;
  wifi.name = "Wi-Fi";
  wifi.web = {true, "proxy.corp", 3128};
  wifi.socks = {true, "socks.corp", 1080};
  wifi.bypass = {"*.corp", "10.0.0.0/8"};
  ASSERT_TRUE(mac_.add_service(wifi));
  mac_.clear_calls();
  // Port 1 is the lowest that is accepted; 0 is refused in the failure table.
  EXPECT_EQ(begin(1), kOk);
  EXPECT_EQ(snapshot(),
            R"({"port":1,"services":[{"name":"Wi-Fi",)"
            R"("web":{"enabled":true,"server":"proxy.corp","port":3128},)"
            R"("secure":)" + kEmptyEntry + "," +
                R"("socks":{"enabled":true,"server":"socks.corp","port":1080},)"
                R"("bypass":["*.corp","10.0.0.0/8"]}]})");
  // The record and its directory are readable and writable for their owner alone.
  EXPECT_EQ(mac_.file_mode(kSnapshot), 0600u);
  EXPECT_EQ(mac_.file_mode(macsim::kHelperDir), 0700u);
  EXPECT_EQ(mac_.calls(), takeover({"Wi-Fi"}, "1"));
  const macsim::Service now = services()[0];
  EXPECT_EQ(now.web, (ProxySetting{true, "127.0.0.1", 1}));
  EXPECT_EQ(now.secure, (ProxySetting{true, "127.0.0.1", 1}));
  EXPECT_EQ(now.socks, wifi.socks);  // never touched
  EXPECT_EQ(now.bypass, (Lines{"localhost", "127.0.0.1", "*.local"}));
  // Only the snapshot is left in the helper's directory besides its own
  // files: the temporary file it was written through is gone.
  for (const std::string& name : mac_.list_dir(macsim::kHelperDir)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }

  mac_.clear_calls();
  EXPECT_EQ(restore(), kOk);
  // Each service is read before anything is put back. Web had a server, so its address goes back
  // and then its state. Secure was saved without one, so there is no address to set and only the
  // state is switched off.
  EXPECT_EQ(mac_.calls(),
            concat(reads("Wi-Fi"),
                   Calls{{"networksetup", "-setwebproxy", "Wi-Fi", "proxy.corp", "3128"},
                         {"networksetup", "-setwebproxystate", "Wi-Fi", "on"},
                         {"networksetup", "-setsecurewebproxystate", "Wi-Fi", "off"},
                         {"networksetup", "-setproxybypassdomains", "Wi-Fi", "*.corp",
                          "10.0.0.0/8"}}));
  EXPECT_EQ(services()[0].web, wifi.web);
  EXPECT_EQ(services()[0].bypass, wifi.bypass);
  // Only the state is compared: the saved entry had no server, so none was put back and the whole
  // entry need not equal the one from before.
  EXPECT_FALSE(services()[0].secure.enabled);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// Runs the full cycle over five enabled services and a disabled one, with the names that need
// escaping in the record but must reach networksetup unchanged.
TEST_F(ProxyOnMac, SeveralServicesWithOddNamesAndADisabledOne) {
  set_user_settings(mac_);
  macsim::Service quoted;
  quoted.name = kQuoted;
  quoted.web = {false, "q.lan", 81};
  quoted.secure = {true, "10.1.1.1", 8443};
  ASSERT_TRUE(mac_.add_service(quoted));
  macsim::Service chinese;
  chinese.name = kChinese;
  chinese.web = {false, "代理.例子", 80};
  chinese.secure = {false, "c.lan", 82};
  ASSERT_TRUE(mac_.add_service(chinese));
  // A setting of its own makes the later comparison meaningful: had the takeover touched the
  // disabled service, this value would be gone.
  ASSERT_TRUE(mac_.set_proxy("iPhone USB", "web", {true, "usb.lan", 9}));  // disabled service
  // Read after the last preparation, so that the final comparison covers the added services too.
  const std::vector<macsim::Service> before = services();
  // The order of the listing: services added by the test follow the ones that were there. It is
  // also the order of the calls and of the records.
  const Lines enabled = {"Wi-Fi", "Ethernet", "Thunderbolt Bridge", kQuoted, kChinese};

  mac_.clear_calls();
  // 65535 is the highest port there is, and it must pass through the record and the commands
  // unshortened.
  EXPECT_EQ(begin(65535), kOk);
  EXPECT_EQ(mac_.calls(), takeover(enabled, "65535"));
  EXPECT_EQ(
      snapshot(),
      R"({"port":65535,"services":[)"
      R"({"name":"Wi-Fi","web":{"enabled":true,"server":"proxy.corp","port":3128},)"
      R"("secure":{"enabled":false,"server":"proxy.corp","port":3129},)"
      R"("socks":{"enabled":true,"server":"socks.corp","port":1080},"bypass":["*.corp","10.0.0.0/8"]},)"
      R"({"name":"Ethernet","web":{"enabled":false,"server":"10.9.9.9","port":8080},)"
      R"("secure":{"enabled":true,"server":"10.9.9.9","port":8443},"socks":)" +
          kEmptyEntry + R"(,"bypass":[]},)"
                        R"({"name":"Thunderbolt Bridge","web":{"enabled":false,"server":"tb.lan","port":1},)"
                        R"("secure":{"enabled":false,"server":"tb.lan","port":2},"socks":)" +
          kEmptyEntry + R"(,"bypass":["tb.local"]},)"
                        R"({"name":"Lab \"A\" \\ 1","web":{"enabled":false,"server":"q.lan","port":81},)"
                        R"("secure":{"enabled":true,"server":"10.1.1.1","port":8443},"socks":)" +
          kEmptyEntry + R"(,"bypass":[]},)"
                        R"({"name":"无线局域网 2","web":{"enabled":false,"server":"代理.例子","port":80},)"
                        R"("secure":{"enabled":false,"server":"c.lan","port":82},"socks":)" +
          kEmptyEntry + R"(,"bypass":[]}]})");
  for (const std::string& name : enabled) {
    EXPECT_EQ(service(services(), name).web, (ProxySetting{true, "127.0.0.1", 65535})) << name;
  }
  EXPECT_EQ(service(services(), "iPhone USB"), service(before, "iPhone USB"));

  EXPECT_EQ(restore(), kOk);
  // Whole services can be compared here because every web and secure entry had a server before, so
  // address and state both went back.
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// A service added (or enabled) while the takeover reads the others is in
// no record: the takeover leaves it as the user set it, and the restore
// puts back everything else.
TEST_F(ProxyOnMac, AServiceThatAppearsAfterTheRecordWasReadIsLeftAlone) {
  set_user_settings(mac_);
  // The takeover's last read waits, and the service comes in meanwhile.
  ASSERT_TRUE(mac_.fail({.command = "-getproxybypassdomains",
                         .target = "Thunderbolt Bridge",
                         .hang_ms = 1500,
                         .times = 1}));
  mac_.clear_calls();
  // A request blocks until its reply, so it runs on a second thread while this one watches the
  // calls and adds the service.
  std::future<std::string> reply = std::async(std::launch::async, [this] { return begin(7890); });
  const std::vector<std::string> last_read{"networksetup", "-getproxybypassdomains",
                                           "Thunderbolt Bridge"};
  // The wait ends with a failure after 20 seconds, rather than going on for ever if the read never
  // comes.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const Calls calls = mac_.calls();
    // This relies on a call being logged when it starts. The read then still hangs for up to 1500
    // ms, which leaves time to add the service before the second listing.
    if (std::find(calls.begin(), calls.end(), last_read) != calls.end()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the takeover never read the last service";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  macsim::Service added{.name = "USB LAN", .hardware_port = "USB 10/100/1000 LAN", .device = "en7"};
  added.web = {true, "user.proxy", 8000};
  added.bypass = {"*.home"};
  // The second listing will name this service although no record has it, and that is the case
  // under test.
  ASSERT_TRUE(mac_.add_service(added));
  // Taken while the takeover is still held in its last read, before its first change. It therefore
  // shows the user's settings, with the new service among them.
  std::vector<macsim::Service> before = services();

  EXPECT_EQ(reply.get(), kOk);
  // reply.get() has returned by now, so the takeover is over and the snapshot is final.
  EXPECT_EQ(snapshot().find("USB LAN"), std::string::npos);
  EXPECT_EQ(service(services(), "USB LAN"), added);
  EXPECT_EQ(service(services(), "Wi-Fi").web, (ProxySetting{true, "127.0.0.1", 7890}));

  EXPECT_EQ(restore(), kOk);
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// A recorded service that was deleted since the takeover has nothing left
// to put back: it must not keep the snapshot, and with it every later
// takeover refused, for ever.
TEST_F(ProxyOnMac, ARecordedServiceThatNoLongerExistsHoldsNoRestoreBack) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  ASSERT_EQ(begin(7890), kOk);
  // Removed after the takeover, so the snapshot still has a record for a service that networksetup
  // no longer knows.
  ASSERT_TRUE(mac_.remove_service("Ethernet"));

  // While the service list cannot be read, nothing is taken for gone.
  ASSERT_TRUE(mac_.fail({.command = "-listallnetworkservices", .status = 1, .times = 1}));
  // The failed read of Ethernet leads to a listing, to learn whether the service is gone. That
  // listing fails here, so the read's own error is the reply and the snapshot stays for another
  // try.
  EXPECT_EQ(restore(), failure("networksetup -getwebproxy 失败: Ethernet is not a recognized "
                               "network service.\n** Error: The parameters were not valid."));
  EXPECT_TRUE(mac_.exists(kSnapshot));

  // The fault was good for one call only. This time the listing works and does not name Ethernet,
  // so its record is passed over and the others are restored.
  EXPECT_EQ(restore(), kOk);
  EXPECT_FALSE(mac_.exists(kSnapshot));
  std::vector<macsim::Service> expected = before;
  std::erase_if(expected, [](const macsim::Service& s) { return s.name == "Ethernet"; });
  EXPECT_EQ(services(), expected);
  // A new takeover is accepted, which shows that the old record no longer blocks it.
  EXPECT_EQ(begin(7890), kOk);
}

TEST_F(ProxyOnMac, RestoreLeavesWhatTheUserChangedAndPutsBackTheRest) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  ASSERT_EQ(begin(7890), kOk);

  // After the takeover: the user points Wi-Fi's web proxy elsewhere,
  // Ethernet's at the loopback on another port, switches Thunderbolt
  // Bridge's off, and edits two bypass lists.
  ASSERT_TRUE(mac_.set_proxy("Wi-Fi", "web", {true, "other.proxy", 3128}));
  // Same address but 7891 instead of 7890, so this counts as the user's own proxy.
  ASSERT_TRUE(mac_.set_proxy("Ethernet", "web", {true, "127.0.0.1", 7891}));
  // The address and port still match; being switched off is enough to make the entry the user's.
  ASSERT_TRUE(mac_.set_proxy("Thunderbolt Bridge", "web", {false, "127.0.0.1", 7890}));
  // The same three names as the takeover set, with the first two swapped. The lists are compared
  // in order, so this one counts as edited and is kept.
  ASSERT_TRUE(mac_.set_bypass("Ethernet", {"127.0.0.1", "localhost", "*.local"}));
  // The takeover's list with one more name at the end: a matching beginning is not enough.
  ASSERT_TRUE(mac_.set_bypass("Thunderbolt Bridge", {"localhost", "127.0.0.1", "*.local", "x"}));
  const std::vector<macsim::Service> during = services();

  mac_.clear_calls();
  EXPECT_EQ(restore(), kOk);
  const std::vector<macsim::Service> after = services();
  // The web entries the user changed stay as the user left them.
  for (const char* name : {"Wi-Fi", "Ethernet", "Thunderbolt Bridge"}) {
    EXPECT_EQ(service(after, name).web, service(during, name).web) << name;
    EXPECT_EQ(service(after, name).secure, service(before, name).secure) << name;
  }
  // Wi-Fi's bypass list was not edited, so it goes back even though the web entry beside it is
  // kept. Each entry is judged by itself.
  EXPECT_EQ(service(after, "Wi-Fi").bypass, service(before, "Wi-Fi").bypass);
  EXPECT_EQ(service(after, "Ethernet").bypass, service(during, "Ethernet").bypass);
  EXPECT_EQ(service(after, "Thunderbolt Bridge").bypass,
            service(during, "Thunderbolt Bridge").bypass);
  // All three services are read, but no call sets a web proxy, and only Wi-Fi gets a bypass list.
  // The secure entries were untouched since the takeover and go back with address and state.
  EXPECT_EQ(mac_.calls(),
            concat(concat(concat(reads("Wi-Fi"),
                                 Calls{{"networksetup", "-setsecurewebproxy", "Wi-Fi",
                                        "proxy.corp", "3129"},
                                       {"networksetup", "-setsecurewebproxystate", "Wi-Fi", "off"},
                                       {"networksetup", "-setproxybypassdomains", "Wi-Fi",
                                        "*.corp", "10.0.0.0/8"}}),
                          concat(reads("Ethernet"),
                                 Calls{{"networksetup", "-setsecurewebproxy", "Ethernet",
                                        "10.9.9.9", "8443"},
                                       {"networksetup", "-setsecurewebproxystate", "Ethernet",
                                        "on"}})),
                   concat(reads("Thunderbolt Bridge"),
                          Calls{{"networksetup", "-setsecurewebproxy", "Thunderbolt Bridge",
                                 "tb.lan", "2"},
                                {"networksetup", "-setsecurewebproxystate", "Thunderbolt Bridge",
                                 "off"}})));
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

TEST_F(ProxyOnMac, SavedEmptyBypassGoesBackAsEmptyAndAnOffProxyWithoutServerIsSwitchedOff) {
  ASSERT_TRUE(mac_.reset_network("empty"));
  macsim::Service usb;
  usb.name = "USB LAN";
  ASSERT_TRUE(mac_.add_service(usb));
  ASSERT_EQ(begin(7890), kOk);
  mac_.clear_calls();
  EXPECT_EQ(restore(), kOk);
  // networksetup clears a bypass list when it is given the word "Empty", so an empty list cannot
  // be sent as no arguments. Both proxy entries were saved without a server and need only the
  // state call.
  EXPECT_EQ(mac_.calls(),
            concat(reads("USB LAN"),
                   Calls{{"networksetup", "-setwebproxystate", "USB LAN", "off"},
                         {"networksetup", "-setsecurewebproxystate", "USB LAN", "off"},
                         {"networksetup", "-setproxybypassdomains", "USB LAN", "Empty"}}));
  EXPECT_FALSE(services()[0].web.enabled);
  EXPECT_FALSE(services()[0].secure.enabled);
  EXPECT_EQ(services()[0].bypass, Lines{});
}

// One row of the failure table: what is arranged before the request, the
// request, its reply, and what must hold of the snapshot and the services.
enum class After { NoSnapshot, SnapshotUnchanged, SnapshotKept };

struct FailureRow {
  std::string name;
  // Runs after set_user_settings and before the state to compare with is read, so what it changes
  // belongs to the starting point.
  std::function<void(Mac&)> arrange;
  std::string request;
  std::string error;
  // SnapshotUnchanged compares with the text from before the request. SnapshotKept is for a record
  // that the request itself wrote, where there is no earlier text and only its presence can be
  // checked.
  After snapshot;
  bool settings_unchanged;  // every service as before the request
};

// Covers three kinds of entry in one record: a web proxy with an address, a secure one without,
// and an empty bypass list. A row below also cuts up this text, so its spelling matters.
const std::string kOneService =
    R"({"port":7890,"services":[{"name":"Wi-Fi","web":{"enabled":true,"server":"proxy.corp","port":3128},)"
    R"("secure":{"enabled":false,"server":"","port":0},"socks":{"enabled":false,"server":"","port":0},)"
    R"("bypass":[]}]})";

// Wi-Fi taken over at 7890 as kOneService records it.
void taken_over_wifi(Mac& mac) {
  // These values must match the port in kOneService and the takeover's bypass list. Otherwise the
  // restore would take them for the user's and never make the calls that the rows want to fail.
  ASSERT_TRUE(mac.set_proxy("Wi-Fi", "web", {true, "127.0.0.1", 7890}));
  ASSERT_TRUE(mac.set_proxy("Wi-Fi", "secure", {true, "127.0.0.1", 7890}));
  ASSERT_TRUE(mac.set_bypass("Wi-Fi", {"localhost", "127.0.0.1", "*.local"}));
  ASSERT_TRUE(mac.write_file(kSnapshot, kOneService, 0600));
}

// networksetup answering "boom" on standard error with status 1.
macsim::Fault boom(std::string command, std::string target = "", int times = -1) {
  // The error text ends in a newline, while the expected replies end in "boom" or go on with "; ":
  // the helper trims what the tool printed.
  return macsim::Fault{.command = std::move(command),
                       .target = std::move(target),
                       .status = 1,
                       .err = "boom\n",
                       .times = times};
}

// Each row gets a Mac of its own, so a row may remove tools, mount over directories or leave
// faults behind.
std::vector<FailureRow> failure_rows() {
  return {
      {"begin without a port", [](Mac&) {}, R"({"cmd":"proxy_begin"})", "端口无效",
       After::NoSnapshot, true},
      {"begin with port 0", [](Mac&) {}, begin_line(0), "端口无效", After::NoSnapshot, true},
      {"begin over an empty snapshot", [](Mac& m) { ASSERT_TRUE(m.write_file(kSnapshot, "")); },
       begin_line(7890), kBusy, After::SnapshotUnchanged, true},
      {"begin over a corrupt snapshot",
       [](Mac& m) { ASSERT_TRUE(m.write_file(kSnapshot, "{\"port\":")); }, begin_line(7890), kBusy,
       After::SnapshotUnchanged, true},
      {"begin over a snapshot directory", [](Mac& m) { ASSERT_TRUE(m.mkdir(kSnapshot)); },
       begin_line(7890), kBusy, After::SnapshotUnchanged, true},
      {"begin when the listing fails",
       [](Mac& m) { ASSERT_TRUE(m.fail(boom("-listallnetworkservices"))); }, begin_line(7890),
       "networksetup -listallnetworkservices 失败: boom", After::NoSnapshot, true},
      {"begin when a read fails",
       [](Mac& m) { ASSERT_TRUE(m.fail(boom("-getsecurewebproxy", "Ethernet"))); },
       begin_line(7890), "networksetup -getsecurewebproxy 失败: boom", After::NoSnapshot, true},
      {"begin when networksetup cannot start",
       [](Mac& m) { ASSERT_TRUE(m.remove_tool(macsim::kNetworksetupPath)); }, begin_line(7890),
       "networksetup 调用失败: No such file or directory (os error 2)", After::NoSnapshot, true},
      {"begin on an authenticated proxy",
       [](Mac& m) {
         // The entry is off and is a SOCKS proxy, which a takeover never changes, and still its
         // last field, true, makes the helper refuse. It sits on the last service, so the refusal
         // has to come before the first change to the earlier ones.
         ASSERT_TRUE(m.set_proxy("Thunderbolt Bridge", "socks", {false, "", 0, true}));
       },
       begin_line(7890), "Thunderbolt Bridge 的系统代理需要认证，未做修改", After::NoSnapshot, true},
      {"begin when the snapshot cannot be saved",
       [](Mac& m) {
         // The helper's directory read-only, as on a failing disk.
         ASSERT_TRUE(m.run({"mount", "--bind", macsim::kHelperDir, macsim::kHelperDir}).ok());
         // A bind mount is made read-only by a second mount call that remounts it, hence the two
         // steps. The write of the snapshot then fails before a setting was touched.
         ASSERT_TRUE(
             m.run({"mount", "-o", "remount,bind,ro", macsim::kHelperDir, macsim::kHelperDir}).ok());
       },
       begin_line(7890), "保存代理快照失败: Read-only file system (os error 30)", After::NoSnapshot,
       true},
      {"apply fails, the rollback puts everything back",
       [](Mac& m) { ASSERT_TRUE(m.fail(boom("-setsecurewebproxy", "Ethernet", 1))); },
       begin_line(7890), "networksetup -setsecurewebproxy 失败: boom", After::NoSnapshot, true},
      {"apply fails twice, the messages joined",
       [](Mac& m) {
         // Two faults on different services, each for one call. The first does not stop the apply,
         // so both messages arrive, in call order and joined by "; ".
         ASSERT_TRUE(m.fail(boom("-setsecurewebproxy", "Wi-Fi", 1)));
         ASSERT_TRUE(m.fail(boom("-setproxybypassdomains", "Thunderbolt Bridge", 1)));
       },
       begin_line(7890),
       "networksetup -setsecurewebproxy 失败: boom; networksetup -setproxybypassdomains 失败: boom",
       After::NoSnapshot, true},
      {"apply fails and so does the rollback: the snapshot is kept",
       [](Mac& m) {
         // The first fault makes the apply fail, the second the rollback, which has to switch
         // Wi-Fi's web proxy back on. The reply names only the apply's error, and the record stays
         // so that a later restore can finish.
         ASSERT_TRUE(m.fail(boom("-setwebproxy", "Ethernet", 1)));
         ASSERT_TRUE(m.fail(boom("-setwebproxystate", "Wi-Fi")));
       },
       begin_line(7890), "networksetup -setwebproxy 失败: boom", After::SnapshotKept, false},
      {"restore without a snapshot", [](Mac&) {}, kRestore, "没有系统代理快照", After::NoSnapshot,
       true},
      {"restore of a corrupt snapshot",
       [](Mac& m) { ASSERT_TRUE(m.write_file(kSnapshot, R"({"port":7890})")); }, kRestore,
       "代理快照损坏: missing field `services` at line 1 column 13", After::SnapshotUnchanged, true},
      {"restore when a service cannot be read",
       [](Mac& m) {
         // The bypass list is the last of the four reads. Web and secure were read well before it,
         // yet nothing may be set: a service is read completely before it is changed.
         taken_over_wifi(m);
         ASSERT_TRUE(m.fail(boom("-getproxybypassdomains", "Wi-Fi")));
       },
       kRestore, "networksetup -getproxybypassdomains 失败: boom", After::SnapshotUnchanged, true},
      // (A service that is known to be gone is passed over: see
      // ARecordedServiceThatNoLongerExistsHoldsNoRestoreBack.)
      {"restore when a service is gone and the list cannot be read",
       [](Mac& m) {
         // The order matters: Wi-Fi must exist to be set up, and only then is the network emptied,
         // leaving a record without its service.
         taken_over_wifi(m);
         ASSERT_TRUE(m.reset_network("empty"));
         ASSERT_TRUE(m.fail({.command = "-listallnetworkservices", .status = 1, .times = 1}));
       },
       kRestore,
       "networksetup -getwebproxy 失败: Wi-Fi is not a recognized network service.\n"
       "** Error: The parameters were not valid.",
       After::SnapshotUnchanged, true},
      {"restore when setting and switching fail",
       [](Mac& m) {
         // Three entries fail in three calls: web at setting its address, secure at its state
         // because it was saved without a server, and the bypass list. Each failure is named by
         // service and entry, and none keeps the next entry from being tried.
         taken_over_wifi(m);
         ASSERT_TRUE(m.fail(boom("-setwebproxy", "Wi-Fi")));
         ASSERT_TRUE(m.fail(boom("-setsecurewebproxystate", "Wi-Fi")));
         ASSERT_TRUE(m.fail(boom("-setproxybypassdomains", "Wi-Fi")));
       },
       kRestore,
       "Wi-Fi/web: networksetup -setwebproxy 失败: boom; "
       "Wi-Fi/secure: networksetup -setsecurewebproxystate 失败: boom; "
       "Wi-Fi/bypass: networksetup -setproxybypassdomains 失败: boom",
       After::SnapshotUnchanged, true},
      {"restore of an enabled entry without an address",
       [](Mac& m) {
         taken_over_wifi(m);
         std::string text = kOneService;
         // 21 is the length of "server":"proxy.corp" with its quotes: 8 + 1 + 12. The web entry
         // stays enabled but loses its address, so there is nothing it could be put back to.
         text.replace(text.find(R"("server":"proxy.corp")"), 21, R"("server":"")");
         ASSERT_TRUE(m.write_file(kSnapshot, text, 0600));
       },
       kRestore, "Wi-Fi/web: 快照缺少原代理地址", After::SnapshotUnchanged, false},
  };
}

// Runs each row in the same way: user settings, arrangement, request, and then reply, snapshot and
// settings.
TEST_F(ProxyOnMac, EveryFailureRepliesItsMessageAndKeepsWhatMustBeKept) {
  for (const FailureRow& row : failure_rows()) {
    SCOPED_TRACE(row.name);
    // A new Mac per row keeps faults, removed tools and mounts from reaching the next one.
    Mac mac;
    ASSERT_TRUE(mac.ok());
    // Comes before the row's arrangement, which may break the very tools or services that this
    // needs.
    set_user_settings(mac);
    row.arrange(mac);
    const std::optional<std::string> file_before = mac.read_file(kSnapshot);
    std::vector<macsim::Service> before = mac.net_state().services;
    mac.clear_calls();
    // Not fatal, so that after a wrong reply the checks of the snapshot and the settings still run
    // and show the rest.
    EXPECT_EQ(mac.request(row.request), failure(row.error));
    switch (row.snapshot) {
      case After::NoSnapshot:
        EXPECT_FALSE(mac.exists(kSnapshot));
        break;
      case After::SnapshotUnchanged:
        EXPECT_EQ(mac.read_file(kSnapshot), file_before);
        // A directory at the snapshot's path cannot be read as a file, before or after. The
        // comparison above would then hold even if the directory had been removed, so its
        // existence is checked as well.
        if (!file_before) {
          EXPECT_TRUE(mac.exists(kSnapshot));
        }
        break;
      case After::SnapshotKept:
        EXPECT_TRUE(mac.read_file(kSnapshot).has_value());
        break;
    }
    // False means that the settings are not compared, not that they must have changed.
    if (row.settings_unchanged) {
      EXPECT_EQ(mac.net_state().services, before);
    }
    // Nothing is left beside the snapshot when it was being written.
    for (const std::string& name : mac.list_dir(macsim::kHelperDir)) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

TEST_F(ProxyOnMac, RefusalsBeforeTheListingStartNoTool) {
  ASSERT_TRUE(mac_.write_file(kSnapshot, ""));
  mac_.clear_calls();
  EXPECT_EQ(begin(7890), failure(kBusy));
  // The empty snapshot is still there, yet the reply is about the port: the port is checked first,
  // and both checks come before the first networksetup call.
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy_begin","port":0})"), failure("端口无效"));
  EXPECT_EQ(mac_.calls(), Calls{});
}

TEST_F(ProxyOnMac, ApplyFailureStillSetsTheOthersThenRollsBack) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  ASSERT_TRUE(mac_.fail({.command = "-setsecurewebproxy", .target = "Ethernet", .status = 1,
                         .err = "boom", .times = 1}));
  mac_.clear_calls();
  EXPECT_EQ(begin(7890), failure("networksetup -setsecurewebproxy 失败: boom"));
  const Calls calls = mac_.calls();
  // The failed call is part of this list too, since calls are logged whether or not they succeed.
  // For three services these are 23 calls.
  const Calls applied = takeover(kDefaultServices, "7890");
  // Fatal on purpose: the range and the index below would run past the end of a shorter list.
  ASSERT_GT(calls.size(), applied.size());
  // Every apply step was tried, Ethernet's bypass list included, before
  // the rollback began with the reads of the restore.
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(applied.size())), applied);
  // The rollback starts at once with the reads of the first recorded service, without another
  // listing.
  EXPECT_EQ(calls[applied.size()], reads("Wi-Fi")[0]);
  // Ethernet's secure proxy was never changed, because its call failed. The rollback finds the
  // user's own value there and leaves it.
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

TEST_F(ProxyOnMac, ARestoreThatFailedIsRetriedOnlyOnWhatIsStillTheHelpers) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  ASSERT_EQ(begin(7890), kOk);
  const std::string record = snapshot();
  ASSERT_TRUE(mac_.fail({.command = "-setsecurewebproxy", .target = "Ethernet", .status = 1,
                         .err = "boom", .times = 1}));
  // Only Ethernet's secure entry is reported; the entries before and after it were put back all
  // the same.
  EXPECT_EQ(restore(), failure("Ethernet/secure: networksetup -setsecurewebproxy 失败: boom"));
  // The record is not cut down to what is left. The next restore finds out by reading which
  // entries are still the helper's.
  EXPECT_EQ(snapshot(), record);

  mac_.clear_calls();
  EXPECT_EQ(restore(), kOk);
  EXPECT_EQ(mac_.calls(),
            concat(concat(concat(reads("Wi-Fi"), reads("Ethernet")),
                          Calls{{"networksetup", "-setsecurewebproxy", "Ethernet", "10.9.9.9",
                                 "8443"},
                                {"networksetup", "-setsecurewebproxystate", "Ethernet", "on"}}),
                   reads("Thunderbolt Bridge")));
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// A saved entry that was off goes back in two calls: its server and port
// (which switch it on), then the state off. When the second call fails (or
// the power goes between the two), the entry is on at exactly the saved
// server and port: a later restore finishes it. An entry changed to
// anything else is the user's and is left alone.
TEST_F(ProxyOnMac, AHalfRestoredEntryIsFinishedByTheNextRestoreAndNothingElseIsTaken) {
  struct Case {
    const char* name;
    std::optional<ProxySetting> user;  // set by the user after the failed restore
    ProxySetting after;                // Wi-Fi's secure web proxy after the retry
  };
  const ProxySetting saved{false, "10.0.0.6", 3129};
  // The second case ends with the same value as the first, but there the user switched the entry
  // off and the helper must not. The calls tell the two apart. The last two cases differ from the
  // saved entry in the port or the server alone.
  const Case cases[] = {
      {"left half restored", std::nullopt, saved},
      {"user switched it off", ProxySetting{false, "10.0.0.6", 3129}, saved},
      {"user moved the port", ProxySetting{true, "10.0.0.6", 3130}, {true, "10.0.0.6", 3130}},
      {"user moved the server", ProxySetting{true, "10.0.0.7", 3129}, {true, "10.0.0.7", 3129}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    ASSERT_TRUE(mac.ok());
    ASSERT_TRUE(mac.set_proxy("Wi-Fi", "secure", saved));
    ASSERT_EQ(mac.request(begin_line(7890)), kOk);
    // Only the state call fails, and only once. The address call before it succeeds and switches
    // the entry on, which gives the half restored state.
    ASSERT_TRUE(mac.fail({.command = "-setsecurewebproxystate", .target = "Wi-Fi", .status = 1,
                          .err = "boom", .times = 1}));
    EXPECT_EQ(mac.request(kRestore),
              failure("Wi-Fi/secure: networksetup -setsecurewebproxystate 失败: boom"));
    const macsim::NetState half = mac.net_state();
    // Fatal because the cases mean nothing without this state: the saved server and port, but on
    // instead of off.
    ASSERT_EQ(half.service("Wi-Fi")->secure, (ProxySetting{true, "10.0.0.6", 3129}));
    if (c.user) {
      ASSERT_TRUE(mac.set_proxy("Wi-Fi", "secure", *c.user));
    }

    mac.clear_calls();
    EXPECT_EQ(mac.request(kRestore), kOk);
    // Without a change by the user the retry has to finish the entry itself.
    const bool finished = !c.user;
    Calls state_off{{"networksetup", "-setsecurewebproxystate", "Wi-Fi", "off"}};
    // To finish, the state call alone is enough, as server and port are already back. The other
    // two services were restored by the first attempt, so they are read and nothing more.
    Calls expected = concat(reads("Wi-Fi"), finished ? state_off : Calls{});
    expected = concat(concat(expected, reads("Ethernet")), reads("Thunderbolt Bridge"));
    EXPECT_EQ(mac.calls(), expected);
    EXPECT_EQ(mac.net_state().service("Wi-Fi")->secure, c.after);
    EXPECT_FALSE(mac.exists(kSnapshot));
  }
}

TEST_F(ProxyOnMac, SimultaneousTakeoversOneWinsTheOtherIsRefused) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  // The first listing waits a little, so that both requests are in the
  // helper while the first holds the lock.
  ASSERT_TRUE(mac_.fail({.command = "-listallnetworkservices", .hang_ms = 300, .times = 1}));
  mac_.clear_calls();
  auto first = std::async(std::launch::async, [&] { return mac_.request(begin_line(7890)); });
  auto second = std::async(std::launch::async, [&] { return mac_.request(begin_line(7891)); });
  const std::string a = first.get();
  const std::string b = second.get();
  // Either thread may get in first, so both outcomes are allowed, but exactly one request must
  // win.
  EXPECT_TRUE((a == kOk && b == failure(kBusy)) || (b == kOk && a == failure(kBusy)))
      << a << b;
  const std::string port = a == kOk ? "7890" : "7891";
  // One takeover's calls, none of the other's: nothing set twice, the
  // snapshot written once with the winner's port.
  EXPECT_EQ(mac_.calls(), takeover(kDefaultServices, port));
  // The comma closes the number, so a longer port with the same beginning would not match.
  EXPECT_TRUE(snapshot().starts_with("{\"port\":" + port + ",")) << snapshot();
  EXPECT_EQ(restore(), kOk);
  EXPECT_EQ(services(), before);
}

TEST_F(ProxyOnMac, SimultaneousTakeoverAndRestoreAreSerialised) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  // Holds the first change for 300 ms, which gives the restore time to arrive in the middle of the
  // takeover.
  ASSERT_TRUE(mac_.fail({.command = "-setwebproxy", .hang_ms = 300, .times = 1}));
  auto taking = std::async(std::launch::async, [&] { return mac_.request(begin_line(7890)); });
  // Wait until the takeover has begun to apply, then ask for a restore.
  for (int i = 0; i < 3000; ++i) {
    bool applying = false;
    for (const auto& call : mac_.calls()) {
      applying = applying || (call.size() > 1 && call[1] == "-setwebproxy");
    }
    if (applying) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Blocks until the helper has finished the takeover and then the restore, so taking.get() below
  // has its reply soon after.
  const std::string restored = restore();
  EXPECT_EQ(taking.get(), kOk);
  // The restore waited for the whole takeover, so it put everything back.
  EXPECT_EQ(restored, kOk);
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

TEST_F(ProxyOnMac, AHelperKilledDuringTheTakeoverIsUndoneByTheNextOne) {
  set_user_settings(mac_);
  const std::vector<macsim::Service> before = services();
  // Ethernet's secure web proxy call hangs: Wi-Fi is taken over, Ethernet
  // half, Thunderbolt Bridge not yet, when the helper dies.
  ASSERT_TRUE(mac_.fail({.command = "-setsecurewebproxy", .target = "Ethernet", .status = 1,
                         .hang_ms = 600000, .times = 1}));
  auto taking = std::async(std::launch::async, [&] { return mac_.request(begin_line(7890)); });
  // The port and address make this the takeover's own call, not one of a restore, which would
  // carry the user's server.
  const std::vector<std::string> hung_call{"networksetup", "-setsecurewebproxy", "Ethernet",
                                           "127.0.0.1", "7890"};
  bool reached = false;
  // Up to 6000 rounds of 5 ms, about 30 seconds; the call itself hangs for 600, so it cannot end
  // before it is seen.
  for (int i = 0; i < 6000 && !reached; ++i) {
    for (const auto& call : mac_.calls()) reached = reached || call == hung_call;
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(reached);
  const std::vector<pid_t> hanging = mac_.pids_matching("-setsecurewebproxy");
  ASSERT_EQ(hanging.size(), 1u);
  // The helper has to die first. If the hanging call ended while it lived, it would see a failed
  // step, go on and roll back, and no half-done takeover would remain.
  mac_.kill_helper();
  // A child process does not end with its parent, so the hanging call is killed separately.
  for (pid_t pid : hanging) mac_.kill(pid, SIGKILL);
  EXPECT_EQ(taking.get(), "");  // no reply from a killed helper

  // The record was whole on disk before the first change.
  ASSERT_TRUE(mac_.read_file(kSnapshot).has_value());
  const macsim::Service wifi = service(services(), "Wi-Fi");
  EXPECT_EQ(wifi.web, (ProxySetting{true, "127.0.0.1", 7890}));
  // Ethernet's web proxy was set just before the hanging call, so this service was caught half
  // taken over.
  EXPECT_EQ(service(services(), "Ethernet").web, (ProxySetting{true, "127.0.0.1", 7890}));

  // The new process knows nothing of the takeover but what the snapshot says. That is enough to
  // refuse another one and to undo the first, including the half-done service.
  ASSERT_TRUE(mac_.start_helper());
  EXPECT_EQ(begin(7890), failure(kBusy));
  EXPECT_EQ(restore(), kOk);
  EXPECT_EQ(services(), before);
  EXPECT_FALSE(mac_.exists(kSnapshot));
}

// --- the global switch ------------------------------------------------------

TEST_F(ProxyOnMac, SwitchingOnSetsEveryEnabledServiceThroughTheShell) {
  macsim::Service quoted;
  quoted.name = kQuoted;
  ASSERT_TRUE(mac_.add_service(quoted));
  macsim::Service starred;
  // The listing marks a disabled service with a leading star. This name starts with a star itself,
  // so stripping stars carelessly could turn it into another name.
  starred.name = "*Starred";  // listed as "**Starred": disabled
  starred.enabled = false;
  ASSERT_TRUE(mac_.add_service(starred));
  // One failing service neither stops the others nor fails the request.
  ASSERT_TRUE(mac_.fail({.command = "-setwebproxy", .target = "Ethernet", .status = 1}));
  const std::vector<macsim::Service> before = services();
  mac_.clear_calls();
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","enabled":true,"port":8080})"), kOk);
  // One listing and then the changes: this request reads no settings and writes no record, unlike
  // a takeover.
  Calls expected = list();
  for (const std::string& s : Lines{"Wi-Fi", "Ethernet", "Thunderbolt Bridge", kQuoted}) {
    expected = concat(expected, sets(s, "8080"));
  }
  EXPECT_EQ(mac_.calls(), expected);
  for (const std::string& s : Lines{"Wi-Fi", "Thunderbolt Bridge", kQuoted}) {
    EXPECT_EQ(service(services(), s).web, (ProxySetting{true, "127.0.0.1", 8080})) << s;
    EXPECT_EQ(service(services(), s).secure, (ProxySetting{true, "127.0.0.1", 8080})) << s;
  }
  // Only the web entry is compared with before, because the other two calls for Ethernet went
  // through.
  EXPECT_EQ(service(services(), "Ethernet").web, service(before, "Ethernet").web);
  EXPECT_EQ(service(services(), "iPhone USB"), service(before, "iPhone USB"));
  EXPECT_EQ(service(services(), "*Starred"), service(before, "*Starred"));
}

TEST_F(ProxyOnMac, SwitchingOffOnlyChangesTheStateAndLeavesTheSnapshot) {
  set_user_settings(mac_);
  ASSERT_EQ(begin(7890), kOk);
  const std::string record = snapshot();
  mac_.clear_calls();
  // Without "enabled" the port is not looked at.
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","port":0})"), kOk);
  // Two calls per service. The bypass list has no state to switch, so it is not touched.
  Calls expected = list();
  for (const std::string& s : kDefaultServices) {
    expected.push_back({"networksetup", "-setwebproxystate", s, "off"});
    expected.push_back({"networksetup", "-setsecurewebproxystate", s, "off"});
  }
  EXPECT_EQ(mac_.calls(), expected);
  for (const std::string& s : kDefaultServices) {
    // The server and port of the takeover remain and only the state is off.
    EXPECT_EQ(service(services(), s).web, (ProxySetting{false, "127.0.0.1", 7890})) << s;
    EXPECT_EQ(service(services(), s).bypass, (Lines{"localhost", "127.0.0.1", "*.local"})) << s;
  }
  EXPECT_EQ(snapshot(), record);
  // Switching off is no restore: the record is still there, so a new takeover is refused until
  // proxy_restore has run.
  EXPECT_EQ(begin(7890), failure(kBusy));
}

TEST_F(ProxyOnMac, GlobalSwitchFailures) {
  mac_.clear_calls();
  // A missing port is treated like port 0, and either is refused before the shell is started.
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","enabled":true})"), failure("端口无效"));
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","enabled":true,"port":0})"), failure("端口无效"));
  EXPECT_EQ(mac_.calls(), Calls{});

  // Without the shell the script cannot start, and the system's error is added to the message. The
  // next case has a shell that starts and exits with 3, which gives the bare message.
  ASSERT_TRUE(mac_.remove_tool("/bin/sh"));
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","enabled":false})"),
            failure("设置系统代理失败: No such file or directory (os error 2)"));
  // The script names dash as its interpreter, since /bin/sh is the file being replaced and cannot
  // run itself.
  ASSERT_TRUE(mac_.write_file("/bin/sh", "#!/bin/dash\nexit 3\n", 0755));
  EXPECT_EQ(mac_.request(R"({"cmd":"proxy","enabled":true,"port":7890})"),
            failure("设置系统代理失败"));
  // The calls were cleared at the top, so this holds for all four requests: none of them reached
  // networksetup.
  EXPECT_EQ(mac_.calls(), Calls{});
}

}  // namespace
