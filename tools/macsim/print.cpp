// Printing the network state's records in test failure messages.
#include <ostream>

#include "netstate.hpp"
#include "record.hpp"

namespace macsim {

namespace {
// The quotes make an empty string visible in a message.
std::string quoted(const std::string& s) { return "\"" + encode_record({s}) + "\""; }
}  // namespace

std::ostream& operator<<(std::ostream& os, const ProxySetting& p) {
  return os << "{enabled=" << p.enabled << " server=" << quoted(p.server) << " port=" << p.port
            << " authenticated=" << p.authenticated << "}";
}

// Wrapping the service in an otherwise empty state reuses format_state(), so the message shows the
// state file's own lines, without proxies that equal the default. The leading newline starts this
// multi-line text on a fresh line.
std::ostream& operator<<(std::ostream& os, const Service& s) {
  NetState one;
  one.services.push_back(s);
  return os << "\n" << format_state(one);
}

std::ostream& operator<<(std::ostream& os, const Interface& i) {
  NetState one;
  one.interfaces.push_back(i);
  return os << format_state(one);
}

std::ostream& operator<<(std::ostream& os, const Route& r) {
  return os << "{device=" << quoted(r.device) << " gateway=" << quoted(r.gateway) << " expire=" << quoted(r.expire)
            << "}";
}

// Going through format_state() keeps an unset output ("-") apart from an empty one ("="), which
// matters when two faults compare unequal.
std::ostream& operator<<(std::ostream& os, const Fault& f) {
  NetState one;
  one.faults.push_back(f);
  return os << format_state(one);
}

std::ostream& operator<<(std::ostream& os, const NetState& s) { return os << "\n" << format_state(s); }

}  // namespace macsim
