/*
 * Checks how the helper's directory is derived from the path of its executable, and its name from
 * the last component of that directory. The result of the first function is passed to the second,
 * so a fallback directory is also tested for the name it leads to.
 */
#include <gtest/gtest.h>

#include "paths/identity.hpp"

namespace brox {
namespace {

// A directory with no normal last component, such as "/", "" or "/x/..", gives the default name.
// Invalid UTF-8 stays as raw bytes in the directory but becomes U+FFFD in the name.
TEST(HelperDir, ParentOfTheExecutableWithFallbacks) {
  struct Case {
    std::optional<std::string> exe;
    std::string dir;
    std::string name;
  } cases[] = {
      {"/Library/PrivilegedHelperTools/dev.brox.client/brox-helper",
       "/Library/PrivilegedHelperTools/dev.brox.client", "dev.brox.client"},
      {"/opt/other.name/brox-helper", "/opt/other.name", "other.name"},
      {"/brox-helper", "/", "dev.brox.client"},            // root has no normal name
      {"/", kDefaultHelperDir, "dev.brox.client"},          // root alone has no parent
      {"brox-helper", "", "dev.brox.client"},               // bare name: empty parent
      {std::nullopt, kDefaultHelperDir, "dev.brox.client"}, // query failed
      {"", kDefaultHelperDir, "dev.brox.client"},
      {"/a//b//brox-helper", "/a//b", "b"},
      {"/x/../brox-helper", "/x/..", "dev.brox.client"},
      {"/srv/caf\xC3\xA9/brox-helper", "/srv/caf\xC3\xA9", "caf\xC3\xA9"},
      {"/srv/bad\xFF/brox-helper", "/srv/bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string dir = helper_dir_from(c.exe);
    EXPECT_EQ(dir, c.dir) << c.exe.value_or("<none>");
    EXPECT_EQ(helper_name_from(dir), c.name) << c.exe.value_or("<none>");
  }
}

}  // namespace
}  // namespace brox
