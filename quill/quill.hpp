// C++ conveniences over the common library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc.h"

namespace quill {

// The setting's value, or nothing when it is unset.
std::optional<std::string> get(const std::string &key);

// The setting's value, or fallback when it is unset.
std::string get_or(const std::string &key, std::string_view fallback);

// Stores a setting (the C++ face of qcconfig_setvalue).
void set(const std::string &key, const std::string &value);

// One setting as qc_init took it: its key, and the settings file's path, or
// "" for a -v argument of the command line.
struct GivenSetting {
  std::string key;
  std::string file;
};

// Every setting qc_init read, in the order read; a key given twice is there
// twice. For the check of misspelt keys.
std::vector<GivenSetting> given_settings();

// A message of the program's start: one line on standard error after the
// program's name ("entravo: ..."), and an error line of the log too when the
// log is a file, so that it is seen both at the console and afterwards.
void startup_message(const std::string &text);

// The keys every program of the library accepts besides its own: the log's
// settings, and the station number the workstation launcher passes to every
// program it starts.
inline constexpr std::string_view kCommonKeys[] = {"debug_level", "log_file", "stationid"};

// Warns once (startup_message) about each given setting whose key is neither
// in `known` nor a common key, naming the nearest known key: `unknown setting
// "db_pasword" in /srv/door1/quill.conf (did you mean db_password?)`. A known
// key written "icon[]" or "ignoredoor()" stands for every key of that name
// with something in the brackets. A flood of them is cut short after a few.
void warn_unknown_settings(const std::vector<std::string> &known);

// The live tracked allocations grouped by place, the text mem_display logs;
// empty when nothing is live. For tests that assert a run leaked nothing.
std::string mem_report();

// Owns a string or record from the mem_ functions.
struct MemFree {
  void operator()(void *p) const { mem_free(p); }
};
template <typename T>
using mem_ptr = std::unique_ptr<T, MemFree>;
using mem_string = mem_ptr<char>;

}  // namespace quill
