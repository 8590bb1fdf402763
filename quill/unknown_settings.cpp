// The check of the keys a program was given against the keys it knows.
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/setting_keys.h"
#include "quill.hpp"

namespace quill {

namespace {

// A settings file full of strangers (a log given as the settings file) would
// otherwise bury the console; the first few tell what is wrong.
constexpr std::size_t kMostWarnings = 20;

}  // namespace

void warn_unknown_settings(const std::vector<std::string> &known)
{
  std::vector<std::string_view> keys(known.begin(), known.end());
  keys.insert(keys.end(), std::begin(kCommonKeys), std::end(kCommonKeys));
  // Only the keys that are warned about are compared for a suggestion; the
  // others are counted.
  std::vector<platform::GivenKey> warned;
  std::set<std::pair<std::string, std::string>> unknown;
  for (GivenSetting &g : given_settings()) {
    if (platform::is_known_key(g.key, keys))
      continue;
    std::string source = g.file.empty() ? "on the command line" : "in " + g.file;
    if (unknown.emplace(g.key, source).second && warned.size() < kMostWarnings)
      warned.push_back({std::move(g.key), std::move(source)});
  }
  for (const std::string &w : platform::unknown_key_warnings(warned, keys))
    startup_message(w);
  if (unknown.size() > warned.size())
    startup_message("... and " + std::to_string(unknown.size() - warned.size()) + " more unknown settings");
}

}  // namespace quill
