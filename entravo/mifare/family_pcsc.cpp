#include "entravo/mifare/family_pcsc.h"

#include <PCSC/winscard.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "entravo/mifare/driver.h"
#include "entravo/status.h"

namespace pcsc {

namespace {

// The contactless "get data" command (PC/SC part 3): the card's UID.
constexpr std::uint8_t kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
// How often a pcscd that does not answer is asked again.
constexpr int kRetryMs = 2000;
// pcsc-lite's name for "tell me when readers come and go".
constexpr const char *kReadersChange = "\\\\?PnP?\\Notification";

std::string error_text(LONG rv) { return pcsc_stringify_error(rv); }

bool service_gone(LONG rv)
{
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE ||
         rv == SCARD_E_NO_READERS_AVAILABLE;
}

std::string joined(const std::vector<std::string> &names)
{
  std::string s;
  for (const std::string &n : names)
    s += (s.empty() ? "\"" : ", \"") + n + "\"";
  return s.empty() ? "none" : s;
}

// What PC/SC lists, or the error.
LONG list_readers(SCARDCONTEXT ctx, std::vector<std::string> &names)
{
  names.clear();
  DWORD size = 0;
  LONG rv = SCardListReaders(ctx, nullptr, nullptr, &size);
  if (rv == SCARD_E_NO_READERS_AVAILABLE)
    return SCARD_S_SUCCESS;
  if (rv != SCARD_S_SUCCESS)
    return rv;
  std::vector<char> buf(size + 1, '\0');
  rv = SCardListReaders(ctx, nullptr, buf.data(), &size);
  if (rv == SCARD_E_NO_READERS_AVAILABLE)
    return SCARD_S_SUCCESS;
  if (rv != SCARD_S_SUCCESS)
    return rv;
  for (const char *p = buf.data(); *p; p += std::strlen(p) + 1)
    names.emplace_back(p);
  return SCARD_S_SUCCESS;
}

bool card_in(SCARDCONTEXT ctx, const std::string &reader)
{
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  return SCardGetStatusChange(ctx, 0, &state, 1) == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT);
}

// The reader that `wanted` names among those listed: the reader of that
// name, else the only one whose name holds it; ":scan:" the first with a
// card, else the first. Empty with why set when none or several match.
std::string match_reader(SCARDCONTEXT ctx, const std::string &wanted, const std::vector<std::string> &names,
                         std::string &why)
{
  if (names.empty()) {
    why = "pcscd knows no reader";
    return {};
  }
  if (wanted == ":scan:") {
    for (const std::string &n : names)
      if (card_in(ctx, n))
        return n;
    return names.front();
  }
  std::vector<std::string> found;
  for (const std::string &n : names) {
    if (n == wanted)
      return n;
    if (n.find(wanted) != std::string::npos)
      found.push_back(n);
  }
  if (found.size() == 1)
    return found.front();
  why = found.empty() ? "no PC/SC reader is called \"" + wanted + "\"; pcscd's readers: " + joined(names)
                      : "\"" + wanted + "\" names several PC/SC readers: " + joined(found) + "; give more of the name";
  return {};
}

// The family's thread and its end of the line. The thread owns its PC/SC
// context; the door's thread only asks what card is there now (for the
// still-here check) and stops it.
class Bridge {
 public:
  explicit Bridge(std::string wanted) : wanted_(std::move(wanted)) {}
  ~Bridge() { stop(); }
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Opens the line and starts the thread: the line's path, or nothing with
  // why set.
  std::optional<std::string> start(std::string &why)
  {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      why = std::string("no pseudo-terminal for the PC/SC reader: ") + std::strerror(errno);
      return std::nullopt;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
    return std::string(name);
  }

  // The answer of the card on the reader now, as its card event carried it.
  std::optional<std::vector<std::uint8_t>> card() const
  {
    std::lock_guard<std::mutex> g(mu_);
    return card_;
  }

  void stop()
  {
    if (!thread_.joinable())
      return;
    stopping_ = true;
    // A cancel only ends a wait that has begun: asked until the thread is out.
    while (!finished_) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (ctx_)
          SCardCancel(ctx_);
      }
      cv_.notify_all();
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_for(lk, std::chrono::milliseconds(50), [this] { return finished_.load(); });
    }
    thread_.join();
    hang_up();
    if (slave_ >= 0)
      ::close(slave_);
    slave_ = -1;
  }

 private:
  // What the door should know, on its console (and in the log).
  void say(const std::string &text)
  {
    out("PC/SC: %s\n", text.c_str());
    QDEBUG(40, "PC/SC: %s", text.c_str());
  }

  void send(int kind, std::span<const std::uint8_t> data)
  {
    std::vector<std::uint8_t> frame = event_frame(kind, data);
    for (std::size_t done = 0; done < frame.size() && master_ >= 0;) {
      ssize_t n = ::write(master_, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return;
      done += static_cast<std::size_t>(n);
    }
  }

  // The line ends: the door sees its reader vanish.
  void hang_up()
  {
    if (master_ >= 0)
      ::close(master_);
    master_ = -1;
  }

  // Sleeps ms unless the door stops meanwhile; false when it does.
  bool pause(int ms)
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
    return !stopping_;
  }

  void set_context(SCARDCONTEXT ctx)
  {
    std::lock_guard<std::mutex> g(mu_);
    ctx_ = ctx;
  }

  void drop_context()
  {
    SCARDCONTEXT ctx;
    {
      std::lock_guard<std::mutex> g(mu_);
      ctx = ctx_;
      ctx_ = 0;
    }
    if (ctx)
      SCardReleaseContext(ctx);
  }

  void set_card(std::optional<std::vector<std::uint8_t>> answer)
  {
    std::lock_guard<std::mutex> g(mu_);
    card_ = std::move(answer);
  }

  // The card's answer to "get data"; empty when the card could not be read
  // (taken away in the middle, or it does not speak).
  std::vector<std::uint8_t> read_uid(SCARDCONTEXT ctx, const std::string &reader)
  {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                     &protocol) != SCARD_S_SUCCESS)
      return {};
    std::uint8_t answer[64];
    DWORD length = sizeof answer;
    LONG rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, kGetUid, sizeof kGetUid,
                            nullptr, answer, &length);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS)
      return {};
    return {answer, answer + std::min<DWORD>(length, sizeof answer)};
  }

  // Waits until pcscd answers: a context, or 0 when the door stops.
  SCARDCONTEXT connect()
  {
    bool told = false;
    while (!stopping_) {
      SCARDCONTEXT ctx = 0;
      LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
      if (rv == SCARD_S_SUCCESS) {
        set_context(ctx);
        if (told || lost_service_)
          say("pcscd answers again");
        lost_service_ = false;
        return ctx;
      }
      if (!told && !lost_service_)
        say("pcscd is not running (" + error_text(rv) + "); trying again every " + std::to_string(kRetryMs / 1000) +
            " s");
      told = true;
      if (!pause(kRetryMs))
        break;
    }
    return 0;
  }

  // The reader the door was given, waiting for it to be plugged in; empty
  // when pcscd went away meanwhile or the door stops.
  std::string find_reader(SCARDCONTEXT ctx)
  {
    bool told = false;
    while (!stopping_) {
      std::vector<std::string> names;
      LONG rv = list_readers(ctx, names);
      if (rv != SCARD_S_SUCCESS)
        return {};
      std::string why;
      std::string reader = match_reader(ctx, wanted_, names, why);
      if (!reader.empty()) {
        if (told)
          say("the reader \"" + reader + "\" is there");
        return reader;
      }
      if (!told)
        say(why + "; waiting for the reader");
      told = true;
      SCARD_READERSTATE change{};
      change.szReader = kReadersChange;
      change.dwCurrentState = static_cast<DWORD>(names.size() << 16);
      rv = SCardGetStatusChange(ctx, INFINITE, &change, 1);
      if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
        return {};
    }
    return {};
  }

  // Cards come and go until the reader is unplugged (true), pcscd goes away
  // or the door stops (false).
  bool watch(SCARDCONTEXT ctx, const std::string &reader)
  {
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    bool present = false;
    while (!stopping_) {
      LONG rv = SCardGetStatusChange(ctx, INFINITE, &state, 1);
      if (stopping_ || rv == SCARD_E_CANCELLED)
        return false;
      if (rv == SCARD_E_UNKNOWN_READER || (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_UNKNOWN)))
        return true;
      if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
        if (!service_gone(rv))
          say("waiting for cards failed (" + error_text(rv) + "); trying again");
        return false;
      }
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
      const bool now = (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
      if (now && !present) {
        std::vector<std::uint8_t> answer = read_uid(ctx, reader);
        set_card(answer.empty() ? std::nullopt : std::optional(answer));
        send(kCardEvent, answer);
      } else if (!now && present) {
        set_card(std::nullopt);
        send(kCardGone, {});
      }
      present = now;
    }
    return false;
  }

  void run()
  {
    while (!stopping_) {
      SCARDCONTEXT ctx = connect();
      if (!ctx)
        break;
      std::string reader = find_reader(ctx);
      if (!reader.empty() && watch(ctx, reader)) {
        say("the reader \"" + reader + "\" is gone (unplugged?)");
        drop_context();
        set_card(std::nullopt);
        hang_up();
        break;
      }
      drop_context();
      if (stopping_)
        break;
      if (!lost_service_)
        say("pcscd went away; trying again every " + std::to_string(kRetryMs / 1000) + " s");
      lost_service_ = true;
      set_card(std::nullopt);
      if (!pause(kRetryMs))
        break;
    }
    drop_context();
    {
      std::lock_guard<std::mutex> g(mu_);
      finished_ = true;
    }
    cv_.notify_all();
  }

  const std::string wanted_;
  int master_ = -1, slave_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SCARDCONTEXT ctx_ = 0;
  std::optional<std::vector<std::uint8_t>> card_;
  std::atomic<bool> stopping_{false}, finished_{false};
  bool lost_service_ = false;
};

// What the family keeps: its thread with the line, and the relay board's port.
struct Link : FamilyState {
  std::unique_ptr<Bridge> bridge;
  platform::SerialPort relay_port;
};

// Looks for the reader now, so that a reader that is not there stops the
// door at start as a missing serial port does; a pcscd that does not answer
// yet is waited for.
int open(Reader &r, const std::string &device)
{
  Link &link = r.state_of<Link>();
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  std::string reader = device;
  if (rv == SCARD_S_SUCCESS) {
    std::vector<std::string> names;
    rv = list_readers(ctx, names);
    std::string why;
    if (rv == SCARD_S_SUCCESS)
      reader = match_reader(ctx, device, names, why);
    else
      why = "pcscd cannot list its readers: " + error_text(rv);
    SCardReleaseContext(ctx);
    if (reader.empty()) {
      r.open_failure = why;
      return -1;
    }
    // The reader is there: healthy, as a serial reader that answered.
    r.status.setStatus(STATUS_READER, 2);
  } else if (!service_gone(rv)) {
    r.open_failure = "PC/SC does not answer: " + error_text(rv);
    return -1;
  }

  link.bridge = std::make_unique<Bridge>(reader);
  std::optional<std::string> line = link.bridge->start(r.open_failure);
  if (!line || r.port.open(*line, 9600).stage != platform::SerialPort::OpenStage::Ok) {
    if (line)
      r.open_failure = "cannot open the PC/SC reader's line " + *line;
    link.bridge.reset();
    return -1;
  }
  RDEBUG(r, 40, "PC/SC reader \"%s\" on %s", reader.c_str(), line->c_str());

  // The relay hangs on a line of its own port, if there is one.
  if (const std::optional<std::string> &relay = r.settings.relay_device) {
    platform::SerialPort::OpenResult opened = link.relay_port.open(*relay, 9600);
    if (opened.stage != platform::SerialPort::OpenStage::Ok) {
      r.open_failure = "relay_device: " + open_failure_reason(opened.stage, *relay, opened.error);
      link.bridge.reset();
      r.port.close();
      return -1;
    }
    r.dtrrts = r.settings.relay_on_rts ? "00220022" : "00110011";
    r.drive_lines(link.relay_port, "-rb");
  } else {
    QERROR("the PC/SC reader has no relay_device: the door decides cards but cannot open a door");
  }
  return 0;
}

FrameCheck check(std::span<const std::uint8_t> bytes, int silences)
{
  if (bytes[0] != kFrameStart) {
    auto start = std::find(bytes.begin(), bytes.end(), kFrameStart);
    return FrameCheck::stray(static_cast<std::size_t>(start - bytes.begin()));
  }
  if (bytes.size() < 3)
    return silences ? FrameCheck::broken(bytes.size(), "PC/SC: a frame cut short") : FrameCheck::need_more();
  const std::size_t total = 3 + bytes[2];
  if (bytes[1] != kCardEvent && bytes[1] != kCardGone)
    return FrameCheck::broken(std::min(total, bytes.size()), "PC/SC: an event of no known kind");
  if (bytes.size() < total)
    return silences ? FrameCheck::broken(bytes.size(), "PC/SC: a frame cut short") : FrameCheck::need_more();
  return FrameCheck::frame(total);
}

mifare_response parse(std::span<const std::uint8_t> frame, const int * /*seq_commands*/)
{
  mifare_response r;
  r.cmd = frame[1];
  r.len = frame[2];
  r.data.assign(frame.begin() + 3, frame.end());
  return r;
}

std::optional<std::string> card_id(Reader & /*r*/, const mifare_response &intro) { return card_identifier(intro.data); }

// Whether the card is still there is known to the thread, which watches the
// reader: it is answered with the card's own event, as a serial reader asked
// again answers.
void ask_card(Reader &r)
{
  Link &link = r.state_of<Link>();
  if (!link.bridge)
    return;
  if (std::optional<std::vector<std::uint8_t>> answer = link.bridge->card()) {
    mifare_response event;
    event.cmd = kCardEvent;
    event.len = static_cast<std::uint16_t>(answer->size());
    event.data = std::move(*answer);
    r.responses.push_back(std::move(event));
  }
}

int relay(Reader &r, int &duration, const char *cmd)
{
  Link &link = r.state_of<Link>();
  if (link.relay_port.is_open())
    return r.relay_by_lines(link.relay_port, duration, cmd);
  if (r.relay_status & 2)
    QDEBUG(2, "RELAY %s: no relay_device, the door stays shut", cmd ? cmd : "(null)");
  r.settimeout(r.relay_status ? 100 * duration : 0);
  return 0;
}

}  // namespace

std::vector<std::uint8_t> event_frame(int kind, std::span<const std::uint8_t> data)
{
  data = data.first(std::min<std::size_t>(data.size(), 255));
  std::vector<std::uint8_t> frame;
  frame.reserve(3 + data.size());
  frame.push_back(kFrameStart);
  frame.push_back(static_cast<std::uint8_t>(kind));
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  for (std::uint8_t b : data)
    frame.push_back(b);
  return frame;
}

std::string card_identifier(std::span<const std::uint8_t> answer)
{
  const bool answered = answer.size() >= 2 && answer[answer.size() - 2] == 0x90 && answer.back() == 0x00;
  const std::span<const std::uint8_t> uid = answered ? answer.first(answer.size() - 2) : answer.first(0);
  if (uid.size() == 4) {
    const std::uint8_t with_check[5] = {uid[0], uid[1], uid[2], uid[3], xorsum(uid)};
    return hex_identifier("Mx", with_check);
  }
  if (uid.size() >= 7)
    return hex_identifier("Mv", uid.first(7));
  return "Mx0000000000";
}

const ReaderFamily family = {
    .name = "PCSC",
    .types = {{.name = "PCSC"}},
    .seecard_cmd = kCardEvent,
    .check = check,
    .parse = parse,
    .new_state = []() -> std::unique_ptr<FamilyState> { return std::make_unique<Link>(); },
    .open = open,
    .card_id = card_id,
    .ask_card = ask_card,
    .relay = relay,
};

}  // namespace pcsc
