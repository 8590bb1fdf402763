#include "door.h"

#include <algorithm>
#include <cmath>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <variant>

#include "devicefile.h"
#include "platform/clock.h"
#include "player.h"
#include "quill/qc.h"

namespace {

// The door's reader and clock, for the player. Another card, or a
// notification for the door, ends the program's waits.
class ReaderIo : public PlayerIo {
 public:
  ReaderIo(Reader &reader, std::function<bool()> notified, std::function<void(int)> idle, const std::string &card)
      : reader_(reader),
        notified_(std::move(notified)),
        idle_(std::move(idle)),
        card_(card),
        base_(platform::monotonic_ms32())
  {
  }
  long now() override { return static_cast<long>(platform::monotonic_ms32() - base_); }
  void sleep(int msec) override { idle_(msec); }
  bool has_display() override { return reader_.mifare_reader_has_display(); }
  void beep(int msec) override { reader_.mifare_beep(msec); }
  void displayclr() override { reader_.mifare_displayclr(); }
  void displaystr(int row, int col, const char *msg) override { reader_.mifare_displaystr(row, col, msg); }
  void displaybig(int col, const char *msg) override { reader_.mifare_displaybig(col, msg); }
  void relay_backlight(int duration, const char *cmd) override { reader_.mifare_relay_backlight(duration, cmd); }
  bool different_card() override { return reader_.mifare_different_card(card_) != 0 || notified_(); }

 private:
  Reader &reader_;
  std::function<bool()> notified_;
  std::function<void(int)> idle_;
  const std::string &card_;
  std::uint32_t base_;
};

}  // namespace

Prompts::Prompts(const PromptSettings &settings)
{
  for (int i = 0; i < 3; ++i) {
    msg[i] = settings.text[i];
    int len = static_cast<int>(msg[i].size());
    mpos[i] = 62 - 4 * (len < 15 ? len : 15);
  }
}

void Prompts::show(Reader &reader, DoorMode mode) const
{
  const int i = mode_index(mode);
  reader.mifare_displaybig(mpos[i], msg[i].c_str());
}

void Deadlines::start(std::uint64_t now)
{
  maintenance = now + kFirstMaintenanceMs;
  nightrun = now + kFirstNightrunMs;
  card_quiet_until = 0;
}

Door::Door(EntravoSettings s) : settings(std::move(s))
{
  reader.stop_request = &stop;
  db.stopping = [this] { return stop.requested(); };
  // The tray keeps answering while the reader or the database keep the door
  // busy.
  reader.event_pump = [this] {
    if (display.pump)
      display.pump();
  };
  db.event_pump = reader.event_pump;
}

int Door::setup()
{
  cache.createCache(settings.files.device ? settings.files.device->c_str() : nullptr);
  journal.open(device_file_name("journal.", settings.files.device ? settings.files.device->c_str() : nullptr));
  db.db_notify_listen(settings.door.channel);
  return db.getdoorstatus() < 0 ? 1 : 0;
}

int Door::run()
{
  reader.mifare_displaystr(0, 0, "Door_id:");
  reader.mifare_displaystr(0, 64, settings.door.door_id.value_or("").c_str());
  reader.mifare_relay_backlight(0, "*");
  reader.mifare_beep(200);
  reader.mifare_noisecount = 0;
  deadlines.start(platform::monotonic_ms());
  prompts.show(reader, doormode);

  while (reader.running() && !lost_database_)
    pass();
  orderly_stop();
  if (lost_database_)
    return 1;
  return reader.fault ? reader.fault->exit_code : 0;
}

int Door::wait(int msec)
{
  const std::uint64_t deadline = platform::monotonic_ms() + static_cast<std::uint64_t>(std::max(msec, 0));
  for (;;) {
    const std::uint64_t now = platform::monotonic_ms();
    const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
    std::vector<pollfd> outside = db.wait_fds();
    if (display.fds)
      for (int fd : display.fds())
        outside.push_back({fd, POLLIN, 0});
    // The wait ends early when the database has something due (an
    // attempt's or a statement's deadline).
    reader.mifare_waitforinput(db.timeout_ms(left), outside);
    db.step();
    if (reader.input_pending() || notification_waiting())
      return 1;
    if (!reader.running())
      break;
    // The display woke the wait (or the database brought something that is
    // no notification): run the clicks, then wait on for what is left.
    if (reader.outside_woke && display.pump)
      display.pump();
    if (platform::monotonic_ms() >= deadline)
      break;
  }
  if (display.pump)
    display.pump();
  return 0;
}

void Door::idle(int msec)
{
  const std::uint64_t deadline = platform::monotonic_ms() + static_cast<std::uint64_t>(std::max(msec, 0));
  for (std::uint64_t now = platform::monotonic_ms(); now < deadline; now = platform::monotonic_ms()) {
    // The database goes on meanwhile (a connection being made, the log
    // call's answer), so that it is there for the next card.
    std::vector<pollfd> fds = db.wait_fds();
    const std::size_t first_display = fds.size();
    if (display.fds)
      for (int fd : display.fds())
        fds.push_back({fd, POLLIN, 0});
    const int left = static_cast<int>(deadline - now);
    ::poll(fds.data(), fds.size(), db.timeout_ms(left));
    db.step();
    for (std::size_t i = first_display; i < fds.size(); ++i)
      if (fds[i].revents && display.pump) {
        display.pump();
        break;
      }
  }
}

bool Door::notification_waiting()
{
  if (!pending_)
    pending_ = db.db_check_notify();
  return pending_.has_value();
}

void Door::pass()
{
  wait(100);
  if (notification_waiting()) {
    Notification n = std::move(*pending_);
    pending_.reset();
    reader.mifare_relay_backlight(100, "*+b");
    deadlines.card_quiet_until = platform::monotonic_ms() + Deadlines::kCardQuietMs;
    remote_open_door(n.why);
    // No card to wait for; a card shown meanwhile is handled next.
    after_presentation({});
  } else if (reader.input_pending()) {
    std::optional<ReaderEvent> ev = reader.next_event();
    if (ev) {
      if (auto *card = std::get_if<CardPresented>(&*ev)) {
        if (!handle_card(card->id))
          return;
      } else if (auto *reply = std::get_if<ReaderReply>(&*ev)) {
        // Answers to other commands are of no interest here; a card event
        // the reader could not finish is dropped silently.
        if (reply->reply.status != 0 && reply->reply.cmd != reader.mifare_seecard_cmd())
          mifare_perror(reader, reply->reply);
      }
    }
  }
  periodic(platform::monotonic_ms());
}

bool Door::handle_card(const std::string &name)
{
  if (name.starts_with("Mx000000")) {
    std::printf("Card is not clearly presented and reader is unable to finish read. (%s)\n", name.c_str());
    std::fflush(stdout);
    return false;
  }
  reader.mifare_relay_backlight(100, "*+b");
  deadlines.card_quiet_until = platform::monotonic_ms() + Deadlines::kCardQuietMs;
  swipe(name);
  after_presentation(name);
  return true;
}

void Door::after_presentation(const std::string &name)
{
  // Nothing else happens until the card is taken away, or the front desk
  // opens the door.
  while (reader.running() && !notification_waiting() && reader.mifare_card_still_here(name))
    idle(100);
  if (!pending_ && !reader.mifare_different_card(name))
    reader.mifare_displayclr();
  prompts.show(reader, doormode);
}

void Door::periodic(std::uint64_t now)
{
  // A reader that sent garbage gets its clock and screen back at once.
  if (reader.mifare_noisecount > 40) {
    reader.mifare_noisecount = 0;
    reader.mifare_setclock(std::time(nullptr));
    reader.mifare_displayclr();
    prompts.show(reader, doormode);
  }
  if (now >= deadlines.maintenance) {
    deadlines.maintenance = now + Deadlines::kMaintenanceMs;
    reader.mifare_noisecount = 0;
    reader.mifare_setclock(std::time(nullptr));
    reader.mifare_displayclr();
    prompts.show(reader, doormode);
    // The connection is renewed beside the one in use; when that fails
    // twice the database is gone for good, and the door stops so that its
    // supervisor starts it afresh.
    db.renew();
  }
  if (db.lost())
    lost_database_ = true;
  // The door always listens on its channel, so the connection stays after a
  // card; the quiet time only puts off the nightly run.
  if (deadlines.card_quiet_until && now >= deadlines.card_quiet_until)
    deadlines.card_quiet_until = 0;
  replay_journal(now);
  if (now >= deadlines.nightrun && !deadlines.card_quiet_until) {
    deadlines.nightrun = now + Deadlines::kNightrunMs;
    if (settings.door.nightrun)
      db.dbexec("SELECT nightrun();");
  }
}

void Door::replay_journal(std::uint64_t now)
{
  // A batch whose connection was replaced meanwhile is never answered: it
  // is given up once every answer would have come.
  if (replaying_ > 0 && now >= replay_sent_at_ + kStatementTime.count() + 1000) {
    replaying_ = 0;
    ++replay_batch_;
  }
  if (replaying_ > 0 || journal.empty() || now < replay_after_ || deadlines.card_quiet_until || !db.connected())
    return;
  replay_failed_ = false;
  replay_sent_at_ = now;
  // The answers come in the order sent, so each one recorded is the oldest.
  // After a failure the rest of the batch is sent again later, which the
  // database takes as repeats.
  auto answered = [this, batch = ++replay_batch_](const std::optional<std::string> &failure) {
    if (batch != replay_batch_)
      return;
    --replaying_;
    if (replay_failed_)
      return;
    if (!failure) {
      journal.recorded_oldest();
      if (!replay_failure_.empty())
        QERROR("offline journal: the database records swipes again");
      replay_failure_.clear();
      return;
    }
    replay_failed_ = true;
    replay_after_ = platform::monotonic_ms() + kReplayRetryMs;
    if (*failure != replay_failure_)
      QERROR("offline journal: %s could not record a swipe (%s); %zu swipe(s) kept, tried again every %d s",
             settings.swipe.offlinelog_function.c_str(), failure->c_str(), journal.size(),
             static_cast<int>(kReplayRetryMs / 1000));
    replay_failure_ = *failure;
  };
  const std::size_t batch = std::min(journal.size(), kReplayBatch);
  for (std::size_t i = 0; i < batch && db.record_offline_swipe(journal.at(i), answered); ++i)
    ++replaying_;
}

int Door::remote_open_door(const std::string &why)
{
  if (why == "DELTA") {
    reader.mifare_relay_backlight(stretched(11, settings.door.relay_stretch, kDayTenths), "*");
    return 0;
  }
  if (doormode == DoorMode::locked)
    doormode = DoorMode::active;  // a locked door's relay would never close
  std::printf("\n OPEN DOOR! \n\n");
  std::fflush(stdout);
  reader.mifare_relay_backlight(stretched(11, settings.door.relay_stretch, kDayTenths), "+rb");
  reader.mifare_displaybig(6, "    ENTER    ");
  int st = db.getdoorstatus();
  wait(stretched(500, settings.door.relay_stretch, kDayMs));
  wait(stretched(500, settings.door.relay_stretch, kDayMs));
  return st < 0 ? 1 : 0;
}

int Door::play(const std::vector<std::string> &program, const std::string &cardserial, bool database_program)
{
  ReaderIo io(
      reader, [this] { return notification_waiting(); }, [this](int msec) { idle(msec); }, cardserial);
  return play_program(program, io, settings.door.relay_stretch, database_program);
}

void Door::swipe(const std::string &cardserial)
{
  Decision d = decide(db, cache, status, cardserial);
  if (d.by == Decision::By::cache) {
    // Written before the reader plays it (the database learns of it later),
    // on disk once the answer is under way: a slow disk never holds the card.
    journal.append({settings.swipe.door_id, cardserial, journal_time_now(), d.program == cache_allow_program}, false);
    play(d.program, cardserial, false);
    journal.sync();
    std::fflush(stdout);
    return;
  }
  // The log function runs in the database while the program plays.
  db.swipe_processlog_async_start();
  std::printf("ROWS=%d CMD=\"%s\"\n", static_cast<int>(d.program.size()), "<NULL>");
  std::fflush(stdout);
  int opened = play(d.program, cardserial, true);
  cache.recordCardInCache(cardserial.c_str(), opened);
  db.swipe_processlog_async_end();
  std::fflush(stdout);
  if (d.by == Decision::By::remote)
    db.copy_remote_entry(cardserial);
}

void Door::orderly_stop()
{
  reader.responses.clear();
  reader.mifare_displayclr();
  db.disConnectDB();
  prompts.show(reader, DoorMode::locked);
  // The reader goes on showing the locked prompt by itself; the copy kept
  // for the status window has no reader any more.
  reader.reader_display.reset();
  status.setStatus(STATUS_BOTH, -1);
  cache.freeCache();
}
