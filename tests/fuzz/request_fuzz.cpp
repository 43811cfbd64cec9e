// Fuzzes the JSON reader on raw bytes, the request decoder on the texts the
// listener would hand it (its bare-command reading against the JSON
// reader's), and the reply writer on what the decoder yields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "ipc/protocol.hpp"
#include "sys/text.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Every error ends in " at line {l} column {c}" with a position inside
// the text.
void check_position(const std::string& error, std::string_view text) {
  const std::size_t at = error.rfind(" at line ");
  const std::size_t column = error.rfind(" column ");
  if (at == std::string::npos || column == std::string::npos || column < at) fault("no position", error);
  const unsigned long line_number = std::strtoul(error.c_str() + at + 9, nullptr, 10);
  const unsigned long column_number = std::strtoul(error.c_str() + column + 8, nullptr, 10);
  if (line_number < 1) fault("line below 1", error);
  if (column_number > text.size()) fault("column beyond the text", error);
}

// The reply line is one line of JSON that reads back to the same record.
void check_reply(const brox::Reply& reply) {
  const std::string line = brox::reply_line(reply);
  if (line.empty() || line.back() != '\n') fault("reply without newline", line);
  const std::string_view body(line.data(), line.size() - 1);
  if (body.find('\n') != std::string_view::npos) fault("reply spans lines", line);

  brox::json::Reader reader(body);
  brox::Reply back;
  std::string name;
  brox::json::MemberNames seen;
  auto check = [&](auto&& result) {
    if (!result) fault("reply does not read back", result.error());
    return *result;
  };
  if (auto st = reader.begin_object("a reply"); !st) fault("reply does not read back", st.error());
  while (check(reader.next_member(name, &seen))) {
    if (name == "ok") {
      back.ok = check(reader.read_bool());
    } else if (name == "error") {
      back.error = check(reader.read_string());
    } else if (name == "pid") {
      back.pid = static_cast<std::uint32_t>(check(reader.read_unsigned("u32", 0xFFFF'FFFFu)));
    } else if (name == "state") {
      back.state = check(reader.read_string());
    } else {
      fault("unknown reply key", name);
    }
  }
  if (auto st = reader.finish(); !st) fault("reply does not read back", st.error());
  if (back.ok != reply.ok || back.error != reply.error || back.pid != reply.pid || back.state != reply.state) {
    fault("reply changed on the way", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto valid = brox::json::validate(bytes);
  if (!valid) check_position(valid.error(), bytes);

  if (!brox::valid_utf8(bytes)) return 0;
  const std::string_view text = brox::trim(bytes);
  auto request = brox::parse_request(text);
  // A leading space keeps the text from the bare-command reading and makes
  // the JSON reader read it: both must give the same record, or both fail.
  const auto read = brox::parse_request(" " + std::string(text));
  if (request.has_value() != read.has_value() || (request && !(*request == *read))) {
    fault("bare command read otherwise than by the reader", text);
  }
  if (request) {
    if (!brox::json::validate(text)) fault("decoded request is not valid JSON", text);
    check_reply(brox::Reply{true, request->config, request->app_pid, request->cmd});
    check_reply(brox::Reply::with_state(request->session.value_or(""), request->port));
  } else {
    check_position(request.error(), text);
    check_reply(brox::Reply::failure("请求格式错误: " + request.error()));
  }
  return 0;
}
