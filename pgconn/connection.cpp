#include "pgconn/connection.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

namespace pgconn {

namespace {

// Cancel requests running at once. PQcancel blocks until the server answers,
// so a server that hangs holds its thread; past this many the statement is
// only dropped, which the server notices once it tries to answer.
constexpr int kMaxCancels = 4;
std::atomic<int> cancels_running{0};

// Asks the server to stop working on the statement under way, on a thread
// of its own: PQcancel opens a new connection and waits for the server,
// which must never hold the program. The request carries what it needs
// (address, process, key), so the connection itself may go at once.
void cancel_off_thread(PGconn *conn)
{
  PGcancel *cancel = PQgetCancel(conn);
  if (!cancel)
    return;
  if (cancels_running.fetch_add(1) >= kMaxCancels) {
    --cancels_running;
    PQfreeCancel(cancel);
    return;
  }
  // The thread takes no signal: a stop signal must reach the program's own
  // thread, whose wait it ends.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([cancel] {
      char why[256];
      PQcancel(cancel, why, sizeof why);
      PQfreeCancel(cancel);
      --cancels_running;
    }).detach();
  } catch (const std::system_error &) {
    --cancels_running;
    PQfreeCancel(cancel);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Whether the descriptor is ready now for what events asks.
bool ready_now(int fd, short events)
{
  ::pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

const char *or_empty(const char *s) { return s ? s : ""; }

event::Endpoint endpoint_of(const PGconn *c)
{
  if (!c)
    return {};
  return {or_empty(PQhost(c)), or_empty(PQport(c)), or_empty(PQdb(c)), or_empty(PQuser(c))};
}

bool fatal_severity(const PGresult *r)
{
  const char *severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

}  // namespace

Connection::Connection(Settings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options))
{
  if (settings_.connect_timeout_seconds <= 0)
    settings_.connect_timeout_seconds = kDefaultConnectTimeoutSeconds;
}

Connection::~Connection() { drop(Result::Outcome::lost, failure_of("connection closed")); }

// --- connecting ------------------------------------------------------------------

void Connection::open()
{
  drop(Result::Outcome::lost, failure_of("connection closed"));
  start_attempt(Clock::now());
}

void Connection::open_if_down()
{
  if (state_ == State::closed || state_ == State::waiting)
    start_attempt(Clock::now());
}

void Connection::close()
{
  drop(Result::Outcome::lost, failure_of("connection closed"));
  state_ = State::closed;
}

void Connection::start_attempt(Clock::time_point now)
{
  events_.push_back(event::Connecting{settings_.target()});
  server_ = 0;
  server_failures_ = Failure{};
  password_needed_ = false;
  tried_ = {};
  std::string why;
  if (!servers_of(settings_, servers_, why)) {
    attempt_failed(failure_of(why), now);
    return;
  }
  start_server(now);
}

void Connection::start_server(Clock::time_point now)
{
  const Params params(settings_, servers_[server_]);
  conn_ = PQconnectStartParams(params.keywords(), params.values(), 0);
  if (!conn_) {
    server_failed(failure_of("out of memory"), now);
    return;
  }
  // Verbose while connecting: a refusal by the server then carries its
  // SQLSTATE (libpq keeps no error result for a failed connect).
  PQsetErrorVerbosity(conn_, PQERRORS_VERBOSE);
  state_ = State::connecting;
  phase_ = Phase::polling;
  polled_ = PGRES_POLLING_WRITING;
  // libpq leaves connect_timeout to the caller when it does not block: a
  // server that takes the connection but never answers must not hold the
  // attempt, nor keep the next host of the list from being tried.
  attempt_deadline_ = now + std::chrono::seconds(settings_.connect_timeout_seconds);
  if (PQstatus(conn_) == CONNECTION_BAD)
    server_failed(failure_from_message(PQerrorMessage(conn_)), now);
}

// One server of the list failed: the next one is tried, and after the last
// the attempt has failed with what each of them said.
void Connection::server_failed(Failure failure, Clock::time_point now)
{
  if (conn_) {
    tried_ = endpoint_of(conn_);
    password_needed_ = PQconnectionNeedsPassword(conn_) != 0;
    PQfinish(conn_);
    conn_ = nullptr;
  }
  server_failures_.message = failure.message;
  server_failures_.sqlstate = failure.sqlstate;
  server_failures_.text += failure.text;
  if (!server_failures_.text.empty() && server_failures_.text.back() != '\n')
    server_failures_.text += '\n';
  if (++server_ < servers_.size()) {
    start_server(now);
    return;
  }
  attempt_failed(server_failures_, now);
}

void Connection::attempt_failed(Failure failure, Clock::time_point now)
{
  drop(Result::Outcome::lost, failure);
  events_.push_back(event::ConnectFailed{tried_, std::move(failure), password_needed_});
  if (options_.reconnect) {
    state_ = State::waiting;
    next_attempt_ = now + options_.retry;
  } else {
    state_ = State::closed;
  }
}

void Connection::established(Clock::time_point now)
{
  tried_ = endpoint_of(conn_);
  PQsetErrorVerbosity(conn_, PQERRORS_DEFAULT);
  // Never a call that waits for the socket: libpq sends what the socket
  // takes and keeps the rest for the next flush.
  PQsetnonblocking(conn_, 1);
  previous_receiver_ = PQsetNoticeReceiver(conn_, on_notice, this);
  farewell_.reset();
  listen_failure_.reset();
  failed_channel_.clear();
  phase_ = Phase::subscribing;
  // The channels first, ahead of what waits to be sent: a connection counts
  // as up once it listens.
  for (auto it = channels_.rbegin(); it != channels_.rend(); ++it)
    queue_.push_front(Statement{0, "", {}, now + options_.listen_timeout, *it});
  if (channels_.empty())
    subscribed(now);
  else
    send_next(now);
}

void Connection::subscribed(Clock::time_point now)
{
  state_ = State::ready;
  listening_ = !listen_failure_;
  events_.push_back(event::Connected{tried_, listen_failure_, failed_channel_});
  send_next(now);
}

void Connection::on_notice(void *arg, const PGresult *notice)
{
  // A server that ends a session outside a statement (a restart, an
  // administrator) says why in a FATAL message just before it closes; libpq
  // hands that over as a notice, and the next read only meets the closed
  // socket. The reason is kept for the Lost event; other notices go where
  // they went before.
  auto &self = *static_cast<Connection *>(arg);
  if (fatal_severity(notice)) {
    if (!self.farewell_)
      self.farewell_ = failure_from_result(notice);
    return;
  }
  if (self.previous_receiver_)
    self.previous_receiver_(nullptr, notice);  // libpq's own takes no argument
}

// --- statements --------------------------------------------------------------------

void Connection::listen(const std::string &channel)
{
  if (std::find(channels_.begin(), channels_.end(), channel) != channels_.end())
    return;
  channels_.push_back(channel);
  if (state_ != State::ready)
    return;  // the attempt under way, or the next one, subscribes
  const Clock::time_point now = Clock::now();
  queue_.push_back(Statement{0, "", {}, now + options_.listen_timeout, channel});
  send_next(now);
}

Ticket Connection::send(std::string sql, std::vector<Value> params, std::chrono::milliseconds timeout)
{
  const Ticket ticket = ++last_ticket_;
  if (state_ == State::closed || state_ == State::waiting) {
    events_.push_back(
        event::Answer{ticket, Result(Result::Outcome::lost, failure_of("no connection to the database"))});
    return ticket;
  }
  const Clock::time_point now = Clock::now();
  queue_.push_back(Statement{ticket, std::move(sql), std::move(params), now + timeout, ""});
  send_next(now);
  return ticket;
}

std::size_t Connection::pending() const
{
  std::size_t n = in_flight_ && in_flight_->ticket ? 1 : 0;
  for (const Statement &s : queue_)
    n += s.ticket ? 1 : 0;
  return n;
}

void Connection::send_next(Clock::time_point now)
{
  if (in_flight_ || !conn_ || queue_.empty() || state_ == State::closed || state_ == State::waiting)
    return;
  if (state_ == State::connecting && (phase_ != Phase::subscribing || queue_.front().ticket != 0))
    return;  // what the program sends waits for the connection to be up
  in_flight_ = std::move(queue_.front());
  queue_.pop_front();
  Statement &s = *in_flight_;
  if (s.ticket == 0) {
    // The channel is quoted by the server connection's own rules, so any
    // name is taken literally and nothing in it can reach the statement as
    // SQL.
    char *quoted = PQescapeIdentifier(conn_, s.channel.data(), s.channel.size());
    if (!quoted) {
      Statement failed = std::move(s);
      in_flight_.reset();
      answer(failed, Result(Result::Outcome::error, failure_from_message(PQerrorMessage(conn_))));
      send_next(now);
      return;
    }
    s.sql = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
  }
  std::vector<const char *> values;
  values.reserve(s.params.size());
  for (const Value &v : s.params)
    values.push_back(v ? v->c_str() : nullptr);
  if (PQsendQueryParams(conn_, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) != 1) {
    broke(failure_from_message(PQerrorMessage(conn_)), now);
    return;
  }
  // What the socket does not take now goes out as it becomes writable.
  const int flushed = PQflush(conn_);
  if (flushed < 0) {
    broke(failure_from_message(PQerrorMessage(conn_)), now);
    return;
  }
  flushing_ = flushed == 1;
}

// The answer of the statement in flight: every result it gave is taken (an
// error stays the answer), until libpq says there are no more.
bool Connection::take_results()
{
  while (in_flight_ && conn_ && !PQisBusy(conn_)) {
    PGresult *r = PQgetResult(conn_);
    if (!r) {
      PGresult *res = answer_;
      answer_ = nullptr;
      Statement s = std::move(*in_flight_);
      in_flight_.reset();
      if (res)
        answer(s, Result(res));
      else
        answer(s, Result(Result::Outcome::lost, failure_from_message(PQerrorMessage(conn_))));
      continue;
    }
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // No statement of ours copies; a connection left in COPY is of no use.
      PQclear(r);
      broke(failure_of("COPY is not supported on this connection"), Clock::now());
      return false;
    }
    if (fatal_severity(r) && !farewell_)
      farewell_ = failure_from_result(r);
    const bool have_error = answer_ && PQresultStatus(answer_) != PGRES_COMMAND_OK &&
                            PQresultStatus(answer_) != PGRES_TUPLES_OK && PQresultStatus(answer_) != PGRES_EMPTY_QUERY;
    if (have_error) {
      PQclear(r);
    } else {
      PQclear(answer_);
      answer_ = r;
    }
  }
  return conn_ != nullptr;
}

void Connection::answer(const Statement &s, Result result)
{
  if (s.ticket != 0) {
    events_.push_back(event::Answer{s.ticket, std::move(result)});
    return;
  }
  // A LISTEN: one that fails leaves the connection up, but not listening.
  if (!result.ok()) {
    if (state_ == State::ready) {
      listening_ = false;
      events_.push_back(event::ListenFailed{s.channel, result.failure()});
    } else if (!listen_failure_) {
      listen_failure_ = result.failure();
      failed_channel_ = s.channel;
    }
  }
  if (state_ == State::connecting && phase_ == Phase::subscribing && conn_) {
    const bool more = std::any_of(queue_.begin(), queue_.end(), [](const Statement &q) { return q.ticket == 0; });
    if (!more)
      subscribed(Clock::now());
  }
}

void Connection::take_notifications()
{
  while (PGnotify *n = PQnotifies(conn_)) {
    events_.push_back(event::Notification{n->relname, n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
}

// --- the program's wait --------------------------------------------------------------

::pollfd Connection::pollfd() const
{
  if (!conn_)
    return {-1, 0, 0};
  const int fd = PQsocket(conn_);
  if (state_ == State::connecting && phase_ == Phase::polling)
    return {fd, static_cast<short>(polled_ == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
  return {fd, static_cast<short>(POLLIN | (flushing_ ? POLLOUT : 0)), 0};
}

std::optional<Clock::time_point> Connection::deadline() const
{
  std::optional<Clock::time_point> at;
  auto sooner = [&at](Clock::time_point t) {
    if (!at || t < *at)
      at = t;
  };
  if (state_ == State::waiting)
    sooner(next_attempt_);
  if (state_ == State::connecting && phase_ == Phase::polling)
    sooner(attempt_deadline_);
  if (in_flight_)
    sooner(in_flight_->deadline);
  for (const Statement &s : queue_)
    sooner(s.deadline);
  return at;
}

int Connection::timeout_ms(int at_most) const
{
  if (state_ == State::connecting && phase_ == Phase::polling && conn_ && PQsocket(conn_) < 0)
    return 0;  // libpq between two steps: nothing to wait on
  const std::optional<Clock::time_point> at = deadline();
  if (!at)
    return at_most;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, at_most));
}

void Connection::step()
{
  const Clock::time_point now = Clock::now();
  switch (state_) {
    case State::closed:
      return;
    case State::waiting:
      if (now >= next_attempt_)
        start_attempt(now);
      return;
    case State::connecting:
      if (phase_ == Phase::polling) {
        step_polling(now);
        expire(now);
        return;
      }
      step_io(now);
      return;
    case State::ready:
      step_io(now);
      return;
  }
}

void Connection::step_polling(Clock::time_point now)
{
  if (now >= attempt_deadline_) {
    server_failed(failure_of("timeout expired"), now);
    return;
  }
  const int fd = PQsocket(conn_);
  // PQconnectPoll must only run once the socket is ready for what it last
  // asked; before that it would take a connect in progress for a done one.
  if (fd >= 0 && !ready_now(fd, polled_ == PGRES_POLLING_READING ? POLLIN : POLLOUT))
    return;
  polled_ = PQconnectPoll(conn_);
  if (polled_ == PGRES_POLLING_OK && PQstatus(conn_) == CONNECTION_OK)
    established(now);
  else if (polled_ == PGRES_POLLING_FAILED)
    server_failed(failure_from_message(PQerrorMessage(conn_)), now);
}

void Connection::step_io(Clock::time_point now)
{
  if (flushing_) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) {
      broke(failure_from_message(PQerrorMessage(conn_)), now);
      return;
    }
    flushing_ = flushed == 1;
  }
  if (!PQconsumeInput(conn_)) {
    // What the statement in flight got before the end is still its answer.
    take_results();
    if (conn_)
      broke(failure_from_message(PQerrorMessage(conn_)), now);
    return;
  }
  if (!take_results())
    return;
  take_notifications();
  if (PQstatus(conn_) == CONNECTION_BAD) {
    broke(failure_from_message(PQerrorMessage(conn_)), now);
    return;
  }
  expire(now);
  send_next(now);
}

// Gives up what is late: a statement in flight takes the connection with it;
// one still queued is only answered.
void Connection::expire(Clock::time_point now)
{
  if (in_flight_ && conn_ && now >= in_flight_->deadline) {
    const bool listen = in_flight_->ticket == 0;
    Failure why = failure_of(listen ? "LISTEN " + in_flight_->channel + " got no answer in time"
                                    : "no answer from the database in time");
    const bool was_ready = state_ == State::ready;
    drop(Result::Outcome::timed_out, why);
    if (was_ready)
      events_.push_back(event::Lost{why});
    else
      events_.push_back(event::ConnectFailed{tried_, why, false});
    if (options_.reconnect) {
      state_ = State::waiting;
      next_attempt_ = was_ready ? now : now + options_.retry;
    } else {
      state_ = State::closed;
    }
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->ticket != 0 && now >= it->deadline) {
      Statement s = std::move(*it);
      it = queue_.erase(it);
      answer(s, Result(Result::Outcome::timed_out, failure_of("no answer from the database in time")));
    } else {
      ++it;
    }
  }
}

// A connection that was made has broken. The server's farewell, when it gave
// one, is the reason: it says why in its own words.
void Connection::broke(Failure failure, Clock::time_point now)
{
  Failure why = farewell_ ? *farewell_ : std::move(failure);
  const bool was_ready = state_ == State::ready;
  drop(Result::Outcome::lost, why);
  if (was_ready) {
    events_.push_back(event::Lost{why});
    if (options_.reconnect) {
      state_ = State::waiting;
      next_attempt_ = now;  // at once: the server may well be back already
    } else {
      state_ = State::closed;
    }
    return;
  }
  attempt_failed(why, now);
}

void Connection::drop(Result::Outcome outcome, const Failure &why)
{
  if (conn_) {
    if (in_flight_)
      cancel_off_thread(conn_);
    // Non-blocking: the goodbye is written if the socket takes it, never
    // waited for.
    PQfinish(conn_);
    conn_ = nullptr;
  }
  PQclear(answer_);
  answer_ = nullptr;
  flushing_ = false;
  listening_ = false;
  std::optional<Statement> late = std::move(in_flight_);
  in_flight_.reset();
  std::deque<Statement> queued = std::move(queue_);
  queue_.clear();
  if (late && late->ticket)
    events_.push_back(event::Answer{late->ticket, Result(outcome, why)});
  for (const Statement &s : queued)
    if (s.ticket)
      events_.push_back(event::Answer{s.ticket, Result(Result::Outcome::lost, why)});
}

std::optional<Event> Connection::next_event()
{
  if (events_.empty())
    return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Result> Connection::take_answer(Ticket ticket)
{
  for (auto it = events_.begin(); it != events_.end(); ++it)
    if (auto *a = std::get_if<event::Answer>(&*it); a && a->ticket == ticket) {
      Result r = std::move(a->result);
      events_.erase(it);
      return r;
    }
  return std::nullopt;
}

int Connection::backend_pid() const
{
  return conn_ && !(state_ == State::connecting && phase_ == Phase::polling) ? PQbackendPID(conn_) : 0;
}

int Connection::socket() const { return conn_ ? PQsocket(conn_) : -1; }

event::Endpoint Connection::endpoint() const { return tried_; }

bool run_until(Connection &c, const std::function<bool()> &done, std::chrono::milliseconds limit)
{
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    if (done())
      return true;
    const Clock::time_point now = Clock::now();
    if (now >= end)
      return false;
    const int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
    ::pollfd p = c.pollfd();
    ::poll(p.fd >= 0 ? &p : nullptr, p.fd >= 0 ? 1 : 0, c.timeout_ms(std::min(left, 100)));
    c.step();
  }
}

}  // namespace pgconn
