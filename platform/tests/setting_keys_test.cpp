// Misspelt setting keys: which keys count as known, and what is suggested.
#include <gtest/gtest.h>

#include "platform/setting_keys.h"

namespace {

// Plain keys mixed with three families: "icon[]" and "soundwave[]" with brackets, "ignoredoor()"
// with parentheses.
const std::vector<std::string_view> kKnown = {"db_host",     "db_password", "db_port", "door_id",     "icon[]",
                                              "soundwave[]", "sounds",      "font",    "ignoredoor()"};

TEST(SettingKeys, KnownKeysAndBracketedFamilies)
{
  const struct {
    const char *key;
    bool known;
  } cases[] = {{"db_host", true},       {"icon[a]", true},  {"soundwave[12]", true},  {"icon[]", true},
               {"ignoredoor(3)", true}, {"icon", false},    {"icon[a", false},        {"DB_HOST", false},
               {"sound[0]", false},     {"icon(a)", false}, {"ignoredoor[3]", false}, {"ignoredoor()", true}};
  for (const auto &c : cases)
    EXPECT_EQ(platform::is_known_key(c.key, kKnown), c.known) << c.key;
}

TEST(SettingKeys, SuggestsTheNearestKnownKey)
{
  const struct {
    const char *key;
    const char *suggested;  // nullptr: nothing close enough
  } cases[] = {
      {"db_pasword", "db_password"},
      {"db_hots", "db_host"},
      {"DB_PORT", "db_port"},
      {"dor_id", "door_id"},
      {"sounwave[0]", "soundwave[0]"},
      {"icn[x]", "icon[x]"},
      {"ignordoor(7)", "ignoredoor(7)"},
      {"ignoredoor[7]", "ignoredoor()"},
      {"colour", nullptr},
      {"x", nullptr},
  };
  for (const auto &c : cases) {
    std::optional<std::string> got = platform::nearest_key(c.key, kKnown);
    if (c.suggested == nullptr)
      EXPECT_FALSE(got) << c.key << " -> " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("(none)"), c.suggested) << c.key;
  }
  // 100000 characters exceed kLongestComparedKey (64), so nothing is returned and no distance
  // table is built.
  EXPECT_FALSE(platform::nearest_key(std::string(100000, 'd'), kKnown));
}

TEST(SettingKeys, KeysOfASettingsList)
{
  std::vector<std::string> keys;
  // "icon[x]" keeps only its brackets' first and last characters, giving "icon[]"; " sounds " is
  // trimmed; the empty entry between the commas of "a,,b" is skipped.
  for (const char *listed : {"db_host, db_port, db_name", "icon[x]", "ignoredoor(DOORID)", " sounds ", "a,,b"})
    platform::add_listed_keys(listed, keys);
  const std::vector<std::string> expected = {"db_host",      "db_port", "db_name", "icon[]",
                                             "ignoredoor()", "sounds",  "a",       "b"};
  EXPECT_EQ(keys, expected);
}

TEST(SettingKeys, OneWarningPerUnknownKeyAndSource)
{
  const std::vector<platform::GivenKey> given = {
      {"db_pasword", "in quill.conf"},       {"db_host", "in quill.conf"},       {"db_pasword", "in quill.conf"},
      {"db_pasword", "on the command line"}, {"icon[u]", "on the command line"}, {"zzz", "on the command line"}};
  // The repeated pair (db_pasword, in quill.conf) is warned about once; db_host and icon[u] are
  // known; zzz has no known key within its limit, so it gets no suggestion.
  const std::vector<std::string> expected = {
      "unknown setting \"db_pasword\" in quill.conf (did you mean db_password?)",
      "unknown setting \"db_pasword\" on the command line (did you mean db_password?)",
      "unknown setting \"zzz\" on the command line"};
  EXPECT_EQ(platform::unknown_key_warnings(given, kKnown), expected);
}

}  // namespace
