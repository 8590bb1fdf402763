// The door controller's database connection: the local PostgreSQL connection
// (and an optional remote one for cards the local database does not know),
// the LISTEN on the door's channel and the notifications that arrive there,
// the door's mode from table door, and single statements such as the nightly
// run. Everything runs on the door controller's one thread.
#pragma once

#include <libpq-fe.h>

#include <optional>
#include <string>

struct DbState {
  PGconn *conn = nullptr;        // the local connection; NULL when closed
  PGconn *remoteconn = nullptr;  // the remote one, only with remote_db_host set
  // The channel every new local connection listens on; unset: none.
  std::optional<std::string> notify_channel;
  // The LISTEN statement for that channel as last sent (the channel quoted by
  // the server connection's own rules); empty while none was built.
  std::string now_listen_to_this;

  DbState() = default;
  DbState(const DbState &) = delete;
  DbState &operator=(const DbState &) = delete;
  ~DbState();
};

// The one state the door controller uses.
extern DbState db_state;

// Connect time-outs, in seconds, as libpq's connect_timeout takes them.
constexpr const char *DB_LOCAL_CONNECT_TIMEOUT = "10";
constexpr const char *DB_REMOTE_CONNECT_TIMEOUT = "20";
// The local connect is watched in steps of this many milliseconds.
constexpr int DB_CONNECT_POLL_MS = 100;

// Connects the remote database (when remote_db_host is set) and the local one,
// and listens on the channel. 0 on success, 1 when the local connection failed.
int ConnectDB();

// Up to two attempts of closing and connecting the local database, 1 s apart;
// 0 on success.
int reConnectDB();

// Closes the local connection.
void disConnectDB();

// Sets the channel to listen on (NULL: none) and connects the local database
// anew, which listens there.
void db_notify_listen(const char *notify);

// Reads the door's mode (door_id's row of table door) into doormode: 1 when it
// changed, 0 when not, -1 when no connection could be made.
int getdoorstatus();

// Takes one notification without waiting: "DELTA" when the door's mode changed
// with it, else the channel's name; NULL when none is pending. The text comes
// from the common library (free it with mem_free).
char *db_check_notify();

// Runs one statement on the local connection, with one retry.
void dbexec(const char *cmd);

// The local connection's socket for a wait to watch (a notification makes it
// readable), or -1 while there is no usable connection.
int db_socket();

// Closes both connections and forgets the channel (a fresh start).
void db_reset();
