#include "ipc/protocol.hpp"

#include <array>
#include <optional>

#include "json/json.hpp"

namespace brox {
namespace {

// Request fields in their declared order, which is also the order of the
// array form.
constexpr std::array<std::string_view, 8> FIELDS = {
    "cmd", "config", "data", "log", "app_pid", "session", "enabled", "port"};

int field_index(std::string_view name) {
  for (std::size_t i = 0; i < FIELDS.size(); ++i) {
    if (FIELDS[i] == name) return static_cast<int>(i);
  }
  return -1;
}

Status read_optional_string(json::Reader& reader, std::optional<std::string>& field) {
  auto text = reader.read_string();
  if (!text) return fail(text.error());
  field = std::move(*text);
  return {};
}

// Reads the value of field `index` into `request`. Every field but cmd
// takes null as absent.
Status read_field(json::Reader& reader, int index, Request& request) {
  if (index == 0) {
    auto cmd = reader.read_string();
    if (!cmd) return fail(cmd.error());
    request.cmd = std::move(*cmd);
    return {};
  }
  auto null = reader.skip_null();
  if (!null) return fail(null.error());
  if (*null) return {};
  switch (index) {
    case 1: return read_optional_string(reader, request.config);
    case 2: return read_optional_string(reader, request.data);
    case 3: return read_optional_string(reader, request.log);
    case 4: {
      auto pid = reader.read_unsigned("u32", 0xFFFF'FFFFu);
      if (!pid) return fail(pid.error());
      request.app_pid = static_cast<std::uint32_t>(*pid);
      return {};
    }
    case 5: return read_optional_string(reader, request.session);
    case 6: {
      auto enabled = reader.read_bool();
      if (!enabled) return fail(enabled.error());
      request.enabled = *enabled;
      return {};
    }
    default: {
      auto port = reader.read_unsigned("u16", 0xFFFFu);
      if (!port) return fail(port.error());
      request.port = static_cast<std::uint16_t>(*port);
      return {};
    }
  }
}

Result<Request> decode_object(json::Reader& reader) {
  if (auto st = reader.begin_object("struct Request"); !st) return fail(st.error());
  Request request;
  bool have_cmd = false;
  json::MemberNames seen;
  std::string name;
  for (;;) {
    auto more = reader.next_member(name, &seen);
    if (!more) return fail(more.error());
    if (!*more) break;
    const int index = field_index(name);
    if (index < 0) {
      if (auto st = reader.skip_value(); !st) return fail(st.error());
      continue;
    }
    if (auto st = read_field(reader, index, request); !st) return fail(st.error());
    if (index == 0) have_cmd = true;
  }
  if (!have_cmd) return fail(reader.error_here("missing field `cmd`"));
  return request;
}

Result<Request> decode_array(json::Reader& reader) {
  if (auto st = reader.begin_array("struct Request"); !st) return fail(st.error());
  Request request;
  for (int index = 0; index < static_cast<int>(FIELDS.size()); ++index) {
    auto more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) {
      if (index == 0) {
        return fail(reader.error_here("invalid length 0, expected struct Request with 8 elements"));
      }
      return request;
    }
    if (auto st = read_field(reader, index, request); !st) return fail(st.error());
  }
  if (auto st = reader.end_array(); !st) return fail(st.error());
  return request;
}

// The shape of nearly every request the app sends: {"cmd":"name"} with a
// name of lower-case letters and underscores, and nothing else, not even
// white space. Such a text holds no escape, no other member and nothing
// the full reader could refuse, and it reads to the same record there.
std::optional<Request> read_bare_command(std::string_view text) {
  constexpr std::string_view head = "{\"cmd\":\"";
  constexpr std::string_view tail = "\"}";
  if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view name = text.substr(head.size(), text.size() - head.size() - tail.size());
  for (const char c : name) {
    if ((c < 'a' || c > 'z') && c != '_') return std::nullopt;
  }
  Request request;
  request.cmd.assign(name);
  return request;
}

}  // namespace

Result<Request> parse_request(std::string_view text) {
  if (std::optional<Request> bare = read_bare_command(text)) return std::move(*bare);
  json::Reader reader(text);
  auto kind = reader.peek_value();
  if (!kind) return fail(kind.error());
  Result<Request> request;
  if (*kind == json::ValueKind::object) {
    request = decode_object(reader);
  } else if (*kind == json::ValueKind::array) {
    request = decode_array(reader);
  } else {
    return fail(reader.type_error("struct Request"));
  }
  if (!request) return request;
  if (auto st = reader.finish(); !st) return fail(st.error());
  return request;
}

std::string reply_line(const Reply& reply) {
  // Room for the fixed parts and the texts as they are; escapes may add more.
  json::Writer writer(48 + (reply.error ? reply.error->size() : 0) + (reply.state ? reply.state->size() : 0));
  writer.begin_object().key("ok").boolean(reply.ok);
  if (reply.error) writer.key("error").string(*reply.error);
  if (reply.pid) writer.key("pid").unsigned_number(*reply.pid);
  if (reply.state) writer.key("state").string(*reply.state);
  writer.end_object();
  std::string line = writer.take();
  line.push_back('\n');
  return line;
}

}  // namespace brox
