// Frames to replies and commands to frames: the byte loop that asks the
// family's check where a frame ends, the response queue, the command exchange
// with its retries and the reader's health, the main loop's wait and the
// reader's events, and the names of codes for log lines. Everything that
// differs between reader families is asked of the family.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "entravo/mifare/driver.h"
#include "entravo/status.h"
#include "quill/qcdebug.h"

namespace {

// A flood of frames (a stuck reader, a looped-back line) must not hold a
// request forever; what is left is read by the next request.
constexpr int kMaxFramesPerRequest = 200;
// How long a request waits for the first byte of an answer.
constexpr int kFirstByteMs = 400;
// Bytes that have arrived already are taken in this many at a time.
constexpr int kReadAhead = 512;

const char *find_name(std::span<const CodeName> table, int code)
{
  for (const CodeName &c : table)
    if (c.code == code)
      return c.name;
  return nullptr;
}

}  // namespace

void out(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
  std::fflush(stdout);
}

void out_bytes(const void *bytes, std::size_t n)
{
  if (n)
    std::fwrite(bytes, 1, n, stdout);
  std::fflush(stdout);
}

// --- reading ------------------------------------------------------------------

void Reader::count_noise(std::span<const std::uint8_t> bytes, void (*echo)(std::span<const std::uint8_t>))
{
  if (echo && debugmsgs)
    echo(bytes);
}

std::optional<mifare_response> Reader::readmsg()
{
  if (!family) {
    QERROR("unimplemented");
    fail(1, "this reader not implemented");
    return std::nullopt;
  }
  std::size_t skipped = 0;
  int silences = 0;
  for (;;) {
    if (!rx.empty()) {
      FrameCheck c = family->check(rx, silences);
      const std::size_t n = std::clamp<std::size_t>(c.size, 1, rx.size());
      if (c.kind == FrameCheck::Frame) {
        if (!c.why.empty())
          QERROR("%s", c.why.c_str());
        mifare_response r = family->parse(std::span(rx).first(n), seqbuffer.data());
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
        // A line or burst that ended because the door is stopping is not a card.
        if (family->quiet_ms && !running())
          return std::nullopt;
        return r;
      }
      if (c.kind == FrameCheck::Invalid) {
        if (c.stray_bytes) {
          mifare_noisecount += static_cast<int>(c.counted);
          count_noise(std::span(rx).first(n), family->echo_noise);
          rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
          // Noise without end must not hold the loop: give up and let it
          // come back.
          skipped += n;
          if (skipped >= kIbufSize)
            return std::nullopt;
          continue;
        }
        if (!c.why.empty()) {
          if (c.always)
            QERROR("%s", c.why.c_str());
          else
            RERROR(*this, "%s", c.why.c_str());
        }
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
        return std::nullopt;
      }
      // Every family ends a frame within three silences; a check that does
      // not is not trusted with the line.
      if (silences > 3) {
        rx.clear();
        return std::nullopt;
      }
    }
    int b = readbyte();
    if (b < 0) {
      if (rx.empty())
        return std::nullopt;
      ++silences;
      continue;
    }
    rx.push_back(static_cast<std::uint8_t>(b));
    silences = 0;
    // What has arrived already goes in with it: the check then looks at a
    // burst once, not once per byte.
    for (int more = 0; more < kReadAhead; ++more) {
      if ((b = byte_now()) < 0)
        break;
      rx.push_back(static_cast<std::uint8_t>(b));
    }
  }
}

bool Reader::input_pending() const
{
  return !responses.empty() || !rx.empty() || port.has_lookahead() || source_lookahead >= 0;
}

void Reader::check_relay_timer()
{
  if (gettimeout())
    mifare_relay_backlight(0, "*");
}

std::optional<mifare_response> Reader::mifare_get_response(int cmd, int flags)
{
  check_relay_timer();
  const bool any = flags < 0;
  if (any)
    flags &= static_cast<int>(0xFF000000u);
  const bool peek = !any && (flags & RESP_PEEK);

  for (auto it = responses.begin(); it != responses.end(); ++it) {
    if (any || it->cmd == cmd) {
      mifare_response r = *it;
      if (!peek)
        responses.erase(it);
      return r;
    }
  }
  if (flags & RESP_QUEUED_ONLY)
    return std::nullopt;
  if (!(flags & RESP_NOWAIT))
    waitforinput(kFirstByteMs);

  const int quiet = family ? family->quiet_ms : 0;
  for (int frames = 0; frames < kMaxFramesPerRequest && (!rx.empty() || waitforinput(quiet)); ++frames) {
    std::optional<mifare_response> r = readmsg();
    if (!r)
      return std::nullopt;
    if (r->cmd == cmd && !(flags & RESP_PEEK))
      return r;
    responses.push_back(*r);
    if (r->cmd == cmd) {
      if (debugmsgs)
        out("POP %p : cmd=0x%02x / st=0x%02x / l=%d\n ", static_cast<const void *>(&responses.back()), r->cmd,
            r->status, r->len);
      return r;
    }
    if (!running())
      break;
  }
  return std::nullopt;
}

// Reads what the reader sends into the queue: until the reply to `want` is
// there, the input stops, or the frame limit is reached. A framed reply is
// handed on the moment it is whole; only families whose frames end by
// silence wait their quiet time for more.
void Reader::collect(int want)
{
  waitforinput(kFirstByteMs);
  const int quiet = family ? family->quiet_ms : 0;
  for (int frames = 0; frames < kMaxFramesPerRequest && (!rx.empty() || waitforinput(quiet)); ++frames) {
    std::optional<mifare_response> r = readmsg();
    if (!r)
      return;
    responses.push_back(std::move(*r));
    if (responses.back().cmd == want || !running())
      return;
  }
}

std::optional<ReaderEvent> Reader::next_event()
{
  if (responses.empty()) {
    const int quiet = family ? family->quiet_ms : 0;
    for (int frames = 0; frames < kMaxFramesPerRequest && (!rx.empty() || waitforinput(quiet)); ++frames) {
      std::optional<mifare_response> r = readmsg();
      if (!r)
        break;
      responses.push_back(std::move(*r));
      if (!running())
        break;
    }
  }
  if (responses.empty())
    return std::nullopt;
  mifare_response r = std::move(responses.front());
  responses.pop_front();
  QDEBUG(99, "MAIN : cmd=0x%02x / st=0x%02x\n", r.cmd, r.status);
  if (r.status == 0 && r.cmd == (seecard_cmd & 0xFFFF)) {
    if (std::optional<std::string> id = mifare_getcardid(r))
      return CardPresented{std::move(*id)};
    return std::nullopt;
  }
  return ReaderReply{std::move(r)};
}

// --- writing ------------------------------------------------------------------

void Reader::write_raw(std::span<const std::uint8_t> bytes)
{
  if (vanished || byte_source)
    return;
  if (port.write_all(bytes.data(), bytes.size()) < bytes.size())
    winioerror(errno);
}

void Reader::sendbuf(const Command &command)
{
  if (event_pump)
    event_pump();
  if (!family) {
    out("this reader not implemented\n");
    fail(1, "");
    return;
  }
  if (!family->encode) {
    QERROR("can't send to this reader - not supported");
  } else {
    if (family->sequenced) {
      seq = (seq + 1) % 8;
      seqbuffer[static_cast<std::size_t>(seq)] = command.code;
    }
    std::vector<std::uint8_t> wire = family->encode(command, seq);
    // A device that has gone was reported once; writing to it again would
    // only repeat that.
    if (!vanished && !byte_source) {
      std::size_t done = port.write_all(wire.data(), wire.size());
      if (done < wire.size()) {
        winioerror(errno);
        RERROR(*this, "incomplete write! %d of %d", static_cast<int>(done), static_cast<int>(wire.size() - done));
      }
    }
    ++sendcnt;
    last_frame = std::move(wire);
  }
  collect(command.code);
  // A reply to command 0 is nobody's.
  auto nobodys = std::find_if(responses.begin(), responses.end(), [](const mifare_response &r) { return r.cmd == 0; });
  if (nobodys != responses.end())
    responses.erase(nobodys);
}

int Reader::sendcmd(const Command &command)
{
  const int code = command.code;
  if (!family || !family->encode) {
    QERROR("unhandled hardware");
    fail(1, "");
    return -1;
  }
  out("SENDCMD:");

  int result = -1;
  // The first attempt is always made, so that what the stop sequence sends
  // (the locked prompt) still reaches the reader after the run flag dropped;
  // only the retries give way to a stop.
  for (int attempt = 0; attempt < max_tries - 1 && (attempt == 0 || running()); ++attempt) {
    sendbuf(command);
    std::optional<mifare_response> r = mifare_get_response(code, 0);
    if (r) {
      result = r->status;
      if (result) {
        mifare_perror(*this, *r);
        status.setStatus(STATUS_READER, -2);
      }
      status.setStatus(STATUS_READER, 2);
    } else {
      result = -1;
      if (debugmsgs) {
        QERROR("no response from card reader 0x%04x (%s)", code, cmdname(code));
        status.setStatus(STATUS_READER, -2);
      }
    }
    if (result == 0)
      break;
  }
  if (result == 0)
    successes = successes < 0 ? 1 : std::min(successes + 1, 100);
  else
    successes = successes > 0 ? 0 : std::max(successes - 1, -100);
  if (successes <= 0)
    status.setStatus(STATUS_READER, -2);
  return result;
}

std::optional<mifare_response> Reader::exchange_retry_once(const Command &command)
{
  sendbuf(command);
  std::optional<mifare_response> r = mifare_get_response(command.code, 0);
  if (!r || r->status) {
    sendbuf(command);
    r = mifare_get_response(command.code, 0);
  }
  return r;
}

// --- the main loop's wait -------------------------------------------------------

int Reader::mifare_waitforinput(int msec, std::span<const pollfd> outside_fds)
{
  outside = outside_fds;
  outside_woke = false;
  if (event_pump)
    event_pump();
  check_relay_timer();
  int result;
  if (input_pending()) {
    result = 1;
  } else if (int polled = family && family->poll ? family->poll(*this, msec) : -1; polled >= 0) {
    result = polled;
  } else {
    result = msec > 0 && wait_input(msec) != Input::None ? 1 : 0;
  }
  outside = {};
  return result || outside_woke ? 1 : 0;
}

int Reader::poll_loop(int &msec, const Command &ask)
{
  while (msec > 10) {
    if (wait_input(10) != Input::None)
      return 1;
    check_relay_timer();
    if (!responses.empty())
      return 1;
    sendbuf(ask);
    if (wait_input(100) != Input::None)
      return 1;
    msec -= 200;
  }
  return -1;
}

// --- names ----------------------------------------------------------------------

const char *Reader::cmdname(int n)
{
  if (!family || family->commands.empty())
    return "";
  int code = n & family->command_mask;
  if (const char *name = find_name(family->commands, code))
    return name;
  std::snprintf(cmdname_buf, sizeof cmdname_buf, family->command_fmt, code);
  return cmdname_buf;
}

const char *Reader::statusname(int n)
{
  int code = n & 0xFF;
  if (family)
    if (const char *name = find_name(family->statuses, code))
      return name;
  std::snprintf(statusname_buf, sizeof statusname_buf, "(status 0x%02X)", code);
  return statusname_buf;
}

void Reader::mifare_perror_raw(const char *file, int line, const char *func, const mifare_response &resp)
{
  debug_error(file, line, func, "READER: %x.%x = %s:%s\n", resp.cmd, resp.status, cmdname(resp.cmd),
              statusname(resp.status));
}
