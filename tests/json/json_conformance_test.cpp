// The JSON reader over the public parsing test suite: every y_ file is
// accepted, every n_ file refused, and each i_ file gets the result
// recorded below, so that a change of behaviour shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace brox::json {
namespace {

// Only builds a path and does not touch the disk, so it can run at start-up on a machine that
// lacks the suite. Whether the tests run at all is decided in SetUp.
const std::filesystem::path SUITE = std::filesystem::path(BROX_CONFORMANCE_DIR) / "json";

// Files where either answer is allowed: "ok" or the exact error text.
const std::map<std::string, std::string> IMPLEMENTATION_DEFINED = {
    {"i_number_double_huge_neg_exp.json", "ok"},
    {"i_number_huge_exp.json", "ok"},
    {"i_number_neg_int_huge_exp.json", "ok"},
    {"i_number_pos_double_huge_exp.json", "ok"},
    {"i_number_real_neg_overflow.json", "ok"},
    {"i_number_real_pos_overflow.json", "ok"},
    {"i_number_real_underflow.json", "ok"},
    {"i_number_too_big_neg_int.json", "ok"},
    {"i_number_too_big_pos_int.json", "ok"},
    {"i_number_very_big_negative_int.json", "ok"},
    {"i_object_key_lone_2nd_surrogate.json", "lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_1st_surrogate_but_2nd_missing.json", "unexpected end of hex escape at line 1 column 9"},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", "lone leading surrogate in hex escape at line 1 column 14"},
    {"i_string_UTF-16LE_with_BOM.json", "expected value at line 1 column 1"},
    {"i_string_UTF-8_invalid_sequence.json", "invalid unicode code point at line 1 column 8"},
    {"i_string_UTF8_surrogate_U+D800.json", "invalid unicode code point at line 1 column 4"},
    {"i_string_incomplete_surrogate_and_escape_valid.json", "unexpected end of hex escape at line 1 column 10"},
    {"i_string_incomplete_surrogate_pair.json", "lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_incomplete_surrogates_escape_valid.json", "lone leading surrogate in hex escape at line 1 column 14"},
    {"i_string_invalid_lonely_surrogate.json", "unexpected end of hex escape at line 1 column 9"},
    {"i_string_invalid_surrogate.json", "unexpected end of hex escape at line 1 column 9"},
    {"i_string_invalid_utf-8.json", "invalid unicode code point at line 1 column 3"},
    {"i_string_inverted_surrogates_U+1D11E.json", "lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_iso_latin_1.json", "invalid unicode code point at line 1 column 4"},
    {"i_string_lone_second_surrogate.json", "lone leading surrogate in hex escape at line 1 column 8"},
    {"i_string_lone_utf8_continuation_byte.json", "invalid unicode code point at line 1 column 3"},
    {"i_string_not_in_unicode_range.json", "invalid unicode code point at line 1 column 4"},
    {"i_string_overlong_sequence_2_bytes.json", "invalid unicode code point at line 1 column 3"},
    {"i_string_overlong_sequence_6_bytes.json", "invalid unicode code point at line 1 column 3"},
    {"i_string_overlong_sequence_6_bytes_null.json", "invalid unicode code point at line 1 column 3"},
    {"i_string_truncated-utf-8.json", "invalid unicode code point at line 1 column 4"},
    {"i_string_utf16BE_no_BOM.json", "expected value at line 1 column 1"},
    {"i_string_utf16LE_no_BOM.json", "expected value at line 1 column 2"},
    {"i_structure_500_nested_arrays.json", "recursion limit exceeded at line 1 column 128"},
    {"i_structure_UTF-8_BOM_empty_object.json", "expected value at line 1 column 1"},
};

// Binary mode matters: the recorded errors hold byte columns, and some suite files are not valid
// UTF-8, so the bytes must reach the reader without any line-ending translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Picks files by the suite's naming scheme: the prefix letter, an underscore, then at least one
// more character. The length is tested first, so the two index reads stay within the name.
std::vector<std::filesystem::path> suite_files(char prefix) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(SUITE)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') files.push_back(entry.path());
  }
  // A directory is listed in no particular order; sorting makes failures appear in the same order
  // on each run.
  std::sort(files.begin(), files.end());
  return files;
}

// The suites live outside the repository; without them there is nothing to
// compare against.
class JsonConformance : public testing::Test {
 protected:
  // Runs before the body of each test in the fixture. A skip here keeps the body from running, so
  // suite_files() is not called on a directory that does not exist, where the iterator would
  // throw.
  void SetUp() override {
    if (std::string_view(BROX_CONFORMANCE_DIR).empty()) GTEST_SKIP() << "conformance suites not found";
  }
};

TEST_F(JsonConformance, AcceptsEveryYesFile) {
  const auto files = suite_files('y');
  // A directory with no matching files would otherwise let the loop run zero times and the test
  // pass without checking anything.
  ASSERT_FALSE(files.empty()) << SUITE;
  for (const auto& path : files) {
    auto status = validate(read_file(path));
    // The streamed message is evaluated only when the check fails, so error() is asked only of a
    // status that holds one.
    EXPECT_TRUE(status) << path.filename() << ": " << status.error();
  }
}

TEST_F(JsonConformance, RefusesEveryNoFile) {
  const auto files = suite_files('n');
  ASSERT_FALSE(files.empty()) << SUITE;
  // Any error will do here. The wording and position of errors are covered by the tables in the
  // other tests, not by this one.
  for (const auto& path : files) EXPECT_FALSE(validate(read_file(path))) << path.filename();
}

// The table and the directory are checked against each other both ways: a file without a record
// fails inside the loop, and a record without a file fails at the count after it.
TEST_F(JsonConformance, ImplementationDefinedFilesKeepTheirRecordedResult) {
  const auto files = suite_files('i');
  ASSERT_FALSE(files.empty()) << SUITE;
  std::size_t seen = 0;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    auto status = validate(read_file(path));
    auto recorded = IMPLEMENTATION_DEFINED.find(name);
    // The failure message carries the result the file gave, which is what a new table entry needs.
    // The test goes on with the next file, and the continue is required because there is no entry
    // to dereference below.
    if (recorded == IMPLEMENTATION_DEFINED.end()) {
      ADD_FAILURE() << name << " has no recorded result; it gave: " << (status ? "ok" : status.error());
      continue;
    }
    // Counts matched files only, whether or not their result agrees. Names are unique both in a
    // directory and in the map, so a count equal to the map's size means that each recorded name
    // was found.
    ++seen;
    EXPECT_EQ(status ? "ok" : status.error(), recorded->second) << name;
  }
  EXPECT_EQ(seen, IMPLEMENTATION_DEFINED.size()) << "a recorded file is missing from the suite";
}

}  // namespace
}  // namespace brox::json
