// Reading an app's command line with ps: what finish_command_line_read
// gives for a run that ended and for one killed at its deadline.
#include "macos/processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace brox {
namespace {

using namespace std::chrono_literals;

TEST(CommandLineRead, ARunKilledAtItsDeadlineIsNoReading) {
  struct Case {
    const char* what;
    const char* script;  // stands in for ps
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // The exit status is not looked at.
      {"ended", "printf '/Applications/B.app/Contents/MacOS/B\\n'; exit 1",
       "/Applications/B.app/Contents/MacOS/B\n"},
      // What came before the kill may be cut anywhere: it is not the line.
      {"killed at its deadline", "printf '/Applications/B.app/Contents/MacOS/B'; exec sleep 30", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<StartedTool> ps = start_tool("/bin/sh", {"-c", c.script}, ToolOutput::Capture, 300ms);
    ASSERT_TRUE(ps.has_value()) << ps.error();
    EXPECT_EQ(finish_command_line_read(std::move(*ps)), c.expected);
  }
}

}  // namespace
}  // namespace brox
