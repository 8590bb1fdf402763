// The connection parameters built from settings, the host lists, and the
// failures read from libpq's messages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pgconn/params.h"
#include "pgconn/result.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Copies each keyword until the terminating null pointer, so a test can compare both which
// keywords take part and their order as a plain vector.
std::vector<std::string> keywords_of(const pgconn::Params &p)
{
  std::vector<std::string> out;
  for (const char *const *k = p.keywords(); *k; ++k)
    out.emplace_back(*k);
  return out;
}

TEST(Params, OnlyWhatIsSetTakesPartAndTheKeepAliveAlways)
{
  pgconn::Settings s;
  s.dbname = "velmora";
  s.user = "door1";
  pgconn::Params p(s);
  // With only dbname and user set, those two come first, in that order, and then the entries that
  // are present whatever is set; host, port, password, options and application_name are left out.
  EXPECT_EQ(keywords_of(p), (std::vector<std::string>{"dbname", "user", "target_session_attrs", "connect_timeout",
                                                      "keepalives", "keepalives_idle", "keepalives_interval",
                                                      "keepalives_count", "tcp_user_timeout"}));
  EXPECT_EQ(p.value("target_session_attrs"), "read-write");  // only a server that takes writes
  EXPECT_EQ(p.value("connect_timeout"), "10");
  EXPECT_EQ(p.value("keepalives"), "1");
  EXPECT_EQ(p.value("tcp_user_timeout"), std::to_string(pgconn::kTcpUserTimeoutMs));
  // The test expects value() of a keyword that is not in the list to be empty.
  EXPECT_EQ(p.value("host"), "");  // libpq's default

  s.host = "db.example";
  s.port = "5433";
  s.password = "secret";
  s.options = "-c statement_timeout=5000";
  s.application_name = "entravo";
  s.target_session_attrs = "any";
  s.connect_timeout_seconds = 3;
  // Every optional field is now set, so each appears with its value; connect_timeout_seconds 3
  // shows up as the string "3".
  pgconn::Params all(s);
  for (const auto &[k, v] : std::vector<std::pair<std::string, std::string>>{{"host", "db.example"},
                                                                             {"port", "5433"},
                                                                             {"password", "secret"},
                                                                             {"options", "-c statement_timeout=5000"},
                                                                             {"application_name", "entravo"},
                                                                             {"target_session_attrs", "any"},
                                                                             {"connect_timeout", "3"}})
    EXPECT_EQ(all.value(k), v) << k;
  // target() gives host, port, dbname and user, in that order; the next check makes sure the
  // password set above is never part of it.
  EXPECT_EQ(s.target(), "host=db.example port=5433 dbname=velmora user=door1");
  EXPECT_THAT(s.target(), Not(HasSubstr("secret")));
}

// What libpq takes passes; anything else is told with the values it takes.
TEST(Params, TargetSessionAttrsAreChecked)
{
  // The empty string passes, along with the six spellings libpq takes; matching is case-sensitive,
  // which is why "Read-Write" is refused below.
  for (const char *good : {"", "any", "read-write", "read-only", "primary", "standby", "prefer-standby"})
    EXPECT_EQ(pgconn::target_session_attrs_problem(good), "") << good;
  EXPECT_EQ(pgconn::target_session_attrs_problem("Read-Write"),
            "\"Read-Write\" is not one of any, read-write, read-only, primary, standby, prefer-standby");
  EXPECT_EQ(pgconn::target_session_attrs_problem("readwrite").substr(0, 12), "\"readwrite\" ");
  const std::string huge(100000, 'x');
  // A 100000-character value still gives a message of fewer than 200 characters, so the message
  // cannot repeat a long value in full.
  EXPECT_LT(pgconn::target_session_attrs_problem(huge).size(), 200u);

  // An empty value leaves it to libpq (PGTARGETSESSIONATTRS).
  pgconn::Settings s;
  s.target_session_attrs.clear();
  // Cleared, the value is passed on empty, unlike the "read-write" default checked above.
  EXPECT_EQ(pgconn::Params(s).value("target_session_attrs"), "");
}

TEST(Params, HostListsPairWithTheirPorts)
{
  struct Case {
    const char *host, *port;
    // A single port is used for every host, and spaces around entries are dropped; an empty host
    // entry stays as an empty server. Counts that differ, other than one port, are refused. PGHOST
    // and PGPORT fill only an empty setting: with both settings given the environment is ignored,
    // but the {"a", ""} row with PGPORT "1,2" still fails because the environment's two ports do
    // not match one host.
    std::vector<pgconn::Server> servers;  // empty: refused
    // PGHOST and PGPORT (nullptr: unset), which fill what the settings leave out.
    const char *pghost = nullptr, *pgport = nullptr;
  } cases[] = {
      {"", "", {{"", ""}}},
      {"a", "", {{"a", ""}}},
      {"a,b", "5432", {{"a", "5432"}, {"b", "5432"}}},
      {" a , b ", "1, 2", {{"a", "1"}, {"b", "2"}}},
      {"a,,/run/pg", "", {{"a", ""}, {"", ""}, {"/run/pg", ""}}},
      {"a", "1,2", {}},
      {"a,b,c", "1,2", {}},
      {"a,b", "", {{"a", "1"}, {"b", "2"}}, nullptr, "1,2"},
      {"", "7", {{"x", "7"}, {"y", "7"}}, "x,y", nullptr},
      {"a", "9", {{"a", "9"}}, "x,y", "1,2"},
      {"a", "", {}, nullptr, "1,2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.port);
    // Each row sets or clears both variables, so one row's environment never carries over into the
    // next.
    for (const auto &[name, value] : {std::pair{"PGHOST", c.pghost}, std::pair{"PGPORT", c.pgport}}) {
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    pgconn::Settings s;
    s.host = c.host;
    s.port = c.port;
    std::vector<pgconn::Server> got;
    std::string why;
    const bool ok = pgconn::servers_of(s, got, why);
    // servers_of fails exactly on the rows that expect no servers, and its reason must say it
    // "could not match".
    EXPECT_EQ(ok, !c.servers.empty());
    if (!ok) {
      EXPECT_THAT(why, HasSubstr("could not match"));
      continue;
    }
    ASSERT_EQ(got.size(), c.servers.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.servers[i].host);
      EXPECT_EQ(got[i].port, c.servers[i].port);
    }
    // Each server's parameters name that server alone.
    pgconn::Params one(s, got.back());
    // Params built for a single server carry that server's host only, not the whole list.
    EXPECT_EQ(one.value("host"), got.back().host);
  }
  ::unsetenv("PGHOST");
  ::unsetenv("PGPORT");
}

TEST(Failure, TheServersWordsFromLibpqsMessages)
{
  struct Case {
    const char *libpq, *message, *sqlstate, *text;
  } cases[] = {
      // A verbose refusal: the code is taken out, and so is the location.
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  28P01: password authentication "
       "failed for user \"door1\"\nLOCATION:  auth_failed, auth.c:323\n",
       "password authentication failed for user \"door1\"", "28P01",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  password authentication failed for "
       "user \"door1\"\n"},
      // No server answered: libpq's own words.
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\n",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused", "", nullptr},
      {"ERROR:  relation \"door\" does not exist\nLINE 1: SELECT * FROM door\n", "relation \"door\" does not exist", "",
       nullptr},
      {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n",
       "server closed the connection unexpectedly", "", nullptr},
      {"", "", "", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.libpq);
    // message is the server's first line without its severity, code or continuation lines.
    // sqlstate is filled only when a code is present. text drops the code and LOCATION line but
    // keeps the rest; a nullptr in the table means text is the input unchanged.
    pgconn::Failure f = pgconn::failure_from_message(c.libpq);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.sqlstate, c.sqlstate);
    EXPECT_EQ(f.text, c.text ? c.text : c.libpq);
  }
}

}  // namespace
