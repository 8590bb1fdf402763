// The database connection when there is no database to be had: nothing
// listening, and a server that takes the TCP connection but never answers
// (the connect time-outs must end the wait). Sockets of the test's own on
// the loopback address; no cluster is needed.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "db.h"
#include "door_pg.h"
#include "quill/quill.hpp"
#include "runstate.h"
#include "status.h"

using ::testing::HasSubstr;

namespace {

// A listening socket on a free loopback port that never accepts: the kernel
// completes the TCP handshake, and nothing ever answers.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer()
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

// A loopback port on which nothing listens.
int closed_port()
{
  SilentServer s;
  int port = s.port;
  return port;  // closed when s goes
}

class UnreachableDb : public door_pg::DatabaseTest {
 protected:
  void SetUp() override
  {
    fresh_door();
    status = Status{};
    for (const char *key : {"db_host", "db_port", "db_name", "db_username", "db_password", "remote_db_host",
                            "remote_db_port", "remote_db_name", "remote_db_username", "remote_db_password", "door_id"})
      qcconfig_setvalue(key, nullptr);
  }
  void TearDown() override { fresh_door(); }

  void point_at(const std::string &prefix, int port)
  {
    quill::set(prefix + "db_host", "127.0.0.1");
    quill::set(prefix + "db_port", std::to_string(port));
    quill::set(prefix + "db_name", "velmora");
    quill::set(prefix + "db_username", "door");
    quill::set(prefix + "db_password", "s3cret-pass");
  }
};

TEST_F(UnreachableDb, NothingListening)
{
  point_at("", closed_port());
  quill::set("door_id", "1");
  doormode = 2;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(door().ConnectDB(), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(door().conn, nullptr);
  EXPECT_EQ(status.databaseStatus, -6);
  EXPECT_THAT(out, HasSubstr("connecting to: host=127.0.0.1 port="));
  EXPECT_THAT(out, HasSubstr("\naSync connection status: PGRES_POLLING_FAILED\n"));
  EXPECT_THAT(err, HasSubstr("Connection to database 'velmora' failed: "));
  EXPECT_THAT(err, HasSubstr("\nCheck config file has correct db_name/db_host etc"));
  EXPECT_THAT(out + err, ::testing::Not(HasSubstr("s3cret-pass")));

  // Every later use tries twice to reconnect, then gives up without harm.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(door().getdoorstatus(), -1);
  door().dbexec("SELECT nightrun();");
  err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, HasSubstr("Failed to initalise database conncetion\n"));
  EXPECT_EQ(doormode, 2);
  EXPECT_EQ(door().db_socket(), -1);
  EXPECT_FALSE(door().db_check_notify());
  doormode = 1;
}

// The local connect is driven without blocking and must give up after its
// 10 s; the remote one blocks in libpq with its 20 s. Both end, and the door
// goes on without a database.
TEST_F(UnreachableDb, ServerThatNeverAnswersTimesOut)
{
  SilentServer server;
  point_at("", server.port);
  point_at("remote_", server.port);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  int rc = door().ConnectDB();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(rc, 1);
  EXPECT_EQ(door().conn, nullptr);
  EXPECT_EQ(door().remoteconn, nullptr);
  EXPECT_THAT(out, HasSubstr("aSync connection status: PGRES_POLLING_FAILED"));
  EXPECT_THAT(err, HasSubstr("failed: timeout expired"));
  EXPECT_EQ(status.databaseStatus, -6);
  std::printf("remote (20 s) and local (10 s) connect to a silent server gave up after %.1f s\n", secs);
}

}  // namespace
