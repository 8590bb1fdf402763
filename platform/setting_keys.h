// Settings files and -v arguments are typed by hand; a misspelt key is
// otherwise silently ignored and its default used. Every program checks the
// keys it was given against the keys it knows and warns once per stranger,
// naming the nearest known key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A known key written with empty brackets ("icon[]", "soundwave[]") stands
// for every key of that name with something in the brackets ("icon[a]",
// "soundwave[12]"); empty parentheses ("ignoredoor()") likewise.
bool is_known_key(std::string_view key, const std::vector<std::string_view> &known);

// The known key closest to key by edit distance (case-insensitive), when it
// is close enough to be a likely misspelling; bracketed known keys are
// offered with the brackets of key ("sounwave[0]" → "soundwave[0]").
std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string_view> &known);

// Adds the keys that one entry of a program's settings list (its --help)
// names: "db_host, db_port" names two; "icon[x]" and "ignoredoor(DOORID)"
// stand for the families "icon[]" and "ignoredoor()".
void add_listed_keys(std::string_view listed, std::vector<std::string> &keys);

// One setting as given: the key and where it came from, as the warning says
// it after the key ("in /srv/door1/quill.conf", "on the command line").
struct GivenKey {
  std::string key;
  std::string source;
};

// A warning for each unknown key, in the order given and once per key and
// source: `unknown setting "db_pasword" in /srv/door1/quill.conf (did you
// mean db_password?)`.
std::vector<std::string> unknown_key_warnings(const std::vector<GivenKey> &given,
                                              const std::vector<std::string_view> &known);

}  // namespace platform
