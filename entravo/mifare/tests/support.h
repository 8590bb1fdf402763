// Shared fixtures of the reader driver's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "entravo/mifare/family.h"
#include "entravo/runstate.h"
#include "entravo/status.h"
#include "quill/qc.h"

namespace mtest {

using Bytes = std::vector<std::uint8_t>;

// Sets settings for one test and unsets them afterwards.
class Settings {
 public:
  Settings() = default;
  Settings(std::initializer_list<std::pair<const char *, const char *>> kv)
  {
    for (auto &[k, v] : kv)
      set(k, v);
  }
  ~Settings()
  {
    for (const std::string &k : keys_)
      qcconfig_setvalue(k.c_str(), nullptr);
  }
  void set(const char *key, const char *value)
  {
    qcconfig_setvalue(key, value);
    keys_.emplace_back(key);
  }

 private:
  std::vector<std::string> keys_;
};

// A fresh reader, a running door in mode 1.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void fresh()
  {
    reader.reset();
    status = Status{};
    doormode = DoorMode::active;
    stop = StopRequest{};
    reader = std::make_unique<Reader>(status, doormode);
    reader->stop_request = &stop;
  }
  // The door's mode as the tables of the tests count it (0 locked, 1
  // active, 2 unlocked).
  void set_door_mode(int mode) { doormode = *door_mode_of(mode); }
  Reader &r() { return *reader; }
  // Opens path for mode the way set-up would, with the per-family settings.
  void open_as(readermode_t mode, const std::string &path, int baudspeed = -1)
  {
    reader->select_family(mode);
    ASSERT_EQ(reader->openserial(path.c_str(), baudspeed), 0) << path;
  }

  Status status;
  DoorMode doormode = DoorMode::active;
  StopRequest stop;
  std::unique_ptr<Reader> reader;
};

// A raw pseudo-terminal whose master side the test plays.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty()
  {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      termios t{};
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty()
  {
    if (master >= 0)
      close(master);
    if (slave >= 0)
      close(slave);
  }
  void send(const Bytes &b) const { (void)!write(master, b.data(), b.size()); }
  void hang_up()
  {
    close(master);
    master = -1;
  }
  // Everything the host wrote so far (waits up to timeout_ms for the first byte).
  Bytes drain(int timeout_ms = 200) const;
};

inline Bytes Pty::drain(int timeout_ms) const
{
  Bytes out;
  pollfd p{master, POLLIN, 0};
  int wait = timeout_ms;
  while (poll(&p, 1, wait) == 1 && (p.revents & POLLIN)) {
    std::uint8_t buf[512];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0)
      break;
    out.insert(out.end(), buf, buf + n);
    wait = 20;
  }
  return out;
}

inline std::string text_of(const std::optional<std::string> &t) { return t ? *t : std::string("(null)"); }

inline std::string hex(const Bytes &b)
{
  std::string s;
  char h[4];
  for (std::uint8_t c : b) {
    std::snprintf(h, sizeof h, "%s%02X", s.empty() ? "" : " ", c);
    s += h;
  }
  return s;
}

}  // namespace mtest
