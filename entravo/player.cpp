#include "player.h"

#include <algorithm>
#include <cstring>

#include "quill/qc.h"

const std::vector<std::string> cache_allow_program = {"BUZ001", "RLYJA+rb"};
const std::vector<std::string> cache_deny_program = {"BUZ007", "RLYJJ+b-r"};

int base36(int c)
{
  auto ch = static_cast<signed char>(c);
  if (ch <= '/' || ch == ':')
    return 0;
  if (ch <= '9')
    return ch - '0';
  if (ch <= 'Z')
    return ch - 55;
  return ch - 61;
}

int doorok(const char *cmd)
{
  bool mode = false, relay = false;
  for (const char *p = cmd ? cmd : ""; *p; ++p) {
    switch (*p) {
      case '*':
        relay = false;
        break;
      case '+':
        mode = true;
        break;
      case '-':
        mode = false;
        break;
      case 'R':
      case 'r':
        relay = mode;
        break;
      default:  // the backlight and anything else do not decide the door
        break;
    }
  }
  return relay ? 1 : 0;
}

int stretched(float units, float stretch, float at_most)
{
  const float t = units * stretch;
  if (!(t > 0.0f))  // negative, zero or not a number
    return 0;
  return static_cast<int>(std::min(t, at_most));
}

namespace {

// Position i of a command, or NUL beyond its end.
char at(const std::string &s, std::size_t i) { return i < s.size() ? s[i] : '\0'; }
const char *tail(const std::string &s) { return s.size() > 5 ? s.c_str() + 5 : ""; }

}  // namespace

int play_program(const std::vector<std::string> &commands, PlayerIo &io, float stretch, bool count_openings)
{
  long t_buz = 0, t_msg = 0;
  int clr = 1;
  bool domifare = true;
  int let_them_in_again = 0;
  std::string tune;  // what is left of the tune being played
  std::size_t tune_at = 0;
  const std::string *pending = nullptr;
  std::size_t next = 0;

  auto tune_left = [&] { return tune_at < tune.size(); };
  long now = io.now();
  do {
    now = io.now();

    // The tune: a note's length and the pause after it, in tenths of a second.
    if (tune_left() && t_buz <= now) {
      int d = base36(static_cast<unsigned char>(tune[tune_at++]));
      if (domifare)
        io.beep(d * 100);
      t_buz += d * 100;
      if (t_buz < now)
        t_buz = now + d * 100;
      if (tune_left())
        t_buz += base36(static_cast<unsigned char>(tune[tune_at++])) * 100;
    }

    if (!pending && next < commands.size()) {
      pending = &commands[next++];
      QDEBUG(90, ">>CMD:%s\n", pending->c_str());
      if (pending->size() <= 4)
        pending = nullptr;
    }

    // A new tune waits for the one that plays.
    if (pending && !tune_left() && at(*pending, 0) == 'B') {
      tune = tail(*pending);
      tune_at = 0;
      pending = nullptr;
    }

    if (pending && (at(*pending, 0) == 'M' || at(*pending, 0) == 'R') && t_msg <= now) {
      const std::string &cmd = *pending;
      int a = base36(static_cast<unsigned char>(at(cmd, 4)));
      bool relay = cmd[0] == 'R';
      if (io.has_display() || relay)
        t_msg += base36(static_cast<unsigned char>(at(cmd, 3))) * 100;
      if (relay) {
        int duration = stretched(static_cast<float>(a), stretch, kDayTenths);
        io.relay_backlight(duration, tail(cmd));
        if (count_openings && duration != 0)
          let_them_in_again |= doorok(tail(cmd));
      } else {
        if (clr)
          io.displayclr();
        clr = 0;
        if (domifare) {
          char c = at(cmd, 2);
          if (c == 'G')
            io.displaybig(8 * a, tail(cmd));
          else
            io.displaystr(c - '1', 8 * a, tail(cmd));
        }
      }
      clr += base36(static_cast<unsigned char>(at(cmd, 3)));
      pending = nullptr;
    }

    long when = domifare ? std::min(t_buz, t_msg) : now;

    if (pending && at(*pending, 0) != 'B' && at(*pending, 0) != 'M' && at(*pending, 0) != 'R') {
      QERROR("unexpecrted command: %s", pending->c_str());
      pending = nullptr;
    }

    if (when <= now && (pending || next >= commands.size())) {
      if (!tune_left())
        when = t_msg + t_buz - when;  // the later of the two
      else
        when = t_buz;  // the tune's next note: never spin through a pause
    }

    // Sleep in short steps so that a new card is noticed quickly; a new card
    // ends all waiting, beeping and display output for this program.
    while (domifare && io.now() < when) {
      if (io.different_card()) {
        domifare = false;
      } else {
        long left = when - io.now();
        if (left > 150)
          io.sleep(100);
        else if (left > 0)
          io.sleep(static_cast<int>(left));
      }
    }

    now = io.now();
    if (!domifare)
      t_msg = t_buz = now;
  } while (next < commands.size() || t_msg > now || t_buz > now || tune_left() || pending);

  return let_them_in_again;
}
