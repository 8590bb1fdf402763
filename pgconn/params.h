// Where a PostgreSQL server is and how we log in, as typed settings, and the
// keyword/value arrays libpq takes for them. Every program of the suite
// connects through these, so the TCP keep-alive and the user time-out are
// set here once for all of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pgconn {

// A server that vanished from the network without a word (a pulled cable, a
// crashed host) is noticed by TCP keep-alive within about a minute of
// silence instead of the two hours the system default waits.
inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveCount = 3;
// Data sent that the server has not acknowledged after this long fails the
// connection, instead of the many minutes TCP would otherwise retry.
inline constexpr int kTcpUserTimeoutMs = 15000;
// How long one server may take to take us in.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// One server's connection settings. An empty text is left to libpq's
// defaults (its environment variables PGHOST, PGPORT, ..., then built-in).
struct Settings {
  // A host name, an address or a unix-socket folder; or several, separated by
  // commas ("db1.example,db2.example"), tried in that order.
  std::string host;
  // One port for every host, or one per host ("5432,5433").
  std::string port;
  std::string dbname;
  std::string user;
  std::string password;
  std::string options;           // libpq's "options": command-line options for the server
  std::string application_name;  // shown in pg_stat_activity
  // The wait for each host in turn; libpq itself does not time a connection
  // made in the background, so the layer keeps this deadline.
  int connect_timeout_seconds = kDefaultConnectTimeoutSeconds;
  // libpq's target_session_attrs ("read-write", "any", ...); empty: libpq's
  // default.
  std::string target_session_attrs;

  // Where it connects, for a console line: "host=... port=... dbname=...
  // user=..." with the parts that are set; never the password.
  std::string target() const;
};

// One server of a host list: its host and port.
struct Server {
  std::string host;
  std::string port;
};

// The servers the settings name, in order: the host list paired with the
// port list (one port for all, or one per host). An empty host stands for
// libpq's default. False, with the reason, when the lists do not pair.
bool servers_of(const Settings &settings, std::vector<Server> &out, std::string &why);

// libpq's keyword and value arrays for settings, null-terminated, as
// PQconnectdbParams and PQconnectStartParams take them (expand_dbname 0: a
// database name is never read as a connection string). Only the parameters
// that are set take part.
class Params {
 public:
  explicit Params(const Settings &settings);
  // The same for one server of the settings' list.
  Params(const Settings &settings, const Server &server);
  Params(const Params &) = delete;
  Params &operator=(const Params &) = delete;

  const char *const *keywords() const { return keywords_.data(); }
  const char *const *values() const { return values_.data(); }
  // A parameter's value as it will be passed; "" when it is not set.
  std::string value(const std::string &keyword) const;

 private:
  void add(const char *keyword, const std::string &value);

  std::vector<std::pair<std::string, std::string>> items_;
  std::vector<const char *> keywords_, values_;
};

}  // namespace pgconn
