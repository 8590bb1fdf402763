// What the fuzzing targets share: a quiet process, a private working folder,
// a check that stops the run, and the reader driver fed a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "entravo/mifare/core.h"
#include "entravo/status.h"
#include "quill/qc.h"

namespace fuzz {

// A broken expectation is a finding like a crash: say what and stop, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline bool verbose() { return std::getenv("VELMORA_FUZZ_VERBOSE") != nullptr; }

// The modules report on standard output and through the log at every frame;
// at thousands of inputs a second that is only noise. Set
// VELMORA_FUZZ_VERBOSE (to a debug level) to see it when replaying one input.
inline void quiet_log()
{
  if (verbose())
    qcconfig_setvalue("debug_level", std::getenv("VELMORA_FUZZ_VERBOSE"));
  else
    qcconfig_setvalue("log_file", "/dev/null");
}

inline void quiet()
{
  if (!verbose() && !std::freopen("/dev/null", "w", stdout))
    std::perror("stdout");
  quiet_log();
}

// The library keeps every replaced setting until qc_cleanup (a caller may
// still hold it): a target that sets values per input drops them after each.
inline void forget_settings()
{
  qc_cleanup();
  quiet_log();
}

// A folder of this process's own (under TMPDIR), removed at a normal exit:
// the modules write their files there.
inline const std::string &private_dir()
{
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string *dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velmora-fuzz.XXXXXX";
    if (!mkdtemp(templ.data())) {
      std::perror("private working folder");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    // Absolute, as the modules show the paths they use.
    return new std::string(std::filesystem::absolute(templ).lexically_normal().string());
  }();
  return *dir;
}

// Works in the private folder for one run, for modules that use the current
// directory; libFuzzer's own paths (corpus, artifacts) stay as given.
class InPrivateDir {
 public:
  InPrivateDir() : back_(std::filesystem::current_path()) { std::filesystem::current_path(private_dir()); }
  ~InPrivateDir() { std::filesystem::current_path(back_); }
  InPrivateDir(const InPrivateDir &) = delete;
  InPrivateDir &operator=(const InPrivateDir &) = delete;

 private:
  std::filesystem::path back_;
};

inline void write_file(const std::string &name, const std::uint8_t *data, std::size_t size)
{
  FILE *f = std::fopen(name.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (size)
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

// A fresh driver for one family, as set-up leaves it, with the port replaced
// by the bytes given. Nothing is written anywhere: the driver's commands (a
// block read, an anticollision, a card check) fail on the closed port and
// their replies are read from the same bytes.
class FedDriver {
 public:
  FedDriver(readermode_t mode, const std::uint8_t *data, std::size_t size) : data_(data), size_(size)
  {
    mifare_reset();
    server_running = 1;
    doormode = 1;
    status_state = StatusState{};
    MifareState &st = mifare_state;
    st.readermode = mode;
    st.connecttype = CT_tty;
    reader_settings();
    st.byte_source = [this]() -> int { return at_ < size_ ? data_[at_++] : -1; };
  }
  ~FedDriver()
  {
    mifare_reset();
    server_running = 1;
  }
  FedDriver(const FedDriver &) = delete;
  FedDriver &operator=(const FedDriver &) = delete;

  bool exhausted() const
  {
    const MifareState &st = mifare_state;
    return at_ >= size_ && st.lastchar < 0 && !st.responses && !st.notifz;
  }

  // Takes replies as the main loop does until the bytes and the queue are
  // used up. Card events go through the identifier and the still-here check,
  // everything else is freed.
  void run()
  {
    MifareState &st = mifare_state;
    // Every request consumes input or empties the queue, so this ends well
    // before the bound; reaching it means the driver stopped making progress.
    for (long rounds = 0;; ++rounds) {
      FUZZ_CHECK(rounds < 4L * static_cast<long>(size_) + 1000);
      mifare_response *r = mifare_get_response(0, -1);
      if (!r) {
        if (exhausted() || !server_running)
          break;
        continue;
      }
      FUZZ_CHECK(r->next == nullptr);
      FUZZ_CHECK(r->data[r->size] == 0);
      if (r->cmd != (st.mifare_seecard_cmd & 0xFFFF)) {
        free_response(r);
        continue;
      }
      char *id = mifare_getcardid(r);
      if (!id)
        continue;
      FUZZ_CHECK(std::strlen(id) < 4096);
      mifare_card_still_here(id);
      mem_free(id);
    }
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One whole run of a frame target: every reply made and freed, and no
// tracked memory left behind.
inline void feed_driver(readermode_t mode, const std::uint8_t *data, std::size_t size,
                        void (*prepare)(MifareState &) = nullptr)
{
  const std::size_t live = mem_live_count();
  {
    FedDriver d(mode, data, size);
    if (prepare)
      prepare(mifare_state);
    d.run();
  }
  FUZZ_CHECK(mem_live_count() == live);
}

}  // namespace fuzz
