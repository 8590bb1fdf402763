// One database connection that never blocks its program: it is made in the
// background, its socket and deadlines are watched by the program's own wait
// (a poll loop, a frame loop, Qt's event loop), LISTEN is renewed on every
// new connection, notifications come out as typed events, and every
// statement is sent without blocking and answered within its own time. A
// statement that has no answer in time (a server that hangs, a row lock held
// elsewhere) is given up: the server is asked to cancel it (off the
// program's thread), the connection is dropped and a new one is made in the
// background.
//
// The program's loop:
//
//   pgconn::Connection db(settings);
//   db.listen("doormsg");
//   db.open();
//   for (;;) {
//     pollfd p = db.pollfd();                       // fd -1: nothing to watch
//     ::poll(&p, 1, db.timeout_ms(100));            // with the program's own descriptors
//     db.step();                                    // never blocks
//     while (std::optional<pgconn::Event> e = db.next_event())
//       std::visit(handler, *e);                    // Connected, Notification, Answer, ...
//   }
//
// Everything runs on the program's one thread; only the cancel request of a
// statement that was given up runs on a short-lived thread of its own.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pgconn/params.h"
#include "pgconn/result.h"

namespace pgconn {

using Clock = std::chrono::steady_clock;
using Value = std::optional<std::string>;  // a statement parameter; nullopt is SQL NULL
using Ticket = std::uint64_t;              // names a statement's answer; 0 is none

// What a connection has to tell its program, in the order it happened.
namespace event {
// Where the connection went.
struct Endpoint {
  std::string host, port, dbname, user;
};
// An attempt to connect has started (settings.target()).
struct Connecting {
  std::string target;
};
// The connection is up: statements may be sent. It listens on every channel
// unless listen_failure says why a LISTEN failed (then it is up, but does
// not count as listening).
struct Connected {
  Endpoint endpoint;
  std::optional<Failure> listen_failure;
  std::string failed_channel;
};
// An attempt failed (every host of the list); another follows after
// Options::retry_ms when the connection reconnects by itself.
struct ConnectFailed {
  Endpoint endpoint;  // the last server tried
  Failure failure;
  // The server asked for a password and none was given: as wrong as a wrong
  // one, though the server never said so itself.
  bool password_needed = false;
};
// A connection that was up has broken (a server restart, an administrator,
// the network) or was given up (a statement without an answer in time).
// When the connection reconnects by itself, an attempt starts at once.
struct Lost {
  Failure failure;
};
// A LISTEN asked for while the connection was up has failed: the connection
// no longer counts as listening.
struct ListenFailed {
  std::string channel;
  Failure failure;
};
struct Notification {
  std::string channel;
  std::string payload;
  int be_pid = 0;
};
// The outcome of a statement sent with send().
struct Answer {
  Ticket ticket = 0;
  Result result;
};
}  // namespace event

using Event = std::variant<event::Connecting, event::Connected, event::ConnectFailed, event::Lost, event::ListenFailed,
                           event::Notification, event::Answer>;

struct Options {
  // After a failed attempt or a lost connection, connect again by itself:
  // at once after a loss, retry_ms after a failed attempt.
  bool reconnect = true;
  std::chrono::milliseconds retry{5000};
  // The time a LISTEN is given when a connection subscribes.
  std::chrono::milliseconds listen_timeout{3000};
};

class Connection {
 public:
  enum class State {
    closed,      // no connection, none being made
    connecting,  // an attempt is under way (including its LISTENs)
    ready,       // up: statements are sent
    waiting,     // down; the next attempt starts at a set time
  };

  explicit Connection(Settings settings, Options options = {});
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // --- the connection ---------------------------------------------------------

  // Starts connecting now, giving up a connection or attempt there is.
  void open();
  // Starts connecting now when there is no connection and no attempt under
  // way (a waiting connection does not wait out its pause).
  void open_if_down();
  // Ends the connection (and any attempt); nothing reconnects until open().
  // Statements not answered yet are answered as lost.
  void close();
  // Changes how it reconnects from now on (a connection made as a trial may
  // become the one in use).
  void set_options(Options options) { options_ = std::move(options); }
  State state() const { return state_; }
  bool ready() const { return state_ == State::ready; }
  // Up, and subscribed to every channel listen() named.
  bool listening() const { return state_ == State::ready && listening_; }

  // Subscribes to a channel, on this connection (when up) and on every new
  // one. The name is quoted as an identifier: it is taken literally, case
  // and all, and nothing in it is SQL.
  void listen(const std::string &channel);

  // --- statements ---------------------------------------------------------------

  // Sends a statement with parameters $1, $2, ... (one statement, text
  // values) as soon as the connection is free. Its answer comes as an Answer
  // event within `timeout` of now: the server's, or timed_out when it did not
  // come (the connection is then given up), or lost. While an attempt is
  // under way the statement waits for it; without a connection (closed, or
  // waiting to retry) it is answered lost at once.
  Ticket send(std::string sql, std::vector<Value> params, std::chrono::milliseconds timeout);
  Ticket send(std::string sql, std::chrono::milliseconds timeout) { return send(std::move(sql), {}, timeout); }
  // Statements sent and not answered yet.
  std::size_t pending() const;

  // --- the program's wait ---------------------------------------------------------

  // The descriptor to watch and for what; fd -1 when there is nothing to
  // watch (no connection, or libpq between two steps of a connect: then
  // timeout_ms() is 0).
  ::pollfd pollfd() const;
  // When step() must run even if the descriptor stays quiet (an attempt's or
  // a statement's deadline, the next attempt); nothing when no time is set.
  std::optional<Clock::time_point> deadline() const;
  // Milliseconds until that time, at most at_most (and at_most when no time
  // is set); 0 when it is due.
  int timeout_ms(int at_most) const;

  // Does what is due without blocking: goes on with an attempt, sends,
  // flushes, reads, takes answers and notifications, gives up what is late.
  // Call it whenever the wait ends, whatever ended it.
  void step();

  // The next event, oldest first; nothing when there is none.
  std::optional<Event> next_event();
  bool has_events() const { return !events_.empty(); }
  // Takes the Answer with this ticket out of the events, if it has come,
  // leaving the other events in their order (for code that waits for one
  // statement in its own loop).
  std::optional<Result> take_answer(Ticket ticket);

  // --- what it is connected to ------------------------------------------------------

  const Settings &settings() const { return settings_; }
  // The server process serving this connection; 0 while not up.
  int backend_pid() const;
  // The connection's socket; -1 while there is none.
  int socket() const;
  // Where it went (while up), or where the last attempt tried.
  event::Endpoint endpoint() const;

 private:
  struct Statement {
    Ticket ticket = 0;  // 0: a LISTEN of the layer's own
    std::string sql;
    std::vector<Value> params;
    Clock::time_point deadline;
    std::string channel;  // a LISTEN's channel
  };
  // A piece of the attempt that is under way.
  enum class Phase { polling, subscribing };

  void start_attempt(Clock::time_point now);
  void start_server(Clock::time_point now);
  void server_failed(Failure failure, Clock::time_point now);
  void attempt_failed(Failure failure, Clock::time_point now);
  void established(Clock::time_point now);
  void subscribed(Clock::time_point now);
  void step_polling(Clock::time_point now);
  void step_io(Clock::time_point now);
  bool take_results();
  void take_notifications();
  void send_next(Clock::time_point now);
  void expire(Clock::time_point now);
  void broke(Failure failure, Clock::time_point now);
  // Drops the connection (asking the server to cancel a statement under
  // way) and answers every statement not answered yet.
  void drop(Result::Outcome outcome, const Failure &why);
  void answer(const Statement &s, Result result);
  static void on_notice(void *arg, const PGresult *notice);

  Settings settings_;
  Options options_;
  State state_ = State::closed;
  Phase phase_ = Phase::polling;
  PGconn *conn_ = nullptr;
  PostgresPollingStatusType polled_ = PGRES_POLLING_WRITING;
  std::vector<Server> servers_;
  std::size_t server_ = 0;
  Failure server_failures_;  // what each server of the list said, in turn
  bool password_needed_ = false;
  Clock::time_point attempt_deadline_{};
  Clock::time_point next_attempt_{};
  bool listening_ = false;
  std::optional<Failure> listen_failure_;
  std::string failed_channel_;
  std::vector<std::string> channels_;
  std::deque<Statement> queue_;
  std::optional<Statement> in_flight_;
  PGresult *answer_ = nullptr;       // the answer of the statement in flight, as it comes
  bool flushing_ = false;            // libpq holds bytes the socket did not take yet
  std::optional<Failure> farewell_;  // what the server said as it ended the session
  PQnoticeReceiver previous_receiver_ = nullptr;
  event::Endpoint tried_;  // where the connection went, or the last server tried
  Ticket last_ticket_ = 0;
  std::deque<Event> events_;
};

// Steps a connection with its own wait until done() holds or `limit` has
// passed; true when done() held. For start-up and tests: a program's loop
// watches the connection together with its own descriptors instead.
bool run_until(Connection &c, const std::function<bool()> &done, std::chrono::milliseconds limit);

}  // namespace pgconn
