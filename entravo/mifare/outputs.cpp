// The reader as the door's output device: relay, backlight and lamps (by
// command or through DTR/RTS), beeper, display and clock. Callers speak in
// family-neutral terms; the family turns them into its commands.
#include <algorithm>
#include <cstring>

#include "entravo/mifare/driver.h"

namespace {

const char *shown(const char *s) { return s ? s : "(null)"; }

}  // namespace

void Reader::mirror_append(const char *msg)
{
  reader_display = (reader_display ? *reader_display : std::string()) + "\n" + msg;
}

int Reader::lamp_index() const { return (relay_status & 1) + ((relay_status >> 2) & 1) * 2 + (doormode == DoorMode::unlocked ? 4 : 0); }

void Reader::relay_timer_rule(int &duration, int zero_becomes)
{
  if (doormode == DoorMode::unlocked && duration == 0) {
    duration = zero_becomes;
    settimeout(5000);
  } else if (duration != 0) {
    settimeout(duration <= 3 ? 10 : 100 * duration - 290);
    duration += 1;
  }
}

void Reader::drive_lines(platform::SerialPort &lines, const char *cmd)
{
  int s = relay_status;
  // A pattern shorter than eight characters leaves the lines low for the
  // states it does not cover.
  char c = s < static_cast<int>(dtrrts.size()) ? dtrrts[static_cast<std::size_t>(s)] : '0';
  bool dtr = c & 1, rts = c & 2;
  if (lines.is_open()) {
    int err = lines.set_modem_lines(dtr, rts);
    if (err && !modem_lines_warned) {
      modem_lines_warned = true;
      QERROR("%s has no modem lines (%s): DTR/RTS cannot drive the relay or lamps", lines.path().c_str(),
             std::strerror(err));
    }
  }
  QDEBUG(2, "RELAY %s \n%s\n%*s^\n[%c]", shown(cmd), dtrrts.c_str(), s, "", c);
}

int Reader::relay_by_lines(int &duration, const char *cmd) { return relay_by_lines(port, duration, cmd); }

int Reader::relay_by_lines(platform::SerialPort &lines, int &duration, const char *cmd)
{
  drive_lines(lines, cmd);
  settimeout(relay_status ? 100 * duration : 0);
  return 0;
}

int Reader::mifare_relay_backlight(int duration, const char *cmd)
{
  QDEBUG(4, "######   dur=%3d/cmd=%s", duration, shown(cmd));
  bool on = true;
  for (const char *p = cmd; p && *p; ++p) {
    switch (*p) {
      case '+':
        on = true;
        break;
      case '-':
        on = false;
        break;
      case 'R':
      case 'r':
        if (on)
          relay_status |= 6;
        else
          relay_status &= ~6;
        break;
      case 'B':
      case 'b':
        if (on)
          relay_status |= 1;
        else
          relay_status &= ~1;
        break;
      case '*':
        relay_status = doormode == DoorMode::unlocked ? 2 : 0;
        break;
      default:
        break;
    }
  }
  // A locked door never opens.
  if (doormode == DoorMode::locked)
    relay_status &= ~2;
  QDEBUG(2, "relay - STATUS:=%d (%s.%s)", relay_status, (relay_status & 1) ? "BL" : "--",
         (relay_status & 2) ? "RY" : "--");

  return family && family->relay ? family->relay(*this, duration, cmd) : 0;
}

void Reader::mifare_beep(int msec)
{
  QDEBUG(90, "BEEP(%d)", msec);
  if (family && family->beep)
    family->beep(*this, msec);
}

int Reader::mifare_displayclr()
{
  reader_display.reset();
  if (family && family->display_clear)
    return family->display_clear(*this);
  if (debugmsgs)
    out("\n\n");
  return 0;
}

void Reader::mifare_displaystr(int row, int col, const char *msg)
{
  msg = msg ? msg : "";
  mirror_append(msg);
  if (family && family->display_text) {
    // Two rows of at most 15 characters; the reader counts rows from the bottom.
    std::size_t n = std::min<std::size_t>(std::strlen(msg), 15);
    family->display_text(*this, 1 - row, col, std::span(reinterpret_cast<const std::uint8_t *>(msg), n));
  } else if (debugmsgs) {
    out("[%s]", msg);
  }
  QDEBUG(3, "%d %d [%s]", row, col, msg);
}

void Reader::mifare_displaybig(int col, const char *msg)
{
  msg = msg ? msg : "";
  mirror_append(msg);
  if (family && family->display_text) {
    // Double-height text: the upper and lower halves of each character are
    // glyphs of their own.
    std::size_t n = std::min<std::size_t>(std::strlen(msg), 15);
    std::uint8_t upper[15], lower[15];
    for (std::size_t i = 0; i < n; ++i) {
      unsigned c = static_cast<unsigned char>(msg[i]);
      upper[i] = static_cast<std::uint8_t>((2 * c + 68) % 256);
      lower[i] = static_cast<std::uint8_t>((2 * c + 69) % 256);
    }
    family->display_text(*this, 1, col, std::span(upper, n));
    family->display_text(*this, 0, col, std::span(lower, n));
  } else {
    out("[%s]\n", msg);
  }
  QDEBUG(3, "    %d [%s]", col, msg);
}

int Reader::mifare_setclock(std::time_t datestamp)
{
  if (family && family->set_clock)
    return family->set_clock(*this, datestamp);
  return 0;
}
