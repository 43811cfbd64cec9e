/*
 * Tests the path handling of a privileged helper that works on files named by a user. Admission
 * turns a text into a canonical path and accepts it only inside the console user's data directory;
 * opening then refuses symbolic links, so a file swapped after admission is still caught. Further
 * tests cover the reader's permissions, size limits and the copying of geodata into a working
 * directory. Most build real files in a scratch tree, which is passed to the admission functions
 * in place of /Users. Tests that could hang or that change process limits run their calls in a
 * forked child.
 */
#include "paths/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sys/text.hpp"

namespace brox {
namespace {

namespace fs = std::filesystem;
using paths_detail::resolve_log_within;
using paths_detail::resolve_within;

// A scratch directory under /tmp with no symbolic link in its own path.
class TempTree : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the pattern, so that must be a writable array. The path is
  // then resolved because /tmp can itself be a symbolic link, as it is on macOS, and safe_open
  // would refuse every path below it. realpath allocates its result here, so it is copied and
  // freed.
  void SetUp() override {
    char pattern[] = "/tmp/brox-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    char* real = ::realpath(pattern, nullptr);
    ASSERT_NE(real, nullptr);
    root_ = real;
    std::free(real);
  }
  // The error_code overload keeps a failed removal from throwing. remove_all deletes symbolic
  // links without following them, so a link to /etc/passwd in the tree costs only the link.
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  // Creates missing parent directories and replaces any earlier content. The stream is a
  // temporary, so the file is flushed and closed before the next statement reads it.
  void write(const std::string& relative, const std::string& content) const {
    fs::create_directories(fs::path(path(relative)).parent_path());
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  // A file that cannot be opened gives an empty string, not a failure of its own.
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat reports a link itself and not its target. The mask drops the file type bits, so the
  // result can be compared with a plain mode such as 0600.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string root_;
};

// The count includes the descriptor that the iteration itself opens, so it is only good for
// comparing with another count made the same way. It needs /proc.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Only the last component matters, and a trailing slash does not hide it. A name whose only dot
// comes first has no extension, so ".yaml" fails, while "..yaml" has the extension after its
// second dot.
TEST(HasYamlExtension, OnlyTheExactLowerCaseExtensionCounts) {
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"a.yaml", true},     {"a.b.yaml", true},    {"/dir.x/c.yaml", true}, {"..yaml", true},
      {"/d/a.yaml/", true}, {".yaml", false},      {"a.yml", false},        {"a.YAML", false},
      {"noext", false},     {"a.yaml.bak", false}, {"/d.yaml/file", false}, {"/d/a.yaml/..", false},
      {"", false},          {"a.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_yaml_extension(c.path), c.expected) << c.path;
}

TEST(SafeOpen, RefusesMalformedPathsBeforeOpeningAnything) {
  using namespace std::string_literals;
  struct Case {
    // A std::string carries its length, so the NUL bytes in the cases below reach safe_open. With
    // a C string the text would end there and the check would go untested.
    std::string path;
    const char* message;
  };
  // "///" is absolute but has no component, hence the different message. For
  // "/nonexistent/../x\0y" the dots are reported, neither the missing directory nor the later NUL;
  // in "/tmp/a\0b/.." the NUL comes first.
  const Case cases[] = {
      {"", "路径必须是绝对路径"},
      {"tmp/x", "路径必须是绝对路径"},
      {"/", "路径为空"},
      {"///", "路径为空"},
      {"/tmp/./x", "路径不允许包含 .. 或 ."},
      {"/tmp/../etc/passwd", "路径不允许包含 .. 或 ."},
      // The checks run in component order, before any open.
      {"/nonexistent/../x\0y"s, "路径不允许包含 .. 或 ."},
      {"/tmp/a\0b/.."s, "路径包含 NUL"},
  };
  for (const Case& c : cases) {
    auto opened = safe_open(c.path, O_RDONLY, 0);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.message) << c.path;
  }
}

// A plain open of a regular file with a slash after its name fails with ENOTDIR. Here the empty
// component is dropped, so the file opens.
TEST_F(TempTree, SafeOpenSkipsEmptyComponents) {
  write("x", "content");
  // "//tmp//brox-paths-.../x/" names the same file as the clean path.
  std::string messy = "/" + root_ + "//x/";
  auto opened = safe_open(messy, O_RDONLY, 0);
  ASSERT_TRUE(opened) << opened.error();
  // Zeroed and larger than the 7 bytes read, so the content is terminated when it is turned into a
  // string.
  char buffer[16] = {};
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "content");
}

// O_NOFOLLOW on the whole path would guard only the last component and let linkdir through, so
// directories on the way have to be checked too.
TEST_F(TempTree, SafeOpenRefusesASymbolicLinkAnywhereInThePath) {
  write("real/dir/file", "secret");
  fs::create_directory_symlink(path("real"), path("linkdir"));
  fs::create_symlink(path("real/dir/file"), path("real/dir/linkfile"));
  struct Case {
    std::string path;
    std::vector<int> errs;  // the system may report a refused link either way
  };
  const Case cases[] = {
      {path("linkdir/dir/file"), {ELOOP, ENOTDIR}},  // an intermediate directory is a link
      {path("real/dir/linkfile"), {ELOOP}},  // the last component is a link to an existing file
      {path("real/dir/missing"), {ENOENT}},
      {path("real/dir/file/below"), {ENOTDIR}},
  };
  for (const Case& c : cases) {
    auto opened = safe_open(c.path, O_RDONLY, 0);
    ASSERT_FALSE(opened) << c.path;
    std::vector<std::string> allowed;
    for (int err : c.errs) {
      // The message gives the full path that was asked for, even when a component in the middle
      // caused the failure.
      allowed.push_back("打开路径失败: " + c.path + " (errno " + std::to_string(err) + ")");
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), opened.error()), allowed.end())
        << opened.error();
  }
  // A link swapped in for the last component is refused even when creating.
  auto created = safe_open(path("real/dir/linkfile"), O_WRONLY | O_CREAT | O_APPEND, 0600);
  EXPECT_FALSE(created);
  // The refused open must not have changed the target through the link.
  EXPECT_EQ(slurp(path("real/dir/file")), "secret");
}

TEST_F(TempTree, SafeOpenCreatesOnlyTheLastComponentWithModeLessUmask) {
  fs::create_directory(path("d"));
  // The umask belongs to the whole process, so it is restored before the first assertion; an
  // ASSERT that returned earlier would leave it set for later tests. 0666 without the bits of 027
  // gives the 0640 expected below.
  mode_t previous = ::umask(027);
  auto created = safe_open(path("d/new.log"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  auto deeper = safe_open(path("missing/new.log"), O_WRONLY | O_CREAT | O_APPEND, 0666);
  ::umask(previous);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(mode_of(path("d/new.log")), 0640u);
  ASSERT_FALSE(deeper);
  // Missing parents make the call fail; they are not created on the way.
  EXPECT_FALSE(fs::exists(path("missing")));
}

// Only O_NONBLOCK may go: O_APPEND must survive, so the flags cannot simply be reset.
// Close-on-exec is set although the caller did not ask for it.
TEST_F(TempTree, SafeOpenClearsNonBlockingOnTheResult) {
  write("f", "");
  auto opened = safe_open(path("f"), O_WRONLY | O_APPEND | O_NONBLOCK, 0600);
  ASSERT_TRUE(opened) << opened.error();
  int flags = ::fcntl(opened->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// It follows that a path check cannot tell whose file it opens. For that the file's owner and mode
// have to be looked at, as may_read does.
TEST_F(TempTree, SafeOpenReachesAHardLinkedFile) {
  // A hard link is no symbolic link: both names open the same file.
  write("a", "same");
  ASSERT_EQ(::link(path("a").c_str(), path("b").c_str()), 0);
  auto opened = safe_open(path("b"), O_RDONLY, 0);
  ASSERT_TRUE(opened) << opened.error();
  struct stat via_a {
  }, via_b{};
  ASSERT_EQ(::stat(path("a").c_str(), &via_a), 0);
  ASSERT_EQ(::fstat(opened->get(), &via_b), 0);
  EXPECT_EQ(via_a.st_ino, via_b.st_ino);
  EXPECT_EQ(via_b.st_nlink, 2u);
}

TEST_F(TempTree, SafeOpenLeavesNoDescriptorOpenOnFailure) {
  write("real/dir/file", "x");
  fs::create_directory_symlink(path("real"), path("linkdir"));
  std::size_t before = open_descriptor_count();
  // The paths fail at different points: at a link, at a missing last name, below a regular file,
  // at a dot component and for lack of any component. A directory left open by one of them would
  // raise the count.
  for (const std::string& p : {path("linkdir/dir/file"), path("real/dir/nope"),
                               path("real/dir/file/x"), path("real/./dir"), std::string("/")}) {
    EXPECT_FALSE(safe_open(p, O_RDONLY, 0)) << p;
  }
  { EXPECT_TRUE(safe_open(path("real/dir/file"), O_RDONLY, 0)); }
  EXPECT_EQ(open_descriptor_count(), before);
}

// Admission against a tree that mimics /Users with the console user ann.
class Admission : public TempTree {
 protected:
  // The base set-up must run first, because path() builds on root_.
  void SetUp() override {
    TempTree::SetUp();
    // The users' root is passed with its trailing slash, like "/Users/" further down, while the
    // data directory has none.
    users_ = path("Users/");
    data_ = path("Users/ann/Library/Application Support/dev.brox.client");
    fs::create_directories(data_ + "/logs");
    write("Users/ann/Library/Application Support/dev.brox.client/config.yaml", "a: 1\n");
    write("Users/ann/Library/Application Support/dev.brox.client-old/config.yaml", "a: 1\n");
    write("Users/bob/Library/Application Support/dev.brox.client/config.yaml", "a: 1\n");
    write("outside/config.yaml", "a: 1\n");
    // The three links cover the ways to cross the border: out to a system file, out to another
    // user's directory, and from outside into the data directory.
    fs::create_symlink("/etc/passwd", data_ + "/passwd");
    fs::create_symlink(path("Users/bob/Library/Application Support/dev.brox.client"),
                       data_ + "/bob");
    fs::create_symlink(data_ + "/config.yaml", path("outside/link.yaml"));
  }
  std::optional<std::string> admit(const std::string& text) const {
    return resolve_within(text, users_, data_);
  }
  std::string users_;
  std::string data_;
};

// The text is resolved first and the result is then compared, so what counts is where a link ends
// and not where it lies. A missing file cannot be resolved and is refused. The sibling
// "dev.brox.client-old" shares the whole prefix as text but is another directory. The NUL case
// would name the existing config.yaml if it were cut at the NUL.
TEST_F(Admission, AdmitsOnlyCanonicalPathsInsideTheConsoleUsersDataDirectory) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::string config = data_ + "/config.yaml";
  const Case cases[] = {
      {config, config},
      {data_, data_},
      {data_ + "/", data_},
      {data_ + "/logs/../config.yaml", config},
      {path("outside/link.yaml"), config},  // a link from outside to inside resolves inside
      {data_ + "/passwd", std::nullopt},    // a link inside pointing to /etc
      {data_ + "/bob/config.yaml", std::nullopt},
      {path("Users/bob/Library/Application Support/dev.brox.client/config.yaml"), std::nullopt},
      {path("Users/ann/Library/Application Support/dev.brox.client-old/config.yaml"), std::nullopt},
      {path("outside/config.yaml"), std::nullopt},
      {data_ + "/missing.yaml", std::nullopt},
      {"Users/ann/config.yaml", std::nullopt},
      {"", std::nullopt},
      {config + "\0x"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(admit(c.text), c.expected) << c.text;
}

TEST_F(Admission, NothingIsAdmittedWithoutAConsoleUserOrOutsideTheUsersRoot) {
  // The same file is admitted when data_ is given, so the missing console user alone causes the
  // refusal.
  EXPECT_EQ(resolve_within(data_ + "/config.yaml", users_, std::nullopt), std::nullopt);
  // The data directory of the console user must also lie under the users' root.
  EXPECT_EQ(resolve_within(data_ + "/config.yaml", "/Users/", data_), std::nullopt);
}

// A home with a trailing slash must not produce a doubled one, which would differ byte for byte
// from a canonical path.
TEST(DataDirForHome, JoinsWithOneSeparator) {
  EXPECT_EQ(paths_detail::data_dir_for_home("/Users/ann", "dev.brox.client"),
            "/Users/ann/Library/Application Support/dev.brox.client");
  EXPECT_EQ(paths_detail::data_dir_for_home("/Users/ann/", "x"),
            "/Users/ann/Library/Application Support/x");
}

// A directory counts as inside itself. Otherwise the byte after the prefix must be a slash: in
// "/U/a/d-old" it is a hyphen, so the path is refused although it starts with "/U/a/d".
TEST(InsideDir, WholeComponentPrefixOnly) {
  EXPECT_TRUE(paths_detail::inside_dir("/U/a/d", "/U/a/d"));
  EXPECT_TRUE(paths_detail::inside_dir("/U/a/d/x", "/U/a/d"));
  EXPECT_FALSE(paths_detail::inside_dir("/U/a/d-old", "/U/a/d"));
  EXPECT_FALSE(paths_detail::inside_dir("/U/a/dx/y", "/U/a/d"));
  EXPECT_FALSE(paths_detail::inside_dir("/U/a", "/U/a/d"));
}

// The split works on the text: empty and "." components are dropped, so "/a/b/." gives parent "/a"
// and name "b". A final ".." is not a file name, so "/a/b/.." keeps "/a/b" as the parent and
// leaves the name empty. Relative text and a bare root give no split at all.
TEST(SplitParent, ParentAndLastNameOfAnAbsoluteText) {
  struct Case {
    const char* text;
    bool present;
    const char* parent;
    const char* name;
  };
  const Case cases[] = {
      {"/a/b/c.log", true, "/a/b", "c.log"},
      {"/a//b/./c.log/", true, "/a/b", "c.log"},
      {"/c.log", true, "/", "c.log"},
      {"/a/b/..", true, "/a/b", ""},
      {"/a/b/.", true, "/a", "b"},
      {"/", false, "", ""},
      {"//", false, "", ""},
      {"", false, "", ""},
      {"rel/c.log", false, "", ""},
  };
  for (const Case& c : cases) {
    auto split = paths_detail::split_parent(c.text);
    ASSERT_EQ(split.has_value(), c.present) << c.text;
    // An absent split has no fields to compare and must not be dereferenced.
    if (!split) continue;
    EXPECT_EQ(split->parent, c.parent) << c.text;
    EXPECT_EQ(split->name, c.name) << c.text;
  }
}

// A new log file does not exist yet and so cannot be resolved itself. The text is split, the
// parent is resolved and admitted, and the name is put back: for "logs/../core.log" the parent
// "logs/.." resolves to the data directory, which gives "core.log" in it. The parent must exist,
// and a link such as bob is still followed and refused.
TEST_F(Admission, LogPathNeedsOnlyAnAdmittedDirectory) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {data_ + "/logs/new.log", data_ + "/logs/new.log"},
      {data_ + "/new.log", data_ + "/new.log"},
      {data_ + "/logs/../core.log", data_ + "/core.log"},
      {data_ + "/logs/..", data_ + "/logs/"},  // no final name: ends in a separator
      {data_ + "/missing/new.log", std::nullopt},
      {path("outside/new.log"), std::nullopt},
      {data_ + "/bob/new.log", std::nullopt},
      {"/", std::nullopt},
      {"new.log", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_log_within(c.text, users_, data_), c.expected) << c.text;
  }
}

// Admission and reading are separate steps, and the user can change the file in between. The read
// therefore cannot rely on the earlier result and has to refuse a link when it opens the path.
TEST_F(TempTree, ReadAdmittedFileRefusesALinkSwappedInAfterAdmission) {
  write("data/config.yaml", "mixed-port: 0\n");
  write("secret", "root only\n");
  auto read = read_admitted_file(path("data/config.yaml"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "mixed-port: 0\n");

  fs::remove(path("data/config.yaml"));
  fs::create_symlink(path("secret"), path("data/config.yaml"));
  auto swapped = read_admitted_file(path("data/config.yaml"));
  ASSERT_FALSE(swapped);
  // The error is the bare system text, without the path that safe_open puts in its own message.
  EXPECT_EQ(swapped.error(), os_error_text(ELOOP));

  fs::remove(path("data/config.yaml"));
  auto missing = read_admitted_file(path("data/config.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));

  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The content is refused as a whole instead of
  // having them replaced.
  write("data/config.yaml", std::string("a: \xff\xfe\n"));
  auto not_text = read_admitted_file(path("data/config.yaml"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), "stream did not contain valid UTF-8");
}

// A link or a directory that bears a geodata name is skipped without failing the call, so odd
// entries in the source do not stop the copying of the others.
TEST_F(TempTree, PrepareWorkDirCopiesRegularGeodataFilesOnly) {
  const std::string big(20000, 'g');  // more than one copy chunk
  write("data/GeoIP.dat", big);
  write("data/asn.mmdb", "asn");
  write("outside/Country.mmdb", "not yours");
  fs::create_symlink(path("outside/Country.mmdb"), path("data/Country.mmdb"));
  fs::create_directories(path("data/GeoSite.dat"));
  write("data/unrelated.txt", "x");
  write("work/session/asn.mmdb", "an older and longer copy");

  std::size_t before = open_descriptor_count();
  // Under this umask the usual creation modes would give 0755 and 0644. The 0700 and 0600 checked
  // below therefore show that the narrower modes are really applied.
  mode_t previous = ::umask(022);
  Status prepared = prepare_core_work_dir(path("data"), path("work/session/deeper"));
  // This target already exists and holds a file of the same name; both must be accepted.
  Status again = prepare_core_work_dir(path("data"), path("work/session"));
  ::umask(previous);
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(open_descriptor_count(), before);

  EXPECT_EQ(mode_of(path("work/session/deeper")), 0700u);
  EXPECT_EQ(slurp(path("work/session/deeper/GeoIP.dat")), big);
  EXPECT_EQ(mode_of(path("work/session/deeper/GeoIP.dat")), 0600u);
  EXPECT_EQ(slurp(path("work/session/asn.mmdb")), "asn");  // truncated and rewritten
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path("work/session/deeper"))) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order. Sorted by bytes, capitals come first, so GeoIP.dat
  // precedes asn.mmdb.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GeoIP.dat", "asn.mmdb"}));
}

// Real geodata files are tens of megabytes; the copy goes through the file
// system's own copy where there is one and must still be exact.
TEST_F(TempTree, PrepareWorkDirCopiesLargeGeodataExactly) {
  // 4099 is 4096 + 3, so the size is no multiple of a page and the copy has to handle a short last
  // piece.
  std::string big(9 * 1024 * 1024 + 4099, '\0');
  // In uniform data a block copied from a slightly wrong offset would go unnoticed, so the bytes
  // vary.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write("data/geoip.dat", big);
  write("work/geoip.dat", std::string(big.size() + 100, 'x'));  // an older, longer copy
  // The mode given to open applies only to a file it creates. An existing copy with 0644 gets to
  // 0600 only if the mode is set explicitly or the file is replaced.
  ASSERT_EQ(::chmod(path("work/geoip.dat").c_str(), 0644), 0);
  Status prepared = prepare_core_work_dir(path("data"), path("work"));
  ASSERT_TRUE(prepared) << prepared.error();
  // A plain comparison in EXPECT_TRUE keeps megabytes of content out of a failure message.
  EXPECT_TRUE(slurp(path("work/geoip.dat")) == big);
  EXPECT_EQ(mode_of(path("work/geoip.dat")), 0600u);
}

// The message says which step failed, creating the directory or copying a named file, and ends
// with the system's text for the error.
TEST_F(TempTree, PrepareWorkDirReportsItsFailures) {
  write("data/GeoSite.dat", "site");
  write("plainfile", "");
  // The parent of the wanted directory is a regular file, so creation fails with ENOTDIR.
  Status no_dir = prepare_core_work_dir(path("data"), path("plainfile/work"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "创建内核工作目录失败: " + os_error_text(ENOTDIR));

  // A directory where the copy should go cannot be opened for writing.
  fs::create_directories(path("work/GeoSite.dat"));
  std::size_t before = open_descriptor_count();
  Status blocked = prepare_core_work_dir(path("data"), path("work"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "复制 GeoSite.dat 失败: " + os_error_text(EISDIR));
  // Descriptors already open when the copy failed must have been closed.
  EXPECT_EQ(open_descriptor_count(), before);

  // No geodata at all: an empty working directory of mode 0700.
  fs::create_directories(path("empty"));
  ASSERT_TRUE(prepare_core_work_dir(path("empty"), path("fresh")));
  EXPECT_TRUE(fs::is_empty(path("fresh")));
  EXPECT_EQ(mode_of(path("fresh")), 0700u);
}


// A named pipe in the user's data directory must not stall the root helper
// (it holds the state lock while it reads) waiting for a writer that never
// comes. Each call runs in a child; a stall ends it by the alarm.
TEST_F(TempTree, NamedPipesInTheDataDirectoryAreNotWaitedOn) {
  fs::create_directories(path("data"));
  // Opening a pipe for reading normally blocks until someone opens it for writing, and nobody does
  // so here.
  ASSERT_EQ(::mkfifo(path("data/config.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("data/GeoIP.dat").c_str(), 0600), 0);
  write("data/asn.mmdb", "asn");
  const std::string data = path("data"), work = path("work");
  struct Case {
    const char* what;
    std::function<bool()> call;
  };
  // A pipe in place of the configuration is an error, since that file was asked for. A pipe in
  // place of geodata is passed over, and the regular file next to it still arrives.
  const Case cases[] = {
      {"config read refused", [&] { return !read_admitted_file(data + "/config.yaml"); }},
      {"pipe skipped, regular geodata copied",
       [&] {
         return prepare_core_work_dir(data, work).has_value() && !fs::exists(work + "/GeoIP.dat") &&
                slurp(work + "/asn.mmdb") == "asn";
       }},
  };
  for (const Case& c : cases) {
    // The child leaves through _exit, so it never returns into the test framework or runs
    // TearDown, which would delete the tree that the parent still uses.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      ::_exit(c.call() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A stalled child is killed by SIGALRM and has not exited normally, while a failed check exits
    // with 1. The status in the message tells the two apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": status " << status;
  }
}

TEST_F(TempTree, AdmissionComparesRawBytesNotTheirRendering) {
  // Two homes whose names differ only in bytes that are not UTF-8: both
  // render as "a\uFFFD", but only the console user's is admitted.
  const std::string mine = path("Users/a\xfe/Library/Application Support/dev.brox.client");
  // The test needs a file system that accepts names that are not valid UTF-8.
  const std::string theirs = path("Users/a\xff/Library/Application Support/dev.brox.client");
  fs::create_directories(mine);
  fs::create_directories(theirs);
  write("Users/a\xfe/Library/Application Support/dev.brox.client/c.yaml", "a: 1\n");
  write("Users/a\xff/Library/Application Support/dev.brox.client/c.yaml", "a: 1\n");
  EXPECT_EQ(resolve_within(mine + "/c.yaml", path("Users/"), mine), mine + "/c.yaml");
  EXPECT_EQ(resolve_within(theirs + "/c.yaml", path("Users/"), mine), std::nullopt);
  EXPECT_EQ(resolve_log_within(theirs + "/core.log", path("Users/"), mine), std::nullopt);
  EXPECT_EQ(resolve_log_within(mine + "/core.log", path("Users/"), mine), mine + "/core.log");
  using namespace std::string_literals;
  // Cut at the NUL, this text would name "core" in the admitted directory, so the NUL itself must
  // cause the refusal.
  EXPECT_EQ(resolve_log_within(mine + "/core\0.log"s, path("Users/"), mine), std::nullopt);
}

// Exactly one class decides, and there is no falling through to the next: owner if the user id
// matches, else group if one of the reader's groups matches, else others. With owner 501 and mode
// 0044 the owner digit is 0, so the file is refused although group and others may read it. Group
// 20 with mode 0604 is refused in the same way.
TEST(MayRead, PermissionBitsOfTheClassTheReaderFallsIn) {
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool readable;
  };
  const FileReader ann{501, {20, 80}};
  const Case cases[] = {
      {501, 0, 0400, true},    // own file
      {501, 20, 0044, false},  // own file without the owner bit: the owner class decides
      {0, 0, 0600, false},     // root's private file
      {0, 80, 0640, true},     // a supplementary group
      {0, 20, 0604, false},    // the primary group without its bit
      {0, 0, 0604, true},      // others
      {502, 20, 0700, false},
  };
  for (const Case& c : cases) {
    // The record is filled in by hand, so any owner and group can be tried without creating files
    // or changing their ownership.
    struct stat st {};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(may_read(st, ann), c.readable) << c.owner << " " << c.group << " " << std::oct << c.mode;
  }
  // Root reads every file, whatever its owner and bits say.
  struct stat secret {};
  secret.st_mode = S_IFREG | 0600;
  EXPECT_TRUE(may_read(secret, FileReader{0, {0}}));
  secret.st_uid = 501;
  secret.st_mode = S_IFREG | 0000;
  EXPECT_TRUE(may_read(secret, FileReader{0, {0}}));
}

// The hard link passes the path and link checks, so only the permission check can refuse it. Both
// names share one inode, which is why a chmod on "secret" also changes what is seen through
// data/config.yaml.
TEST_F(TempTree, AFileTheReaderCannotReadIsRefusedBeforeAnyByteIsRead) {
  // A hard link in the data directory to a file only root may read.
  write("secret", "password: hunter2\n");
  ASSERT_EQ(::chmod(path("secret").c_str(), 0600), 0);
  fs::create_directories(path("data"));
  ASSERT_EQ(::link(path("secret").c_str(), path("data/config.yaml").c_str()), 0);
  // The check is made for this reader and not for the process that opens the file, which may have
  // wider rights.
  const FileReader ann{501, {20}};
  auto refused = read_admitted_file_for(path("data/config.yaml"), ann);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), os_error_text(EACCES));

  // 0644 has the read bit in every class, so the same path and reader now succeed.
  ASSERT_EQ(::chmod(path("secret").c_str(), 0644), 0);
  auto read = read_admitted_file_for(path("data/config.yaml"), ann);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "password: hunter2\n");
}

TEST_F(TempTree, ReadsAndCopiesAreBounded) {
  // Sparse files: large sizes, no disk used.
  fs::create_directories(path("data"));
  // ftruncate sets the length without writing data. O_TRUNC lets the same name be used again with
  // another size, and the descriptor is closed when the lambda returns.
  auto sparse = [&](const std::string& relative, off_t size) {
    UniqueFd fd(::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  };
  // 64 GiB. The operand is made off_t before the shift, because an int would overflow.
  sparse("data/config.yaml", off_t{64} << 30);
  auto huge = read_admitted_file(path("data/config.yaml"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), os_error_text(EFBIG));
  sparse("data/config.yaml", static_cast<off_t>(kMaxConfigBytes) + 1);
  EXPECT_FALSE(read_admitted_file(path("data/config.yaml")));
  // The limit is inclusive: one byte more was refused just above, and exactly this size is read.
  // The file consists of NUL bytes, which are valid UTF-8, so the text check does not reject it.
  sparse("data/config.yaml", static_cast<off_t>(kMaxConfigBytes));
  auto largest = read_admitted_file(path("data/config.yaml"));
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(largest->size(), kMaxConfigBytes);

  write("work/ASN.mmdb", "an older copy");
  ASSERT_EQ(::chmod(path("work/ASN.mmdb").c_str(), 0644), 0);
  write("data/ASN.mmdb", "asn");
  // 1 TiB, far above what may be copied. GeoIP.dat is handled before ASN.mmdb and the first
  // failure ends the call, so the older ASN.mmdb stays untouched and no GeoIP.dat appears in the
  // target.
  sparse("data/GeoIP.dat", off_t{1} << 40);
  Status copied = prepare_core_work_dir(path("data"), path("work"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "复制 GeoIP.dat 失败: " + os_error_text(EFBIG));
  EXPECT_FALSE(fs::exists(path("work/GeoIP.dat")));
  EXPECT_EQ(slurp(path("work/ASN.mmdb")), "an older copy") << "GeoIP.dat comes first";

  fs::remove(path("data/GeoIP.dat"));
  // With the oversized file gone, the same call succeeds in the directory left by the failed one
  // and replaces the old copy, including its 0644 mode.
  ASSERT_TRUE(prepare_core_work_dir(path("data"), path("work")));
  EXPECT_EQ(slurp(path("work/ASN.mmdb")), "asn");
  EXPECT_EQ(mode_of(path("work/ASN.mmdb")), 0600u);
}

TEST_F(TempTree, ACopyThatFailsHalfWayIsRemoved) {
  // 200000 bytes exceed the 65536 allowed below, so the copy starts normally and fails on the way.
  write("data/GeoSite.dat", std::string(200000, 's'));
  // The size limit and the ignored signal apply to a whole process, and an unprivileged process
  // cannot raise a lowered hard limit again. In a child they end with it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes beyond 64 KiB fail (EFBIG instead of the signal).
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {65536, 65536};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Status copied = prepare_core_work_dir(path("data"), path("work"));
    // Besides the error, the target must be gone: a partial file left under the real name could be
    // taken for a complete one.
    bool ok = !copied && copied.error() == "复制 GeoSite.dat 失败: " + os_error_text(EFBIG) &&
              !fs::exists(path("work/GeoSite.dat"));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace brox
