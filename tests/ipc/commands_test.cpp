// The protocol's command rows: the usage each row shows agrees with the
// fields it reads and needs, and keep_fields drops exactly the fields a row
// does not read.
#include "ipc/commands.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brox {
namespace {

// How `f` appears in a usage text: "--opt VALUE", or the bare word list.
std::string shown(const FieldSpelling& f) {
  return f.option.empty() ? std::string(f.value) : std::string(f.option) + " " + std::string(f.value);
}

TEST(CommandRows, UsageShowsEveryFieldReadAndBracketsExactlyTheOptionalOnes) {
  for (const CommandInfo& c : kCommands) {
    SCOPED_TRACE(std::string(c.name));
    const std::string usage(c.usage);
    std::size_t accounted = 0;
    for (const FieldSpelling& f : kFieldSpellings) {
      const std::string plain = shown(f);
      const std::string optional = "[" + plain + "]";
      const bool has_optional = usage.find(optional) != std::string::npos;
      const bool has_plain = usage.find(plain) != std::string::npos;
      if (!(c.reads & f.field)) {
        EXPECT_FALSE(has_plain) << plain << " shown but not read";
      } else if (c.needs & f.field) {
        EXPECT_TRUE(has_plain && !has_optional) << plain << " is needed";
      } else {
        EXPECT_TRUE(has_optional) << plain << " is optional";
      }
      if (c.reads & f.field) accounted += (c.needs & f.field ? plain : optional).size() + 1;
    }
    // Nothing else: the shown fields and the spaces between them.
    EXPECT_EQ(usage.empty() ? 0 : usage.size() + 1, accounted) << usage;
  }
}

TEST(CommandRows, KeepFieldsKeepsTheCommandAndOnlyTheFieldsListed) {
  Request full{"front_start", "c.yaml", "d", "l", 812u, "s-1", true, 7890};
  struct Case {
    unsigned fields;
    Request kept;
  } cases[] = {
      {kFieldNone, {"front_start", {}, {}, {}, {}, {}, {}, {}}},
      {kFieldConfig | kFieldLog, {"front_start", "c.yaml", {}, "l", {}, {}, {}, {}}},
      {kFieldData | kFieldAppPid, {"front_start", {}, "d", {}, 812u, {}, {}, {}}},
      {kFieldSession | kFieldEnabled | kFieldPort, {"front_start", {}, {}, {}, {}, "s-1", true, 7890}},
      {~0u, full},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_fields(full, c.fields), c.kept) << c.fields;
    EXPECT_EQ(keep_fields(Request(full), c.fields), c.kept) << c.fields;
  }
}

TEST(CommandRows, NamesAreFoundByExactBytesOnly) {
  EXPECT_EQ(find_command("front_status"), 10u);
  for (const char* other : {"front-status", "Front_status", "front_status ", "", "front"}) {
    EXPECT_FALSE(find_command(other)) << other;
  }
}

}  // namespace
}  // namespace brox
