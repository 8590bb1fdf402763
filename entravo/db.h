// The door controller's database: the local PostgreSQL connection (and an
// optional remote one for cards the local database does not know), the
// LISTEN on the door's channel and the notifications that arrive there, the
// door's mode from table door, single statements such as the nightly run,
// and the queries of a swipe (the validation, the log call, the copy of a
// remote entry). The connections are the database layer's (pgconn): made in
// the background, watched by the door's own wait, every statement answered
// within its bound. Everything runs on the door controller's one thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doormode.h"
#include "pgconn/connection.h"
#include "settings.h"
#include "swipe.h"

class Status;

// A notification on the door's channel: its channel, or "DELTA" when the
// door's mode changed with it.
struct Notification {
  std::string why;
};

// A door-mode query or a single statement is awaited this long; then the
// connection is given up and made anew in the background.
inline constexpr std::chrono::milliseconds kStatementTime{3000};

class Database : public Validator {
 public:
  // The database works on the settings given (which outlive it), reports
  // its health into status and keeps the door's mode (from table door) in
  // doormode.
  Database(const DatabaseSettings &settings, const SwipeSettings &swipe, Status &status, DoorMode &doormode);
  ~Database() override;
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // --- the connection ---------------------------------------------------------
  //
  // A connection is made without blocking anyone: an attempt runs in the
  // background (its socket in the door's wait, step() after each wait), and
  // while there is no ready connection the cache decides cards at once. Only
  // start-up and tests wait for one (ConnectDB, reConnectDB).

  // Connects the remote database (when remote_db_host is set) and the local
  // one, and listens on the channel, waiting for them (the remote one only
  // with wait_remote) at most one server's connect time; an attempt that
  // takes longer (a list of servers) goes on in the background. 0 on
  // success, 1 when the local connection is not up.
  int ConnectDB(bool wait_remote = true);
  // Up to two attempts of connecting the local database, 1 s apart, waiting
  // for them; 0 on success.
  int reConnectDB();
  // Closes the local connection.
  void disConnectDB();
  // Closes the local connection and starts making a new one in the
  // background (after a validation that failed or got no answer).
  void drop_local() override;
  // Starts connecting in the background, unless a connection is ready or an
  // attempt runs already.
  void connect_soon();
  // The periodic renewal: a new connection is made beside the one in use,
  // which goes once the new one listens (what it heard meanwhile is kept);
  // two attempts, 1 s apart. When both fail the database is lost().
  void renew();
  // Does what the connections have due and takes what they brought.
  void step();
  // What the door's waits watch for the database: the connections' sockets.
  std::vector<pollfd> wait_fds() const;
  // Milliseconds until a connection has something due, at most at_most.
  int timeout_ms(int at_most) const;
  // A local connect attempt is under way.
  bool connecting() const;
  // The local connection is up.
  bool connected() const { return local_ && local_->ready(); }
  // The renewal failed twice: the database is gone for good.
  bool lost() const { return lost_; }
  // Sets the channel to listen on (none: no channel) and connects the local
  // database anew, which listens there.
  void db_notify_listen(const std::optional<std::string> &channel);
  // Reads the door's mode (door_id's row of table door) into doormode: 1 when
  // it changed, 0 when not, -1 when no connection could be made.
  int getdoorstatus();
  // Takes one notification without waiting; nothing when none is pending.
  std::optional<Notification> db_check_notify();
  // Sends one statement on the local connection without waiting for it; a
  // statement the server refuses is sent once more. Its outcome is logged
  // when it comes.
  void dbexec(const std::string &cmd);
  // The local connection's socket, or -1 while there is no usable connection.
  int db_socket() const;
  // The server process of the local connection (0: none), for the tests.
  int backend_pid() const { return local_ ? local_->backend_pid() : 0; }

  // --- the swipe's queries ---------------------------------------------------

  bool has_remote() const override { return remote_ && remote_->ready(); }
  bool ensure_local() override;
  PreCheck unknown_locally(const std::string &cardserial) override;
  Validation validate(bool remote, const std::string &cardserial) override;
  // Sends the log-function call without waiting: 0 when sent, -1 when not.
  int swipe_processlog_async_start();
  // Waits (bounded) for the log call and reports its outcome: 1 when it
  // failed. One that takes longer is reported when it ends.
  int swipe_processlog_async_end();
  // After a remote decision the local database learns of the entry and the
  // card.
  void copy_remote_entry(const std::string &cardserial);
  // The milliseconds since the validation was sent (msecs(1) restarts it).
  long msecs(int act);

  // Run while the door waits for the database, to keep the tray answering.
  std::function<void()> event_pump;
  // True once the door is asked to stop: a wait for a connection ends then.
  std::function<bool()> stopping;

 private:
  using Connection = pgconn::Connection;
  // What to do with an answer that nobody waits for.
  using AnswerHandler = std::function<void(const pgconn::Result &)>;

  std::unique_ptr<Connection> make_local(bool reconnect) const;
  void take_events(Connection &c, bool renewal);
  void on_connected(const pgconn::event::Connected &up);
  void on_connect_failed(const pgconn::event::ConnectFailed &f, bool remote);
  void finish_renewal();
  // Sends on a connection and waits for the answer, stepping every
  // connection and pumping the tray; each_wait runs before every wait of at
  // most 100 ms.
  pgconn::Result run(Connection &c, const std::string &sql, std::vector<pgconn::Value> params,
                     std::chrono::milliseconds timeout, const std::function<void()> &each_wait = {});
  pgconn::Result await(pgconn::Ticket ticket, const std::function<void()> &each_wait);
  void take_door_mode(const pgconn::Result &res);

  const DatabaseSettings &settings_;
  const SwipeSettings &swipe_;
  Status &status_;
  DoorMode &doormode_;

  std::unique_ptr<Connection> local_, renewal_, remote_;
  std::optional<std::string> channel_;  // the channel every new local connection listens on
  std::deque<std::string> heard_;       // channels heard, not handed out yet
  std::map<pgconn::Ticket, pgconn::Result> answers_;
  std::map<pgconn::Ticket, AnswerHandler> handlers_;
  pgconn::Ticket processlog_ = 0;
  int renew_attempts_left_ = 0;
  std::optional<pgconn::Clock::time_point> renew_at_;
  bool lost_ = false;
  std::uint32_t msecs_base_ = 0;  // base of msecs
};
