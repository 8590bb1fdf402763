// The reader as the door's output device: relay, backlight and lamps (by
// command or through DTR/RTS), beeper, display and clock. Callers speak in
// family-neutral terms; the family turns them into its commands.
#include <algorithm>
#include <cstring>

#include "entravo/mifare/core.h"
#include "quill/qc.h"

namespace {

void mirror_append(MifareState &st, const char *msg)
{
  mem_strdup_replace(&st.reader_display, "%s\n%s", st.reader_display ? st.reader_display : "", msg);
}

const char *shown(const char *s) { return s ? s : "(null)"; }

}  // namespace

int lamp_index(const MifareState &st)
{
  return (st.relay_status & 1) + ((st.relay_status >> 2) & 1) * 2 + (doormode == 2 ? 4 : 0);
}

void relay_timer_rule(MifareState &st, int &duration, int zero_becomes)
{
  (void)st;
  if (doormode == 2 && duration == 0) {
    duration = zero_becomes;
    settimeout(5000);
  } else if (duration != 0) {
    settimeout(duration <= 3 ? 10 : 100 * duration - 290);
    duration += 1;
  }
}

void drive_lines(MifareState &st, const char *cmd)
{
  int s = st.relay_status;
  // A pattern shorter than eight characters leaves the lines low for the
  // states it does not cover.
  char c = s < static_cast<int>(st.dtrrts.size()) ? st.dtrrts[static_cast<std::size_t>(s)] : '0';
  bool dtr = c & 1, rts = c & 2;
  if (st.connecttype == CT_tty && st.port.is_open()) {
    int err = st.port.set_modem_lines(dtr, rts);
    if (err && !st.modem_lines_warned) {
      st.modem_lines_warned = true;
      QERROR("%s has no modem lines (%s): DTR/RTS cannot drive the relay or lamps", st.port.path().c_str(),
             std::strerror(err));
    }
  }
  QDEBUG(2, "RELAY %s \n%s\n%*s^\n[%c]", shown(cmd), st.dtrrts.c_str(), s, "", c);
}

int relay_by_lines(MifareState &st, int &duration, const char *cmd)
{
  drive_lines(st, cmd);
  settimeout(st.relay_status ? 100 * duration : 0);
  return 0;
}

int mifare_relay_backlight(int duration, const char *cmd)
{
  MifareState &st = mifare_state;
  QDEBUG(4, "######   dur=%3d/cmd=%s", duration, shown(cmd));
  bool on = true;
  for (const char *p = cmd; p && *p; ++p) {
    switch (*p) {
    case '+': on = true; break;
    case '-': on = false; break;
    case 'R':
    case 'r':
      if (on)
        st.relay_status |= 6;
      else
        st.relay_status &= ~6;
      break;
    case 'B':
    case 'b':
      if (on)
        st.relay_status |= 1;
      else
        st.relay_status &= ~1;
      break;
    case '*': st.relay_status = doormode == 2 ? 2 : 0; break;
    default: break;
    }
  }
  // A locked door never opens.
  if (doormode == 0)
    st.relay_status &= ~2;
  QDEBUG(2, "relay - STATUS:=%d (%s.%s)", st.relay_status, (st.relay_status & 1) ? "BL" : "--",
         (st.relay_status & 2) ? "RY" : "--");

  const ReaderFamily *fam = current_family();
  int result = fam && fam->relay ? fam->relay(st, duration, cmd) : 0;
  if (st.readermode == HengYu805 || st.readermode == SL500)
    QDEBUG(2, "RELAY %s duration=%5.1f", shown(cmd), duration / 10.0);
  return result;
}

void mifare_beep(int msec)
{
  MifareState &st = mifare_state;
  QDEBUG(90, "BEEP(%d)", msec);
  if (const ReaderFamily *fam = current_family(); fam && fam->beep)
    fam->beep(st, msec);
}

int mifare_displayclr()
{
  MifareState &st = mifare_state;
  mem_free(st.reader_display);
  st.reader_display = nullptr;
  if (const ReaderFamily *fam = current_family(); fam && fam->display_clear)
    return fam->display_clear(st);
  if (st.debugmsgs)
    out("\n\n");
  return 0;
}

void mifare_displaystr(int row, int col, const char *msg)
{
  MifareState &st = mifare_state;
  msg = msg ? msg : "";
  mirror_append(st, msg);
  if (const ReaderFamily *fam = current_family(); fam && fam->display_text) {
    // Two rows of at most 15 characters; the reader counts rows from the bottom.
    std::size_t n = std::min<std::size_t>(std::strlen(msg), 15);
    fam->display_text(st, 1 - row, col, reinterpret_cast<const unsigned char *>(msg), n);
  } else if (st.debugmsgs) {
    out("[%s]", msg);
  }
  QDEBUG(3, "%d %d [%s]", row, col, msg);
}

void mifare_displaybig(int col, const char *msg)
{
  MifareState &st = mifare_state;
  msg = msg ? msg : "";
  mirror_append(st, msg);
  if (const ReaderFamily *fam = current_family(); fam && fam->display_text) {
    // Double-height text: the upper and lower halves of each character are
    // glyphs of their own.
    std::size_t n = std::min<std::size_t>(std::strlen(msg), 15);
    unsigned char upper[15], lower[15];
    for (std::size_t i = 0; i < n; ++i) {
      unsigned c = static_cast<unsigned char>(msg[i]);
      upper[i] = static_cast<unsigned char>((2 * c + 68) % 256);
      lower[i] = static_cast<unsigned char>((2 * c + 69) % 256);
    }
    fam->display_text(st, 1, col, upper, n);
    fam->display_text(st, 0, col, lower, n);
  } else {
    out("[%s]\n", msg);
  }
  QDEBUG(3, "    %d [%s]", col, msg);
}

int mifare_setclock(std::time_t datestamp)
{
  MifareState &st = mifare_state;
  if (const ReaderFamily *fam = current_family(); fam && fam->set_clock)
    return fam->set_clock(st, datestamp);
  return 0;
}
