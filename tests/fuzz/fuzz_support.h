// What the door's fuzzing targets share: besides fuzz_check.h, a private
// working folder and a fresh reader driver fed a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "entravo/mifare/family.h"
#include "entravo/status.h"
#include "quill/qc.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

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

using SettingPairs = std::vector<std::pair<std::string, std::string>>;

// The reader's settings read from these pairs (the port is never opened:
// any name will do), or what refuses them.
inline std::variant<ReaderSettings, std::string> read_settings(const SettingPairs &pairs)
{
  return read_reader_settings([&pairs](const char *key) -> const char * {
    if (std::strcmp(key, "mifare_device") == 0)
      return "(fuzzed)";
    for (const auto &[k, v] : pairs)
      if (k == key)
        return v.c_str();
    return nullptr;
  });
}

// The same for settings the target knows to be good.
inline ReaderSettings reader_settings(const SettingPairs &pairs)
{
  std::variant<ReaderSettings, std::string> read = read_settings(pairs);
  FUZZ_CHECK(std::holds_alternative<ReaderSettings>(read));
  return std::get<ReaderSettings>(std::move(read));
}

// A fresh reader for one family, as set-up leaves it, in a running door, with
// the port replaced by the bytes given. Nothing is written anywhere: what the
// driver sends on the way (a block read, an anticollision, a card check) goes
// nowhere and its replies are read from the same bytes.
class FedReader {
 public:
  FedReader(const ReaderFamily *family, std::span<const std::uint8_t> input) : input_(input)
  {
    reader.select_family(family);
    reader.reader_settings();
    reader.byte_source = [this]() -> int { return at_ < input_.size() ? input_[at_++] : -1; };
  }
  FedReader(const FedReader &) = delete;
  FedReader &operator=(const FedReader &) = delete;

  bool exhausted() const { return at_ >= input_.size() && !reader.input_pending(); }

  // Takes the reader's events as the door's main loop does until the bytes
  // and the queue are used up; a card also goes through the still-here check.
  void run()
  {
    // Every event takes input or a queued reply, so this ends well before the
    // bound; reaching it means the driver stopped making progress.
    for (long rounds = 0;; ++rounds) {
      FUZZ_CHECK(rounds < 4L * static_cast<long>(input_.size()) + 1000);
      std::optional<ReaderEvent> event = reader.next_event();
      if (!event) {
        if (exhausted() || !reader.running())
          break;
        continue;
      }
      if (const auto *card = std::get_if<CardPresented>(&*event)) {
        FUZZ_CHECK(card->id.size() < 4096);
        if (verbose())
          std::printf("fuzz: card %s\n", card->id.c_str());
        reader.mifare_card_still_here(card->id);
      } else {
        FUZZ_CHECK(std::get<ReaderReply>(*event).reply.size() <= kIbufSize);
      }
    }
  }

  Status status;
  DoorMode doormode = DoorMode::active;
  Reader reader{status, doormode};

 private:
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
};

// One whole run of a frame target, leaving none of the common library's
// tracked memory behind.
inline void feed_reader(const ReaderFamily *family, std::span<const std::uint8_t> input,
                        void (*prepare)(Reader &) = nullptr)
{
  const std::size_t live = mem_live_count();
  {
    FedReader fed(family, input);
    if (prepare)
      prepare(fed.reader);
    fed.run();
  }
  FUZZ_CHECK(mem_live_count() == live);
}

}  // namespace fuzz
