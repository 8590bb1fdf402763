/*
 * Turns typed Settings into the null-terminated keyword and value arrays libpq takes, and splits a
 * host list and a port list into single servers. servers_of reads each list, or PGHOST and PGPORT
 * when the setting is empty, and pairs them into Server entries, so a Params can be built for one
 * host at a time. A Params owns its strings in items_, and its arrays point into them. target()
 * gives a console description that leaves out the password, and target_session_attrs_problem
 * checks a value against the words it knows.
 */
#include "pgconn/params.h"

#include <cstdlib>
#include <string_view>

namespace pgconn {

namespace {

// Only spaces and tabs are stripped, from both ends: "  a\t" gives "a".
std::string trimmed(std::string_view s)
{
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

// A comma-separated list as libpq splits it, each entry trimmed: "a, b"
// names a and b. An empty text is one empty entry (the default).
std::vector<std::string> split_list(const std::string &text)
{
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    // With no comma left, substr gets npos and takes the rest of the text. For "a, b" this gives
    // "a", then " b", which is trimmed to "b". A trailing comma in "a," gives a second, empty
    // entry.
    const std::size_t comma = text.find(',', at);
    out.push_back(
        trimmed(std::string_view(text).substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    if (comma == std::string::npos)
      return out;
    at = comma + 1;
  }
}

}  // namespace

std::string Settings::target() const
{
  std::string out;
  // The password is not in this list, so it never reaches a console line.
  for (const auto &[keyword, value] : {std::pair<const char *, const std::string &>{"host", host},
                                       {"port", port},
                                       {"dbname", dbname},
                                       {"user", user}}) {
    // Unset parts are skipped without a separator, so settings with nothing set give "".
    if (value.empty())
      continue;
    if (!out.empty())
      out += ' ';
    out += keyword;
    out += '=';
    out += value;
  }
  return out;
}

std::string target_session_attrs_problem(const std::string &value)
{
  static const char *const known[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
  // An empty value is accepted, because it leaves the choice to libpq's default.
  if (value.empty())
    return "";
  std::string list;
  for (const char *k : known) {
    if (value == k)
      return "";
    // The list of known words is built during the same scan. It is complete, and used, only when
    // nothing matched.
    list += list.empty() ? "" : ", ";
    list += k;
  }
  // A value from a settings file goes into a console line: a long one is cut.
  const std::string shown = value.size() > 64 ? value.substr(0, 64) + "..." : value;
  return "\"" + shown + "\" is not one of " + list;
}

bool servers_of(const Settings &settings, std::vector<Server> &out, std::string &why)
{
  out.clear();
  // What the settings leave out libpq takes from PGHOST and PGPORT; those may
  // be lists too, and each server is given to libpq alone, so they are split
  // here with the settings' own.
  const auto or_environment = [](const std::string &value, const char *variable) {
    // The environment is consulted only when the setting is empty. An unset variable leaves "",
    // which split_list turns into one empty entry.
    const char *from_env = value.empty() ? std::getenv(variable) : nullptr;
    return from_env != nullptr ? std::string(from_env) : value;
  };
  const std::vector<std::string> hosts = split_list(or_environment(settings.host, "PGHOST"));
  const std::vector<std::string> ports = split_list(or_environment(settings.port, "PGPORT"));
  // One port pairs with every host. Otherwise the counts must be equal: hosts "a,b,c" with ports
  // "1,2" fails with "could not match 2 port numbers to 3 hosts".
  if (ports.size() != 1 && ports.size() != hosts.size()) {
    why = "could not match " + std::to_string(ports.size()) + " port numbers to " + std::to_string(hosts.size()) +
          " hosts";
    return false;
  }
  for (std::size_t i = 0; i < hosts.size(); ++i)
    out.push_back({hosts[i], ports.size() == 1 ? ports[0] : ports[i]});
  return true;
}

// The whole host and port texts go in unsplit, so libpq sees the lists itself.
Params::Params(const Settings &settings) : Params(settings, Server{settings.host, settings.port}) {}

Params::Params(const Settings &settings, const Server &server)
{
  add("host", server.host);
  add("port", server.port);
  add("dbname", settings.dbname);
  add("user", settings.user);
  add("password", settings.password);
  add("options", settings.options);
  add("application_name", settings.application_name);
  add("target_session_attrs", settings.target_session_attrs);
  // A timeout of zero or less leaves connect_timeout out, so libpq's own default applies.
  if (settings.connect_timeout_seconds > 0)
    add("connect_timeout", std::to_string(settings.connect_timeout_seconds));
  add("keepalives", "1");
  add("keepalives_idle", std::to_string(kKeepaliveIdleSeconds));
  add("keepalives_interval", std::to_string(kKeepaliveIntervalSeconds));
  add("keepalives_count", std::to_string(kKeepaliveCount));
  add("tcp_user_timeout", std::to_string(kTcpUserTimeoutMs));
  // The pointers are taken only after the last add. A later emplace_back could reallocate items_
  // and move the strings, which would leave the pointers dangling. For the same reason, copying a
  // Params is deleted.
  for (const auto &[keyword, value] : items_) {
    keywords_.push_back(keyword.c_str());
    values_.push_back(value.c_str());
  }
  // libpq reads both arrays up to these null entries.
  keywords_.push_back(nullptr);
  values_.push_back(nullptr);
}

void Params::add(const char *keyword, const std::string &value)
{
  // An empty value is never passed, so libpq falls back to its environment variables and defaults.
  if (!value.empty())
    items_.emplace_back(keyword, value);
}

std::string Params::value(const std::string &keyword) const
{
  // A linear search that returns the first match. An unset keyword gives "".
  for (const auto &[k, v] : items_)
    if (k == keyword)
      return v;
  return "";
}

}  // namespace pgconn
