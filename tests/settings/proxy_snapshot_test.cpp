/*
 * Exercises the proxy snapshot from text to disk. The first tests fix the JSON that encoding
 * writes, then what decoding accepts and the exact error it gives for each refusal. The fixture
 * tests then save, load, look for and remove a snapshot below a fresh temporary directory,
 * checking modes, leftovers and error texts. Saving has to write the same text that encoding
 * returns, and loading has to give back an equal snapshot.
 */
#include "settings/proxy_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace brox {
namespace {

namespace fs = std::filesystem;

ServiceProxy service(std::string name) {
  ServiceProxy s;
  s.name = std::move(name);
  return s;
}

// The JSON of an entry that was never set; the tests below also splice it in wherever an entry
// only has to be well formed.
const std::string kEmptyEntry = R"({"enabled":false,"server":"","port":0})";

TEST(EncodeProxySnapshot, CompactMembersInFieldOrder) {
  EXPECT_EQ(encode_proxy_snapshot({7890, {}}), R"({"port":7890,"services":[]})");

  // The name mixes quotes, a backslash, a tab and Chinese text: the first three must come out
  // escaped, while the Chinese stays as plain UTF-8.
  ServiceProxy wifi = service("Wi \"Fi\" \\ 无线局域网\t");
  wifi.web = {true, "proxy.lan", 3128};
  wifi.secure = {false, "fe80::1", 443};
  wifi.socks = {true, "socks.lan", 1080};
  wifi.bypass = {"*.local", "169.254/16"};
  ServiceProxy usb = service("USB");
  EXPECT_EQ(encode_proxy_snapshot({65535, {wifi, usb}}),
            "{\"port\":65535,\"services\":["
            "{\"name\":\"Wi \\\"Fi\\\" \\\\ 无线局域网\\t\","
            "\"web\":{\"enabled\":true,\"server\":\"proxy.lan\",\"port\":3128},"
            "\"secure\":{\"enabled\":false,\"server\":\"fe80::1\",\"port\":443},"
            "\"socks\":{\"enabled\":true,\"server\":\"socks.lan\",\"port\":1080},"
            "\"bypass\":[\"*.local\",\"169.254/16\"]},"
            "{\"name\":\"USB\",\"web\":" + kEmptyEntry + ",\"secure\":" + kEmptyEntry +
            ",\"socks\":" + kEmptyEntry + ",\"bypass\":[]}]}");
}

TEST(DecodeProxySnapshot, ReadsBackWhatWasWrittenAndOtherOrders) {
  ServiceProxy a = service("Ethernet \"2\" \\ 以太网");
  a.web = {true, "10.0.0.1", 8080};
  a.bypass = {"x", "y"};
  // The second service has an empty name and default entries, which must survive the round trip
  // instead of being dropped.
  ProxySnapshot snapshot{7890, {a, service("")}};
  Result<ProxySnapshot> back = decode_proxy_snapshot(encode_proxy_snapshot(snapshot));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot);

  // Members in any order, unknown members skipped whatever they hold,
  // white space around.
  Result<ProxySnapshot> shuffled = decode_proxy_snapshot(
      " {\"extra\":{\"port\":[1,{\"a\":null}]},\"services\":[{\"bypass\":[],\"socks\":" +
      kEmptyEntry +
      ",\"note\":\"x\",\"secure\":{\"port\":1,\"server\":\"s\",\"enabled\":true,\"z\":0},"
      "\"web\":" + kEmptyEntry + ",\"name\":\"N\"}],\"port\":0}\n");
  // The "port" nested inside "extra" must not be taken for the snapshot's own, which comes last
  // and is 0. Decoding accepts that 0, so a caller that needs a usable port has to check it
  // separately.
  ASSERT_TRUE(shuffled) << shuffled.error();
  EXPECT_EQ(shuffled->port, 0);
  ASSERT_EQ(shuffled->services.size(), 1u);
  EXPECT_EQ(shuffled->services[0].name, "N");
  EXPECT_EQ(shuffled->services[0].secure, (ProxyEntry{true, "s", 1}));
}

TEST(DecodeProxySnapshot, RefusesWhatIsNotASnapshotWithTheReadersText) {
  // Closes a service, the list and the snapshot after a "web" entry, so the cases that append it
  // have their only fault inside that entry.
  const std::string service_tail = R"(,"secure":)" + kEmptyEntry + R"(,"socks":)" + kEmptyEntry +
                                   R"(,"bypass":[]}]})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read when the fault shows. A missing
  // field shows at the closing brace, so {"port":7890} fails at column 13; a bad number shows at
  // its last digit, so 70000, starting at column 9, also gives 13; a repeated name shows at its
  // closing quote, even when the member is unknown. If several fields are missing, only the first
  // in field order is named: "secure", though "socks" and "bypass" are absent too.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"port":7890})", "missing field `services` at line 1 column 13"},
      {R"({"services":[]})", "missing field `port` at line 1 column 15"},
      {R"({"port":7890,"services":[]}x)", "trailing characters at line 1 column 28"},
      {R"({"port":7890,"services":[]}{})", "trailing characters at line 1 column 28"},
      {R"({"port":70000,"services":[]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1,"services":[]})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5,"services":[]})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":1,"port":2,"services":[]})", "duplicate field `port` at line 1 column 16"},
      {R"({"port":1,"services":[],"x":1,"x":2})", "duplicate field `x` at line 1 column 33"},
      {R"({"port":1,"services":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"([7890,[]])", "invalid type: sequence, expected struct ProxySnapshot at line 1 column 0"},
      {R"({"port":1,"services":[{"name":"a","web":{"enabled":"yes","server":"","port":0})" +
           service_tail,
       "invalid type: string \"yes\", expected a boolean at line 1 column 56"},
      {R"({"port":1,"services":[{"name":"a","web":{"enabled":true,"server":"s"})" + service_tail,
       "missing field `port` at line 1 column 69"},
      {R"({"port":1,"services":[{"name":"a","web":)" + kEmptyEntry + R"(}]})",
       "missing field `secure` at line 1 column 79"},
      {R"({"port":1,"services":[{"name":7,"web":)" + kEmptyEntry + R"(}]})",
       "invalid type: integer `7`, expected a string at line 1 column 31"},
      {R"({"port":1,"services":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 40"},
      {R"({"port":1,"services":[{"name":"a","bypass":["x",1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
  };
  for (const Case& c : cases) {
    Result<ProxySnapshot> decoded = decode_proxy_snapshot(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

class SnapshotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/brox-snapshot-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the root exists after set-up; "helper" is left out so that the first save has to create
    // it.
    dir_ = root_ + "/helper";
    path_ = dir_ + "/proxy-snapshot.json";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray one would
    // fail the comparison.
    return st.st_mode & 07777;
  }
  std::string root_, dir_, path_;
};

TEST_F(SnapshotFile, SaveCreatesTheDirectoryAndSetsBothModes) {
  ProxySnapshot snapshot{7890, {service("Wi-Fi")}};
  EXPECT_FALSE(proxy_snapshot_exists(path_));
  // With a umask of 0 nothing is stripped from a requested mode, so 0600 and 0700 must come from
  // the save itself. The umask belongs to the whole process, so it is put back before an assertion
  // can leave the test.
  mode_t previous = ::umask(0);
  Status saved = save_proxy_snapshot(snapshot, path_);
  ::umask(previous);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(proxy_snapshot_exists(path_));
  EXPECT_EQ(read(path_), encode_proxy_snapshot(snapshot));
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  Result<ProxySnapshot> loaded = load_proxy_snapshot(path_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, snapshot);
  EXPECT_EQ(fs::directory_iterator(dir_)->path(), path_);  // the only entry

  // An existing directory of another mode, and an existing file, are set
  // to 0700 and 0600 again.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(save_proxy_snapshot({1, {}}, path_));
  EXPECT_EQ(read(path_), R"({"port":1,"services":[]})");
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);

  EXPECT_TRUE(remove_proxy_snapshot(path_));
  EXPECT_FALSE(proxy_snapshot_exists(path_));
  EXPECT_TRUE(remove_proxy_snapshot(path_));  // nothing there: fine
}

TEST_F(SnapshotFile, FailedSavesLeaveNoFileBehind) {
  // The directory cannot be created: the system's text alone.
  write(root_ + "/file", "x");
  // A regular file stands in the middle of this path, so creating the directory fails with
  // ENOTDIR, which is 20.
  Status no_dir = save_proxy_snapshot({7890, {}}, root_ + "/file/sub/proxy-snapshot.json");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().ends_with("(os error 20)")) << no_dir.error();
  // The prefix for a failed save belongs to the file step only; a directory failure must come
  // without it.
  EXPECT_EQ(no_dir.error().find("保存"), std::string::npos);

  // Something that is not a directory at the directory's own name (a file,
  // a dangling link): it cannot be created either.
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), (root_ + "/dangling").c_str()), 0);
  // mkdir does not follow a link in the last position, so the dangling one gives EEXIST, 17, just
  // like the file, although its target does not exist.
  for (const std::string& dir : {root_ + "/file", root_ + "/dangling"}) {
    Status occupied = save_proxy_snapshot({7890, {}}, dir + "/proxy-snapshot.json");
    ASSERT_FALSE(occupied) << dir;
    EXPECT_EQ(occupied.error(), "File exists (os error 17)") << dir;
  }

  // The file cannot be put in place.
  ASSERT_TRUE(fs::create_directories(path_ + "/occupied"));
  Status blocked = save_proxy_snapshot({7890, {}}, path_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("保存代理快照失败: ")) << blocked.error();
  // Only the closing bracket is compared, which leaves the system's error number open.
  EXPECT_TRUE(blocked.error().ends_with(")")) << blocked.error();
  // The blocking directory must be the sole entry, so a temporary file left by the failed save
  // would show up here.
  std::vector<fs::path> entries(fs::directory_iterator(dir_), {});
  EXPECT_EQ(entries, std::vector<fs::path>{path_});
}

TEST_F(SnapshotFile, WhatCountsAsPresentAndWhatLoads) {
  ASSERT_TRUE(fs::create_directories(dir_));
  EXPECT_EQ(load_proxy_snapshot(path_).error(), "没有系统代理快照");

  write(path_, "");
  // Presence does not depend on content: an empty file counts as a snapshot, and only loading
  // reports it as damaged.
  EXPECT_TRUE(proxy_snapshot_exists(path_));
  EXPECT_EQ(load_proxy_snapshot(path_).error(),
            "代理快照损坏: EOF while parsing a value at line 1 column 0");
  write(path_, R"({"port":7890})");
  EXPECT_EQ(load_proxy_snapshot(path_).error(),
            "代理快照损坏: missing field `services` at line 1 column 13");
  // An unknown member such as "version" does not stop a snapshot from loading.
  write(path_, R"({"port":7890,"services":[],"version":2})");
  EXPECT_TRUE(load_proxy_snapshot(path_));
  // The byte 0xff never occurs in UTF-8. Such a file gets the same text as a missing one, not the
  // "damaged" text with a parse position that other bad content gets.
  write(path_, "{\"port\":7890,\"services\":[{\"name\":\"\xff\"}]}");
  EXPECT_EQ(load_proxy_snapshot(path_).error(), "没有系统代理快照");

  fs::remove(path_);
  // A directory at the path counts as present too, yet loading answers as if there were no
  // snapshot, so presence does not promise a successful load.
  ASSERT_TRUE(fs::create_directory(path_));
  EXPECT_TRUE(proxy_snapshot_exists(path_));
  EXPECT_EQ(load_proxy_snapshot(path_).error(), "没有系统代理快照");

  fs::remove(path_);
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), path_.c_str()), 0);
  EXPECT_FALSE(proxy_snapshot_exists(path_));  // a dangling link is no snapshot
}

}  // namespace
}  // namespace brox
