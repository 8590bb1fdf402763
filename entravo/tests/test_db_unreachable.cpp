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
    settings = DatabaseSettings{};
    fresh_door();
    status = Status{};
  }
  void TearDown() override { door_.reset(); }

  static pgconn::Settings at(int port, int connect_seconds)
  {
    pgconn::Settings s;
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    s.dbname = "velmora";
    s.user = "door";
    s.password = "s3cret-pass";
    s.connect_timeout_seconds = connect_seconds;
    return s;
  }
};

TEST_F(UnreachableDb, NothingListening)
{
  settings.local = at(closed_port(), 10);
  set_door_id("1");
  doormode = DoorMode::unlocked;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(door().ConnectDB(), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(door().connected());
  EXPECT_EQ(status.databaseStatus, -6);
  EXPECT_THAT(out, HasSubstr("connecting to: host=127.0.0.1 port="));
  EXPECT_THAT(out, HasSubstr("\naSync connection status: PGRES_POLLING_FAILED\n"));
  EXPECT_THAT(err, HasSubstr("Connection to database 'velmora' failed: "));
  EXPECT_THAT(err, HasSubstr("\nCheck config file has correct db_name/db_host etc"));
  EXPECT_THAT(out + err, ::testing::Not(HasSubstr("s3cret-pass")));

  // Every later use starts a connection in the background and gives up at
  // once, without harm.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(door().getdoorstatus(), -1);
  door().dbexec("SELECT nightrun();");
  err = ::testing::internal::GetCapturedStderr();
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, HasSubstr("Failed to initalise database conncetion\n"));
  EXPECT_EQ(doormode, DoorMode::unlocked);
  EXPECT_EQ(door().db_socket(), -1);
  EXPECT_FALSE(door().db_check_notify());
}

// Both connects are driven without blocking and must give up after their
// 10 s (local) and 20 s (remote). Both end, and the door goes on without a
// database.
TEST_F(UnreachableDb, ServerThatNeverAnswersTimesOut)
{
  SilentServer server;
  settings.local = at(server.port, 10);
  settings.remote = at(server.port, 20);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  int rc = door().ConnectDB();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(door().connected());
  EXPECT_FALSE(door().has_remote());
  EXPECT_THAT(out, HasSubstr("aSync connection status: PGRES_POLLING_FAILED"));
  EXPECT_THAT(err, HasSubstr("failed: timeout expired"));
  EXPECT_EQ(status.databaseStatus, -6);
  std::printf("remote (20 s) and local (10 s) connect to a silent server gave up after %.1f s\n", secs);
}

}  // namespace
