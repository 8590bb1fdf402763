#include "db.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <variant>

#include "platform/clock.h"
#include "quill/qc.h"
#include "status.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kDoorQuery = "SELECT status FROM door where id=$1";
// While the database cannot be reached it is tried again this often.
constexpr std::chrono::milliseconds kRetry{5000};
// The renewal's two attempts are this far apart.
constexpr std::chrono::milliseconds kRenewRetry{1000};
// The nightly run may take its time: the door is not held while it runs,
// and a card meanwhile waits behind it within its own bound.
constexpr std::chrono::milliseconds kNightrunTime{60000};

void no_connection()
{
  std::fputs("Failed to initalise database conncetion\n", stderr);
  std::fflush(stderr);
}

void print_connecting(const std::string &target)
{
  std::printf("connecting to:%s%s\n", target.empty() ? "" : " ", target.c_str());
  std::fflush(stdout);
}

// How a local connect went, on the console: the outcome and where it went
// (never the password).
void print_outcome(bool ok, const pgconn::event::Endpoint &e, const std::string &opts)
{
  std::printf("\naSync connection status: %s\n", ok ? "PGRES_POLLING_OK" : "PGRES_POLLING_FAILED");
  std::fflush(stdout);
  std::printf("host=%s port=%s options=%s dbname=%s user=%s\n", e.host.c_str(), e.port.c_str(), opts.c_str(),
              e.dbname.c_str(), e.user.c_str());
  std::fflush(stdout);
}

void print_connect_failed(const std::string &dbname, const pgconn::Failure &f)
{
  std::string text = f.text.empty() ? f.message : f.text;
  if (text.empty() || text.back() != '\n')
    text += '\n';
  std::fprintf(stderr, "Connection to database '%s' failed: %s\nCheck config file has correct db_name/db_host etc\n",
               dbname.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace

Database::Database(const DatabaseSettings &settings, const SwipeSettings &swipe, Status &status, DoorMode &doormode)
    : settings_(settings), swipe_(swipe), status_(status), doormode_(doormode)
{
}

Database::~Database() = default;

std::unique_ptr<pgconn::Connection> Database::make_local(bool reconnect) const
{
  auto c = std::make_unique<Connection>(settings_.local, pgconn::Options{reconnect, kRetry, kStatementTime});
  if (channel_)
    c->listen(*channel_);
  return c;
}

// --- what the connections bring ------------------------------------------------------

void Database::take_events(Connection &c, bool renewal)
{
  const bool remote = &c == remote_.get();
  while (std::optional<pgconn::Event> e = c.next_event()) {
    if (auto *a = std::get_if<pgconn::event::Answer>(&*e)) {
      if (auto h = handlers_.find(a->ticket); h != handlers_.end()) {
        AnswerHandler handle = std::move(h->second);
        handlers_.erase(h);
        handle(a->result);
      } else {
        answers_[a->ticket] = std::move(a->result);
      }
    } else if (auto *n = std::get_if<pgconn::event::Notification>(&*e)) {
      heard_.push_back(n->channel);
    } else if (auto *connecting = std::get_if<pgconn::event::Connecting>(&*e)) {
      if (remote)
        continue;
      print_connecting(connecting->target);
      // The remote connection is renewed with every local connect.
      if (settings_.remote) {
        if (!remote_)
          remote_ = std::make_unique<Connection>(*settings_.remote, pgconn::Options{false, kRetry, kStatementTime});
        if (remote_->state() != Connection::State::connecting)
          remote_->open();
      }
    } else if (auto *up = std::get_if<pgconn::event::Connected>(&*e)) {
      if (remote)
        continue;
      print_outcome(true, up->endpoint, settings_.local_opts);
      on_connected(*up);
      if (renewal) {
        finish_renewal();
        renewal = false;  // what follows came from the connection now in use
      }
    } else if (auto *f = std::get_if<pgconn::event::ConnectFailed>(&*e)) {
      on_connect_failed(*f, remote);
      if (renewal) {
        if (--renew_attempts_left_ <= 0) {
          renewal_.reset();
          renew_at_.reset();
          lost_ = true;
          return;
        }
        renew_at_ = pgconn::Clock::now() + kRenewRetry;
      }
    } else if (auto *lost = std::get_if<pgconn::event::Lost>(&*e)) {
      if (!remote)
        QDEBUG(40, "database connection lost: %s", lost->failure.message.c_str());
    } else if (auto *lf = std::get_if<pgconn::event::ListenFailed>(&*e)) {
      QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), lf->failure.text.c_str());
      status_.setStatus(STATUS_DATABASE, -6);
    }
  }
}

// A connection that listens is a healthy database; one whose LISTEN failed
// still decides cards, but cannot open the door remotely.
void Database::on_connected(const pgconn::event::Connected &up)
{
  if (up.listen_failure) {
    QERROR("got error %d:%s", static_cast<int>(PGRES_FATAL_ERROR), up.listen_failure->text.c_str());
    status_.setStatus(STATUS_DATABASE, -6);
    return;
  }
  status_.setStatus(STATUS_DATABASE, 6);
}

void Database::on_connect_failed(const pgconn::event::ConnectFailed &f, bool remote)
{
  const pgconn::Settings &s = remote ? *settings_.remote : settings_.local;
  const std::string name = f.endpoint.dbname.empty() ? s.dbname : f.endpoint.dbname;
  if (!remote) {
    print_outcome(false, f.endpoint, settings_.local_opts);
    status_.setStatus(STATUS_DATABASE, -6);
  }
  print_connect_failed(name, f.failure);
}

// The renewed connection listens: it takes the place of the one in use,
// which goes with everything it heard up to then kept.
void Database::finish_renewal()
{
  std::unique_ptr<Connection> old = std::move(local_);
  local_ = std::move(renewal_);
  local_->set_options(pgconn::Options{true, kRetry, kStatementTime});
  renew_at_.reset();
  lost_ = false;
  if (old) {
    old->step();
    take_events(*old, false);
    old->close();
    take_events(*old, false);
  }
}

// --- the connection ------------------------------------------------------------------

void Database::step()
{
  if (renew_at_ && renewal_ && pgconn::Clock::now() >= *renew_at_) {
    renew_at_.reset();
    renewal_->open();
  }
  for (Connection *c : {local_.get(), renewal_.get(), remote_.get()})
    if (c)
      c->step();
  if (local_)
    take_events(*local_, false);
  if (renewal_)
    take_events(*renewal_, true);
  if (remote_)
    take_events(*remote_, false);
}

std::vector<pollfd> Database::wait_fds() const
{
  std::vector<pollfd> fds;
  for (const Connection *c : {local_.get(), renewal_.get(), remote_.get()})
    if (c)
      if (pollfd p = c->pollfd(); p.fd >= 0)
        fds.push_back(p);
  return fds;
}

int Database::timeout_ms(int at_most) const
{
  int ms = at_most;
  for (const Connection *c : {local_.get(), renewal_.get(), remote_.get()})
    if (c)
      ms = std::min(ms, c->timeout_ms(at_most));
  if (renew_at_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*renew_at_ - pgconn::Clock::now()).count();
    ms = std::min<long long>(ms, std::max<long long>(left, 0));
  }
  return ms;
}

bool Database::connecting() const { return local_ && local_->state() == Connection::State::connecting; }

void Database::connect_soon()
{
  if (!local_)
    local_ = make_local(true);
  local_->open_if_down();
  take_events(*local_, false);
}

void Database::drop_local()
{
  if (!local_) {
    connect_soon();
    return;
  }
  // A connection that is being made anew already is left to it.
  if (local_->ready())
    local_->open();
  else
    local_->open_if_down();
  take_events(*local_, false);
}

void Database::renew()
{
  if (renewal_ || connecting())
    return;
  renewal_ = make_local(false);
  renew_attempts_left_ = 2;
  renew_at_.reset();
  renewal_->open();
  take_events(*renewal_, true);
}

int Database::ConnectDB(bool wait_remote)
{
  renewal_.reset();
  renew_at_.reset();
  if (!local_)
    local_ = make_local(true);
  local_->open();
  take_events(*local_, false);
  auto waiting = [&] {
    return connecting() || (wait_remote && remote_ && remote_->state() == Connection::State::connecting);
  };
  // At most one server's connect time: with a list of servers that do not
  // answer, the attempt goes on in the background. The tray answers
  // meanwhile, and a stop ends the wait.
  int seconds = settings_.local.connect_timeout_seconds;
  if (wait_remote && settings_.remote)
    seconds = std::max(seconds, settings_.remote->connect_timeout_seconds);
  const auto until = pgconn::Clock::now() + std::chrono::seconds(seconds);
  while (waiting() && !(stopping && stopping()) && pgconn::Clock::now() < until) {
    if (event_pump)
      event_pump();
    std::vector<pollfd> fds = wait_fds();
    ::poll(fds.data(), fds.size(), timeout_ms(100));
    step();
  }
  return connected() ? 0 : 1;
}

int Database::reConnectDB()
{
  int rc = 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = ConnectDB();
    if (rc == 0)
      return 0;
    platform::sleep_ms(1000);
  }
  return rc;
}

void Database::disConnectDB()
{
  if (!local_)
    return;
  local_->close();
  take_events(*local_, false);
}

void Database::db_notify_listen(const std::optional<std::string> &channel)
{
  channel_ = channel;
  local_ = make_local(true);
  // Start-up waits for the local connection (no card is decided yet); the
  // remote one is made in the background.
  ConnectDB(false);
}

int Database::db_socket() const { return connected() ? local_->socket() : -1; }

// --- statements ------------------------------------------------------------------------

pgconn::Result Database::run(Connection &c, const std::string &sql, std::vector<pgconn::Value> params,
                             std::chrono::milliseconds timeout, const std::function<void()> &each_wait)
{
  const pgconn::Ticket t = c.send(sql, std::move(params), timeout);
  return await(t, each_wait);
}

// The answer comes within the statement's own time (the connection sees to
// it); meanwhile every connection goes on and the tray answers.
pgconn::Result Database::await(pgconn::Ticket ticket, const std::function<void()> &each_wait)
{
  for (;;) {
    step();
    if (auto it = answers_.find(ticket); it != answers_.end()) {
      pgconn::Result r = std::move(it->second);
      answers_.erase(it);
      return r;
    }
    if (each_wait)
      each_wait();
    if (event_pump)
      event_pump();
    std::vector<pollfd> fds = wait_fds();
    ::poll(fds.data(), fds.size(), timeout_ms(100));
  }
}

int Database::getdoorstatus()
{
  const DoorMode before = doormode_;
  if (!connected()) {
    connect_soon();
    no_connection();
    return -1;
  }
  std::time_t started = std::time(nullptr);
  // The door id goes to the server as a parameter, never as SQL text.
  const std::string id = settings_.door_id.value_or("");
  QDEBUG(80, "Query: %s\n", (std::string(kDoorQuery) + " [$1 = '" + id + "']").c_str());
  pgconn::Result res = run(*local_, kDoorQuery, {settings_.door_id}, kStatementTime);
  if (res.ok()) {
    take_door_mode(res);
  } else {
    // The mode stays; a connection that broke or hung is made anew by
    // itself.
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(res.status()));
    QDEBUG(40, "Doorstatus failed: %s\n", res.failure().text.c_str());
  }
  QDEBUG(90, "elapsed: %ds", static_cast<int>(std::time(nullptr) - started));
  return doormode_ != before ? 1 : 0;
}

// Takes the door's mode from the first row. Only 0, 1 and 2 are door modes: any
// other value would index past the prompt and mode-name tables, so the door
// keeps the mode it has and the value is reported.
void Database::take_door_mode(const pgconn::Result &res)
{
  const std::string id = settings_.door_id.value_or("");
  const int now = mode_index(doormode_);
  if (res.rows() < 1 || res.columns() < 1)
    return;  // no row for this door: the mode stays as it is
  if (res.is_null(0, 0)) {
    QERROR("door %s has no status; the door mode stays %d", id.c_str(), now);
    return;
  }
  const std::string text = res.text(0, 0);
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  const std::optional<DoorMode> mode = door_mode_of(value);
  if (end == text.c_str() || *end != '\0' || errno != 0 || !mode) {
    QERROR(
        "door %s has status %s, which is no door mode (0 locked, 1 active, 2 unlocked); the "
        "door mode stays %d",
        id.c_str(), text.c_str(), now);
    return;
  }
  doormode_ = *mode;
}

std::optional<Notification> Database::db_check_notify()
{
  // What the socket holds is taken in first; a wait on it does not wake
  // again for it.
  if (heard_.empty())
    step();
  if (heard_.empty())
    return std::nullopt;
  // While the log call sent before the display program is still under way,
  // the door's mode is not read: the notification waits for it, and the
  // program plays on without waiting for the database.
  if (processlog_ && !answers_.count(processlog_))
    return std::nullopt;
  std::string channel = std::move(heard_.front());
  heard_.pop_front();
  return Notification{getdoorstatus() == 1 ? std::string("DELTA") : channel};
}

void Database::dbexec(const std::string &cmd)
{
  if (!connected()) {
    connect_soon();
    no_connection();
    return;
  }
  QDEBUG(80, "Query: %s\n", cmd.c_str());
  auto report = [cmd](const pgconn::Result &r) {
    if (r.ok())
      return;
    QDEBUG(40, "PQResultStates: %s\n", PQresStatus(r.status()));
    QDEBUG(40, "%s failed: %s\n", cmd.c_str(), r.failure().text.c_str());
  };
  const pgconn::Ticket t = local_->send(cmd, {}, kNightrunTime);
  handlers_[t] = [this, cmd, report](const pgconn::Result &r) {
    report(r);
    // Once more on the connection that refused it: it is healthy, and a new
    // one would only cost the door time. A connection that broke or hung is
    // made anew by itself.
    if (r.outcome() == pgconn::Result::Outcome::error && connected())
      handlers_[local_->send(cmd, {}, kNightrunTime)] = report;
  };
  take_events(*local_, false);
}
