// The door controller's database: the local PostgreSQL connection (and an
// optional remote one for cards the local database does not know), the
// LISTEN on the door's channel and the notifications that arrive there, the
// door's mode from table door, single statements such as the nightly run,
// and the queries of a swipe (the validation, the log call, the copy of a
// remote entry). Everything runs on the door controller's one thread.
#pragma once

#include <libpq-fe.h>

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "swipe.h"

class Status;

// Connect time-outs, in seconds, as libpq's connect_timeout takes them.
constexpr const char *DB_LOCAL_CONNECT_TIMEOUT = "10";
constexpr const char *DB_REMOTE_CONNECT_TIMEOUT = "20";
// The local connect is watched in steps of this many milliseconds.
constexpr int DB_CONNECT_POLL_MS = 100;

// A notification on the door's channel: its channel, or "DELTA" when the
// door's mode changed with it.
struct Notification {
  std::string why;
};

class Database : public Validator {
 public:
  // The database reports its health into status and keeps the door's mode
  // (from table door) in doormode.
  Database(Status &status, int &doormode);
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
  // one, and listens on the channel, waiting for them (the local one at most
  // its 10 s deadline; the remote one only with wait_remote). 0 on success,
  // 1 when the local connection failed.
  int ConnectDB(bool wait_remote = true);
  // Up to two attempts of closing and connecting the local database, 1 s
  // apart, waiting for them; 0 on success.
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
  // Advances the attempts under way and starts the next one when it is due.
  void step();
  // What the door's waits watch for the database: the connection's socket,
  // and what the attempts under way wait for.
  std::vector<pollfd> wait_fds() const;
  // What the attempts under way wait for, alone (a pause that does not read
  // the connection watches these).
  std::vector<pollfd> attempt_fds() const;
  // A local connect attempt is under way.
  bool connecting() const;
  // The renewal failed twice: the database is gone for good.
  bool lost() const { return lost_; }
  // Sets the channel to listen on (NULL: none) and connects the local
  // database anew, which listens there.
  void db_notify_listen(const char *notify);
  // Reads the door's mode (door_id's row of table door) into doormode: 1 when
  // it changed, 0 when not, -1 when no connection could be made.
  int getdoorstatus();
  // Takes one notification without waiting; nothing when none is pending.
  std::optional<Notification> db_check_notify();
  // Runs one statement on the local connection, with one retry.
  void dbexec(const char *cmd);
  // The local connection's socket for a wait to watch (a notification makes
  // it readable), or -1 while there is no usable connection.
  int db_socket() const;

  // --- the swipe's queries ---------------------------------------------------

  bool has_remote() const override { return remoteconn != nullptr; }
  bool ensure_local() override;
  PreCheck unknown_locally(const std::string &cardserial) override;
  Validation validate(bool remote, const std::string &cardserial) override;
  // Sends the log-function call without waiting: 0 when sent, -1 when not.
  int swipe_processlog_async_start();
  // Collects every pending result on the local connection: 1 when one failed.
  int swipe_processlog_async_end();
  // After a remote decision the local database learns of the entry and the
  // card.
  void copy_remote_entry(const std::string &cardserial);
  // The milliseconds since the validation was sent (msecs(1) restarts it).
  long msecs(int act);

  // Run while a swipe waits for the database, to keep the tray answering.
  std::function<void()> event_pump;

  PGconn *conn = nullptr;        // the local connection; NULL when closed
  PGconn *remoteconn = nullptr;  // the remote one, only with remote_db_host set
  // The channel every new local connection listens on; unset: none.
  std::optional<std::string> notify_channel;
  // The LISTEN statement for that channel as last sent (the channel quoted by
  // the server connection's own rules); empty while none was built.
  std::string now_listen_to_this;

 private:
  // One connection being made.
  struct Attempt {
    enum class Phase { connecting, listening };
    PGconn *c = nullptr;
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    Phase phase = Phase::connecting;
    std::uint64_t deadline = 0;  // monotonic ms
    bool remote = false;
    ~Attempt();
    pollfd want() const;
  };

  void start_attempts();
  void step_attempt(std::unique_ptr<Attempt> &a);
  void connected(bool ok, const char *why);
  void listened();
  void finish_attempt(std::unique_ptr<Attempt> &a, bool ok, const char *why);
  void take_notifications(PGconn *c);
  PGresult *run_bounded(const char *sql, int nparams, const char *const *params);
  void take_door_mode(const PGresult *res, const char *door_id);

  std::unique_ptr<Attempt> local_attempt_, remote_attempt_;
  bool want_connection_ = false;  // the door always wants one once it listens
  std::uint64_t next_attempt_at_ = 0;
  bool renewing_ = false;
  int renew_attempts_left_ = 0;
  bool lost_ = false;
  std::deque<std::string> heard_;  // channels a connection heard before it went

  Status &status_;
  int &doormode_;
  std::uint32_t tv0_ = 0;  // base of msecs
};
