#include "feed.h"

#include <poll.h>

#include <variant>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "quill/qc.h"

namespace popup {

std::string formatQuery(const std::string &query, std::int64_t id)
{
  // In parentheses when negative, so that a "-" before the placeholder can
  // never turn the number into a comment.
  const std::string number = id < 0 ? "(" + std::to_string(id) + ")" : std::to_string(id);
  std::string out;
  out.reserve(query.size() + number.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && i + 1 < query.size()) {
      const char next = query[i + 1];
      if (next == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (next == 'd' || next == 'i') {
        out += number;
        ++i;
        continue;
      }
    }
    out += query[i];
  }
  return out;
}

long readColour(const char *text)
{
  if (!text)
    return kDefaultTextColour;
  std::string_view t(text);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  if (!t.empty() && t.front() == '#')
    t.remove_prefix(1);
  else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    t.remove_prefix(2);
  if (t.empty() || t.size() > 6)
    return kDefaultTextColour;
  long colour = 0;
  for (char c : t) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return kDefaultTextColour;
    colour = colour << 4 | digit;
  }
  return colour;
}

std::optional<std::int64_t> readId(const char *text)
{
  if (!text)
    return std::nullopt;
  char *end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE)
    return std::nullopt;
  return static_cast<std::int64_t>(n);
}

Feed::Feed(const DisplaySettings &s, FeedSettings fs, StopRequest &stop, Deliver deliver, Room room, std::FILE *out,
           std::FILE *err)
    : s_(s),
      fs_(std::move(fs)),
      stop_(stop),
      deliver_(std::move(deliver)),
      room_(std::move(room)),
      out_(out),
      err_(err),
      errors_(err),
      now_([] { return static_cast<std::int64_t>(platform::monotonic_ms()); })
{
  const std::string &dbname = fs_.connection.dbname;
  status_ = "connecting to " + (dbname.empty() ? std::string("the database") : dbname);
}

Feed::~Feed() { disConnectDB(); }

void Feed::ConnectDB()
{
  pgconn::Settings settings = fs_.connection;
  settings.application_name = "popup";
  // Texts are turned into the font's Latin-1 from UTF-8, whatever the
  // database's own encoding; the site's own options come first.
  settings.options += std::string(settings.options.empty() ? "" : " ") + "-c client_encoding=UTF8";
  pgconn::Options options;
  options.retry = std::chrono::milliseconds(retry_pause_ms_);
  db_ = std::make_unique<pgconn::Connection>(std::move(settings), options);
  db_->listen(fs_.channel);
  db_->listen("shutdown");
  db_->open();
  fetch_ = 0;
  reopen_at_.reset();
}

void Feed::disConnectDB()
{
  if (db_)
    db_->close();
  db_.reset();
  fetch_ = 0;
}

void Feed::failed(const std::string &line, const std::string &reason)
{
  errors_.say(line);
  setStatus(false, "no database connection: " + trimmed_end(reason));
}

void Feed::setStatus(bool ok, const std::string &status)
{
  if (ok == status_ok_ && status == status_)
    return;
  status_ok_ = ok;
  status_ = status;
  QDEBUG(40, "database: %s", status_.c_str());
  if (status_listener_)
    status_listener_(status_ok_, status_);
}

int Feed::waitfornotify(int msecs)
{
  // No database work happens before the loop asks for it.
  if (!db_ && !stop_.requested())
    ConnectDB();
  const pgconn::Clock::time_point end = pgconn::Clock::now() + std::chrono::milliseconds(std::max(msecs, 0));
  // Whole milliseconds to a time, rounded up: a wait that ends a fraction
  // early must not turn into a spin of zero-length waits.
  const auto ms_until = [](pgconn::Clock::time_point t) {
    return std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - pgconn::Clock::now()).count(), 0);
  };
  int result = 0;
  for (;;) {
    if (stop_.requested() || !db_)
      return -1;
    if (reopen_at_ && pgconn::Clock::now() >= *reopen_at_) {
      reopen_at_.reset();
      db_->open();
    }
    fetchIfDue();
    const long long left = ms_until(end);
    if (!db_->has_events()) {
      int wait = db_->timeout_ms(static_cast<int>(left));
      if (reopen_at_)
        wait = static_cast<int>(std::min<long long>(wait, ms_until(*reopen_at_)));
      ::pollfd p = db_->pollfd();
      // A signal ends the wait at once (poll is never restarted).
      ::poll(p.fd >= 0 ? &p : nullptr, p.fd >= 0 ? 1 : 0, wait);
    }
    db_->step();
    bool answered = false;
    while (db_ && !stop_.requested()) {
      std::optional<pgconn::Event> e = db_->next_event();
      if (!e)
        break;
      answered = handle(*e, result) || answered;
    }
    if (stop_.requested() || !db_)
      return -1;
    if (answered)
      return result;
    if (left == 0 || pgconn::Clock::now() >= end)
      return db_->ready() ? 0 : -1;
  }
}

bool Feed::handle(pgconn::Event &e, int &result)
{
  namespace ev = pgconn::event;
  if (auto *up = std::get_if<ev::Connected>(&e)) {
    if (up->listen_failure) {
      // Without its LISTEN the notifier would wait for nothing: the
      // connection counts as failed, and is made again a second later.
      failed("LISTEN command failed: " + up->listen_failure->text,
             "LISTEN " + up->failed_channel + " refused: " + up->listen_failure->message);
      db_->close();
      reopen_at_ = pgconn::Clock::now() + std::chrono::milliseconds(retry_pause_ms_);
      return false;
    }
    errors_.end();
    setStatus(true, "connected to " + up->endpoint.dbname);
    freshdb_ = true;
    return false;
  }
  if (auto *no = std::get_if<ev::ConnectFailed>(&e)) {
    std::string text = no->failure.text.empty() ? no->failure.message + "\n" : no->failure.text;
    failed("Connection to database '" + fs_.connection.dbname + "' failed: " + text + "\n", text);
    return false;
  }
  if (auto *lost = std::get_if<ev::Lost>(&e)) {
    // The layer connects again at once; the fetch after it catches up.
    setStatus(false, "no database connection: " + lost->failure.message);
    QERROR("database connection lost: %s", lost->failure.message.c_str());
    return false;
  }
  if (auto *refused = std::get_if<ev::ListenFailed>(&e)) {
    failed("LISTEN command failed: " + refused->failure.text,
           "LISTEN " + refused->channel + " refused: " + refused->failure.message);
    db_->close();
    reopen_at_ = pgconn::Clock::now() + std::chrono::milliseconds(retry_pause_ms_);
    return false;
  }
  if (auto *n = std::get_if<ev::Notification>(&e)) {
    std::fprintf(err_, "ASYNC NOTIFY of '%s' received from backend pid %d\n", n->channel.c_str(), n->be_pid);
    std::fflush(err_);
    if (n->channel == "shutdown")
      stop_.request();
    else
      ++notified_;
    return false;
  }
  if (auto *a = std::get_if<ev::Answer>(&e); a && a->ticket == fetch_) {
    fetch_ = 0;
    result = fetched(a->result);
    return true;
  }
  return false;
}

void Feed::fetchIfDue()
{
  if (fetch_ != 0 || !db_ || !db_->ready() || stop_.requested())
    return;
  // Rows left in the database for want of room are fetched once there is.
  const bool room = holding_ && (!room_ || room_());
  if (!freshdb_ && notified_ == 0 && !room)
    return;
  if (freshdb_)
    freshdb_ = false;
  else if (notified_ > 0)
    --notified_;
  fetch_query_ = formatQuery(fs_.querytext, seen_.floor());
  fetch_ = db_->send(fetch_query_, kFetchTimeout);
}

int Feed::fetched(const pgconn::Result &answer)
{
  std::fprintf(out_, "Q=\n---\n%s\n---\n", fetch_query_.c_str());
  std::fprintf(out_, "RES=%d\n", static_cast<int>(answer.status()));
  std::fflush(out_);
  switch (answer.outcome()) {
    case pgconn::Result::Outcome::ok:
      if (!status_ok_ && db_)
        setStatus(true, "connected to " + db_->endpoint().dbname);
      return updatelast(answer);
    case pgconn::Result::Outcome::error: {
      // The fetch itself is wrong (a site's popup_query, a table gone): the
      // notifier cannot show a door message until it is mended. Said once
      // while it repeats, in the log and in the tray.
      const std::string reason = answer.failure().message;
      errors_.say("door messages cannot be fetched: " + reason + "\n");
      QERROR("door messages cannot be fetched: %s", reason.c_str());
      setStatus(false, "door messages cannot be fetched: " + reason);
      return 0;
    }
    case pgconn::Result::Outcome::timed_out:
    case pgconn::Result::Outcome::lost:
      // The connection went with it (Lost says why); after the next connect
      // the fetch comes again.
      QERROR("the door-message fetch got no answer: %s", answer.failure().message.c_str());
      return 0;
  }
  return 0;
}

int Feed::updatelast(const pgconn::Result &res)
{
  const std::int64_t now = now_();
  const int rows = res.rows();
  if (!seen_.historyTaken()) {
    // The first fetch that finds rows: what is there already is history,
    // not news.
    std::fprintf(out_, "got %d rows\n", rows);
    std::fflush(out_);
    if (rows == 0) {
      QERROR("No rows present, swipe a card");
      return 0;
    }
    std::vector<std::int64_t> ids;
    for (int r = 0; r < rows; ++r)
      if (const std::optional<std::int64_t> id = readId(res.text(r, 0).c_str()))
        ids.push_back(*id);
    seen_.takeHistory(ids, now);
    QDEBUG(90, "door messages up to %lld taken as history", static_cast<long long>(seen_.floor()));
    return 1;
  }
  // The rows not seen yet, in id order: the fetch may return rows seen
  // before, while it looks back for rows that commit late. A NULL, and a
  // column the query does not have, read "".
  std::vector<std::pair<std::int64_t, int>> fresh;
  for (int r = 0; r < rows; ++r)
    if (const std::optional<std::int64_t> id = readId(res.text(r, 0).c_str()); id && seen_.isNew(*id))
      fresh.emplace_back(*id, r);
  std::sort(fresh.begin(), fresh.end());
  std::fprintf(out_, "got %zu rows\n", fresh.size());
  std::fflush(out_);
  holding_ = false;
  if (fresh.empty()) {
    QERROR("No rows present, swipe a card");
    seen_.settle(now);
    return 0;
  }
  for (const auto &[id, r] : fresh) {
    if (ignoredoor(readId(res.text(r, 1).c_str()).value_or(0))) {
      std::fputs("Door set to be ignored\n", out_);
      std::fflush(out_);
      seen_.take(id, now);
      continue;
    }
    if (!deliver_(rowMessage(res, r, id))) {
      // No room for more: the rest stay in the database, fetched again.
      holding_ = true;
      QDEBUG(40, "door messages from %lld wait in the database for room", static_cast<long long>(id));
      break;
    }
    seen_.take(id, now);
  }
  seen_.settle(now, holding_);
  return 1;
}

DoorMessage Feed::rowMessage(const pgconn::Result &res, int row, std::int64_t id) const
{
  DoorMessage m;
  m.id = id;
  if (!s_.picture_mode()) {
    m.name = res.text(row, 5);
    m.message = res.text(row, 10);
    m.colour = readColour(res.text(row, 11).c_str());
    m.colour2 = readColour(res.text(row, 12).c_str());
    m.alerts = res.text(row, 6);
  } else {
    m.own_image = res.text(row, 14);
  }
  const std::string sound = res.text(row, 13);
  m.sound = sound.empty() ? '\0' : sound[0];
  m.member_image = res.text(row, 9);
  return m;
}

int Feed::ignoredoor(std::int64_t doorid) const { return fs_.ignored_doors.count(doorid) ? 1 : 0; }

}  // namespace popup
