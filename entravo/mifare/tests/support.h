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
#include <variant>
#include <vector>

#include "entravo/mifare/family.h"
#include "entravo/runstate.h"
#include "entravo/status.h"

namespace mtest {

using Bytes = std::vector<std::uint8_t>;

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// The reader's settings read from these pairs, or what refuses them.
inline std::variant<ReaderSettings, std::string> read_settings(const SettingPairs &pairs)
{
  return read_reader_settings([&pairs](const char *key) -> const char * {
    const char *value = nullptr;
    for (const auto &[k, v] : pairs)
      if (k == key)
        value = v.c_str();
    return value;
  });
}

// The same for a reader that the test opens itself: the port setting is not
// used then, and settings that are refused fail the test.
inline ReaderSettings settings_from(SettingPairs pairs)
{
  pairs.insert(pairs.begin(), {"mifare_device", "(opened by the test)"});
  std::variant<ReaderSettings, std::string> read = read_settings(pairs);
  if (const std::string *refused = std::get_if<std::string>(&read)) {
    ADD_FAILURE() << "settings refused: " << *refused;
    return {};
  }
  return std::get<ReaderSettings>(std::move(read));
}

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
  // Opens path for the family the way set-up would, with the per-family
  // settings.
  void open_as(const ReaderFamily *family, const std::string &path, int baudspeed = -1)
  {
    ASSERT_NE(family, nullptr);
    reader->select_family(family);
    ASSERT_EQ(reader->openserial(path.c_str(), baudspeed), 0) << path;
  }
  void open_as(const char *device_type, const std::string &path, int baudspeed = -1)
  {
    open_as(family_named(device_type), path, baudspeed);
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
