/*
 * Converts the recorded proxy settings to JSON and back, and keeps that text in one file that
 * outlives the process. The write helpers nest from snapshot to service to entry, and the read
 * helpers follow the same shape, with read_object doing the member checks for all three object
 * types. Saving makes the directory private before it writes the file durably; loading reads the
 * text and then decodes it. Errors travel up as values, and a failed decode yields no partial
 * snapshot. The member names in both halves must stay equal, since the decoder requires every one
 * the encoder writes.
 */
#include "settings/proxy_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "json/json.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"

namespace brox {
namespace {

constexpr std::string_view kPortType = "u16";
constexpr std::string_view kListType = "a sequence";

void write_entry(json::Writer& w, const ProxyEntry& entry) {
  w.begin_object();
  w.key("enabled").boolean(entry.enabled);
  w.key("server").string(entry.server);
  w.key("port").unsigned_number(entry.port);
  w.end_object();
}

// An empty bypass list is still written, as "bypass":[], because read_service refuses a service
// without that member.
void write_service(json::Writer& w, const ServiceProxy& service) {
  w.begin_object();
  w.key("name").string(service.name);
  w.key("web");
  write_entry(w, service.web);
  w.key("secure");
  write_entry(w, service.secure);
  w.key("socks");
  write_entry(w, service.socks);
  w.key("bypass").begin_array();
  for (const std::string& domain : service.bypass) w.string(domain);
  w.end_array();
  w.end_object();
}

// Walks the members of one object: `read` is called with each member's
// name and returns whether it knew (and read) it; unknown members are
// skipped, a repeated name is refused. `required` names are checked once
// the object is closed, in the order given.
template <class ReadMember>
Status read_object(json::Reader& reader, std::string_view type,
                   std::initializer_list<std::string_view> required, ReadMember read) {
  if (Status st = reader.begin_object(type); !st) return st;
  // `seen` serves the reader's refusal of repeated names, while `found` collects only the required
  // names whose values were read.
  json::MemberNames seen;
  std::vector<std::string_view> found;
  std::string name;
  for (;;) {
    Result<bool> more = reader.next_member(name, &seen);
    if (!more) return fail(more.error());
    if (!*more) break;
    // The callback must consume the value when it returns true and leave it untouched when it
    // returns false, because skip_value then reads that same value.
    Result<bool> known = read(name);
    if (!known) return fail(known.error());
    if (*known) {
      for (std::string_view r : required) {
        // The view stored is `r`, not `name`: the next member overwrites `name`, which would leave
        // a view of it pointing at changed or freed text.
        if (r == name) found.push_back(r);
      }
    } else if (Status st = reader.skip_value(); !st) {
      return st;
    }
  }
  // The first absent name in the given order is the one reported: {} fails on `port`, and
  // {"port":1080} fails on `services`.
  for (std::string_view r : required) {
    bool present = false;
    for (std::string_view f : found) present = present || f == r;
    if (!present) return fail(reader.error_here("missing field `" + std::string(r) + "`"));
  }
  return {};
}

// The limit handed to the reader makes the narrowing lossless: 65535 fits and 65536 must not get
// as far as the cast. Zero is accepted here.
Result<std::uint16_t> read_port(json::Reader& reader) {
  Result<std::uint64_t> port = reader.read_unsigned(kPortType, 0xFFFF);
  if (!port) return fail(port.error());
  return static_cast<std::uint16_t>(*port);
}

// The callback fills `entry` by reference, and it is returned only after read_object has
// succeeded, so a caller never sees defaults standing in for absent members.
Result<ProxyEntry> read_entry(json::Reader& reader) {
  ProxyEntry entry;
  Status st = read_object(reader, "struct ProxyEntry", {"enabled", "server", "port"},
                          [&](const std::string& name) -> Result<bool> {
                            if (name == "enabled") {
                              Result<bool> b = reader.read_bool();
                              if (!b) return fail(b.error());
                              entry.enabled = *b;
                            } else if (name == "server") {
                              Result<std::string> s = reader.read_string();
                              if (!s) return fail(s.error());
                              entry.server = std::move(*s);
                            } else if (name == "port") {
                              Result<std::uint16_t> p = read_port(reader);
                              if (!p) return fail(p.error());
                              entry.port = *p;
                            } else {
                              return false;
                            }
                            return true;
                          });
  if (!st) return fail(st.error());
  return entry;
}

Result<std::vector<std::string>> read_domains(json::Reader& reader) {
  if (Status st = reader.begin_array(kListType); !st) return fail(st.error());
  std::vector<std::string> domains;
  for (;;) {
    Result<bool> more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) return domains;
    // One element that is not a string fails the whole list, and with it the snapshot; no
    // shortened list is returned.
    Result<std::string> domain = reader.read_string();
    if (!domain) return fail(domain.error());
    domains.push_back(std::move(*domain));
  }
}

Result<ServiceProxy> read_service(json::Reader& reader) {
  ServiceProxy service;
  Status st = read_object(
      reader, "struct ServiceProxy", {"name", "web", "secure", "socks", "bypass"},
      [&](const std::string& name) -> Result<bool> {
        if (name == "name") {
          Result<std::string> s = reader.read_string();
          if (!s) return fail(s.error());
          service.name = std::move(*s);
        } else if (name == "web" || name == "secure" || name == "socks") {
          // The three proxy kinds share one form, so a single branch reads the entry and the
          // member's name then picks the field that receives it.
          Result<ProxyEntry> entry = read_entry(reader);
          if (!entry) return fail(entry.error());
          (name == "web" ? service.web : name == "secure" ? service.secure : service.socks) =
              std::move(*entry);
        } else if (name == "bypass") {
          Result<std::vector<std::string>> domains = read_domains(reader);
          if (!domains) return fail(domains.error());
          service.bypass = std::move(*domains);
        } else {
          return false;
        }
        return true;
      });
  if (!st) return fail(st.error());
  return service;
}

Result<std::vector<ServiceProxy>> read_services(json::Reader& reader) {
  if (Status st = reader.begin_array(kListType); !st) return fail(st.error());
  std::vector<ServiceProxy> services;
  for (;;) {
    Result<bool> more = reader.next_element();
    if (!more) return fail(more.error());
    if (!*more) return services;
    Result<ServiceProxy> service = read_service(reader);
    if (!service) return fail(service.error());
    services.push_back(std::move(*service));
  }
}

}  // namespace

std::string encode_proxy_snapshot(const ProxySnapshot& snapshot) {
  json::Writer w;
  w.begin_object();
  w.key("port").unsigned_number(snapshot.port);
  w.key("services").begin_array();
  for (const ServiceProxy& service : snapshot.services) write_service(w, service);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<ProxySnapshot> decode_proxy_snapshot(std::string_view text) {
  json::Reader reader(text);
  ProxySnapshot snapshot;
  Status st = read_object(reader, "struct ProxySnapshot", {"port", "services"},
                          [&](const std::string& name) -> Result<bool> {
                            if (name == "port") {
                              Result<std::uint16_t> p = read_port(reader);
                              if (!p) return fail(p.error());
                              snapshot.port = *p;
                            } else if (name == "services") {
                              Result<std::vector<ServiceProxy>> s = read_services(reader);
                              if (!s) return fail(s.error());
                              snapshot.services = std::move(*s);
                            } else {
                              return false;
                            }
                            return true;
                          });
  if (!st) return fail(st.error());
  // The closing check runs on the whole text after the object has ended, and its failure discards
  // a snapshot that was otherwise complete.
  if (Status end = reader.finish(); !end) return fail(end.error());
  return snapshot;
}

// A dangling link counts as absent because stat follows it, and so does any other path that stat
// fails on.
bool proxy_snapshot_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status save_proxy_snapshot(const ProxySnapshot& snapshot, const std::string& path) {
  const std::string dir = parent_directory(path);
  if (Status made = make_private_dir(dir); !made) {
    // A directory that cannot be created (nothing there, or something
    // that is not a directory, a dangling link included) fails with the
    // system's text alone; one that is there but cannot be made private,
    // like a file that cannot be written.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return made;
    return fail("保存代理快照失败: " + made.error());
  }
  // The record must be whole and on disk before any setting it records is
  // changed: a torn or lost record would block every later takeover and
  // lose the user's own settings.
  if (Status written = write_file_durably(path, encode_proxy_snapshot(snapshot), 0600); !written) {
    // The prefix tells this failure from that of a directory that could not be created, which is
    // returned above without one.
    return fail("保存代理快照失败: " + written.error());
  }
  return {};
}

Result<ProxySnapshot> load_proxy_snapshot(const std::string& path) {
  std::optional<std::string> text = read_utf8_file(path);
  if (!text) return fail("没有系统代理快照");
  // Only text that was read but does not decode is called damaged, so the caller can tell it from
  // a file that could not be read.
  Result<ProxySnapshot> snapshot = decode_proxy_snapshot(*text);
  if (!snapshot) return fail("代理快照损坏: " + snapshot.error());
  return snapshot;
}

// An error does not prove that the file is still there: remove_durably also fails when the
// deletion worked but flushing the directory did not.
Status remove_proxy_snapshot(const std::string& path) {
  if (Status removed = remove_durably(path); !removed) {
    return fail("删除代理快照失败: " + removed.error());
  }
  return {};
}

}  // namespace brox
