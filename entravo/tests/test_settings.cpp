// The door's settings, read once into typed values: every documented setting
// lands in its field, the defaults, the refusals and warnings with their
// texts, and modules made from typed settings alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "door.h"
#include "mifare/family.h"
#include "settings.h"

using ::testing::HasSubstr;

namespace {

using Values = std::map<std::string, std::string>;

// The settings given, and a reader port (which the reader requires) unless
// one is given.
SettingsRead read(Values values)
{
  // emplace leaves a key that is already there untouched, so a row that gives mifare_device (for
  // example /dev/ttyUSB0) keeps its own port, and /dev/ttyS0 is used only when none is given.
  values.emplace("mifare_device", "/dev/ttyS0");
  // The returned pointers point into values, which lives until read returns, so they are good only
  // for the length of the read_settings call.
  return read_settings([&values](const char *key) -> const char * {
    auto it = values.find(key);
    // A key that is absent answers nullptr, which Defaults shows is read as not set.
    return it == values.end() ? nullptr : it->second.c_str();
  });
}

// The log's keys, which the common library reads itself.
const std::set<std::string> kTheLogs = {"debug_level", "log_file"};

// Each row gives some settings and a check on the typed result; the keys of all rows are gathered,
// and every documented key must be among them or be one of the log's keys.
TEST(Settings, EveryDocumentedSettingReachesItsField)
{
  using S = const EntravoSettings &;
  const struct Row {
    Values given;
    std::function<bool(S)> holds;
  } rows[] = {
      {{{"door_id", "7"}},
       [](S s) {
         // One door_id reaches the door, the database and the swipe, and the channel is "opendoor"
         // followed by the id unless remote_listen names another channel.
         return s.door.door_id == "7" && s.database.door_id == "7" && s.swipe.door_id == "7" &&
                s.door.channel == "opendoor7";
       }},
      {{{"remote_listen", "Front Desk"}, {"door_id", "7"}}, [](S s) { return s.door.channel == "Front Desk"; }},
      {{{"relay_stretch", "2"}}, [](S s) { return s.door.relay_stretch == 6.0f; }},
      {{{"no_nightrun", "yes"}}, [](S s) { return !s.door.nightrun; }},
      {{{"no_nightrun", "off"}}, [](S s) { return s.door.nightrun; }},
      {{{"unwelcome_prompt", "CLOSED"}}, [](S s) { return s.prompts.text[0] == "CLOSED"; }},
      {{{"reader_prompt", "SHOW CARD"}}, [](S s) { return s.prompts.text[1] == "SHOW CARD"; }},
      {{{"welcome_prompt", "HELLO"}}, [](S s) { return s.prompts.text[2] == "HELLO"; }},
      {{{"sql_validate", "swipe_validate"}}, [](S s) { return s.swipe.validate_function == "\"swipe_validate\""; }},
      {{{"sql_processlog", "audit.log_it"}}, [](S s) { return s.swipe.processlog_function == "\"audit\".\"log_it\""; }},
      {{{"database_local", "yes"}}, [](S s) { return s.swipe.database_local == "TRUE"; }},
      {{{"db_host", "db1,db2"}}, [](S s) { return s.database.local.host == "db1,db2"; }},
      {{{"db_port", "5433"}}, [](S s) { return s.database.local.port == "5433"; }},
      {{{"db_name", "velmora"}}, [](S s) { return s.database.local.dbname == "velmora"; }},
      {{{"db_username", "door1"}}, [](S s) { return s.database.local.user == "door1"; }},
      {{{"db_password", "pw"}}, [](S s) { return s.database.local.password == "pw"; }},
      {{{"db_opts", "-c x=1"}},
       [](S s) { return s.database.local_opts == "-c x=1" && s.database.local.options.empty(); }},
      {{{"remote_db_host", "hq"}}, [](S s) { return s.database.remote && s.database.remote->host == "hq"; }},
      {{{"remote_db_host", "hq"}, {"remote_db_port", "6432"}},
       [](S s) { return s.database.remote && s.database.remote->port == "6432"; }},
      {{{"remote_db_host", "hq"}, {"remote_db_name", "central"}},
       [](S s) { return s.database.remote && s.database.remote->dbname == "central"; }},
      {{{"remote_db_host", "hq"}, {"remote_db_username", "doors"}},
       [](S s) { return s.database.remote && s.database.remote->user == "doors"; }},
      {{{"remote_db_host", "hq"}, {"remote_db_password", "rpw"}},
       [](S s) { return s.database.remote && s.database.remote->password == "rpw"; }},
      {{{"remote_db_opts", "-c y=2"}}, [](S s) { return s.database.remote_opts == "-c y=2" && !s.database.remote; }},
      {{{"mifare_device", "/dev/ttyUSB0"}},
       [](S s) { return s.files.device == "/dev/ttyUSB0" && s.reader.device == "/dev/ttyUSB0"; }},
      // The reader's own, read with the door's.
      {{{"mifare_devicetype", "SL500"}},
       [](S s) { return s.reader.family && s.reader.family->name == std::string("SL500"); }},
      {{{"baudrate", "19200 -3"}}, [](S s) { return s.reader.speed_index >= 0 && s.reader.wiegand_boundary == -3; }},
      {{{"mifare_devicetype", "ASCII"}, {"ascii_transcode", "8H"}}, [](S s) { return s.reader.card_form == 2; }},
      {{{"dtrrts", "00221133"}}, [](S s) { return s.reader.dtrrts == "00221133"; }},
      {{{"munge_format", "N-%010I64u"}}, [](S s) { return s.reader.munge_format.rfind("N-%010", 0) == 0; }},
      {{{"ascii_format", "T-%s"}}, [](S s) { return s.reader.ascii_format == "T-%s"; }},
      {{{"weigand_format", "MX8"}}, [](S s) { return s.reader.weigand_format == "MX8"; }},
      {{{"mifare_scan_ports", "/dev/ttyS4 /dev/ttyUSB2"}},
       [](S s) {
         // scan_ports is set only when the setting is given; its space-separated list becomes one
         // entry per port.
         return s.reader.scan_ports && *s.reader.scan_ports == std::vector<std::string>{"/dev/ttyS4", "/dev/ttyUSB2"};
       }},
      {{{"relay_device", "/dev/ttyS1"}}, [](S s) { return s.reader.relay_device == "/dev/ttyS1"; }},
      {{{"relay_line", "RTS"}}, [](S s) { return s.reader.relay_on_rts; }},
      {{{"status_file", "none"}}, [](S s) { return s.files.status_file == "none"; }},
  };
  // Helper keys count as mapped too; for example door_id given next to remote_listen is inserted
  // as well.
  std::set<std::string> mapped;
  for (const Row &row : rows) {
    // Only the first key of the sorted map is traced, so the remote_listen row shows "door_id =
    // 7", and each remote_db row shows remote_db_host.
    SCOPED_TRACE(row.given.begin()->first + " = " + row.given.begin()->second);
    // row.given goes in as a copy, so the added mifare_device never reaches mapped.
    SettingsRead r = read(row.given);
    // A refused row stops the test here and prints the refusal text, so the holds check never runs
    // on empty settings.
    ASSERT_TRUE(r.settings) << r.refusal;
    EXPECT_TRUE(row.holds(*r.settings));
    for (const auto &[key, value] : row.given)
      mapped.insert(key);
  }
  // Every key the door's --help lists is mapped here, or is the log's.
  for (const std::string &key : door_setting_keys())
    EXPECT_TRUE(mapped.count(key) || kTheLogs.count(key)) << key << " is documented but not mapped";
}

// With nothing given, each section falls back to its built-in value and no warning is raised.
TEST(Settings, Defaults)
{
  SettingsRead r = read({});
  ASSERT_TRUE(r.settings);
  const EntravoSettings &s = *r.settings;
  EXPECT_FALSE(s.door.door_id);
  // Without a door id, the channel name is built from a missing value and reads "opendoor(null)".
  EXPECT_EQ(s.door.channel, "opendoor(null)");
  EXPECT_EQ(s.door.relay_stretch, 3.0f);
  EXPECT_TRUE(s.door.nightrun);  // absent counts as false
  EXPECT_EQ(s.prompts.text[0], "NO ACCESS");
  EXPECT_EQ(s.prompts.text[1], "PRESENT CARD");
  EXPECT_EQ(s.prompts.text[2], "WELCOME");
  EXPECT_EQ(s.database.local.host, "");  // libpq's default
  // The local connection waits 10 seconds to connect, and a remote one waits 20 seconds, as
  // checked below.
  EXPECT_EQ(s.database.local.connect_timeout_seconds, 10);
  EXPECT_FALSE(s.database.remote);
  EXPECT_FALSE(s.swipe.validate_function);
  // The default function name is quoted just as a given name is, as the sql_processlog row shows.
  EXPECT_EQ(s.swipe.processlog_function, "\"swipe_processlog\"");
  EXPECT_EQ(s.swipe.database_local, "FALSE");
  // This port comes from the default that read adds, not from read_settings.
  EXPECT_EQ(s.files.device, "/dev/ttyS0");
  EXPECT_FALSE(s.files.status_file);
  EXPECT_TRUE(r.warnings.empty());

  // The remote database exists only when remote_db_host is given; both settings and remote are
  // used here without a check.
  SettingsRead remote = read({{"remote_db_host", "hq"}});
  EXPECT_EQ(remote.settings->database.remote->connect_timeout_seconds, 20);
  // An empty host counts as no remote database, just as an absent one does.
  EXPECT_FALSE(read({{"remote_db_host", ""}}).settings->database.remote);
}

// What start-up cannot work with is refused with a text naming the setting.
// PostgreSQL keeps 63 bytes of a name and drops the rest silently, so a
// longer function name, or a longer part of schema.name, would call another
// function.
TEST(Settings, Refusals)
{
  // n63 is the longest name part that is accepted and n64 is one byte past it; each part of
  // schema.name is checked on its own, so n63.n63 (127 bytes) passes.
  const std::string n63(63, 'f'), n64(64, 'f');
  const struct {
    const char *key;
    std::string value;
    std::optional<std::string> refusal;  // nothing: accepted
  } cases[] = {
      {"sql_processlog", n63, std::nullopt},
      {"sql_processlog", n63 + "." + n63, std::nullopt},
      {"sql_processlog", n64, "\" is longer than 63 characters: PostgreSQL would cut the name"},
      {"sql_processlog", "audit." + n64, ": \"" + n64 + "\" is longer than 63 characters"},
      {"sql_processlog", n64 + ".log", ": \"" + n64 + "\" is longer than 63 characters"},
      {"sql_validate", std::string(50, 'v'), std::nullopt},
      {"sql_validate", "s." + std::string(48, 'v'), std::nullopt},
      {"sql_validate", std::string(51, 'v'), "is longer than 50 characters"},
      {"sql_validate", "x; DROP TABLE door", "is not a function name (letters, digits and underscores"},
      {"sql_validate", "", "is not a function name"},
      {"database_local", "maybe", "is not a boolean (TRUE or FALSE)"},
      {"database_local", " ", "is not a boolean"},
      {"door_id", "1 or 1=1", "is not a whole number (the id of the door's row in table door)"},
      {"door_id", " 1", "is not a whole number"},
      {"door_id", "99999999999", "is not a whole number"},
      // The reader's refusals come the same way, after the door's own.
      {"mifare_devicetype", "HY-805", "did you mean HY805?"},
  };
  // Each case is read alone, with only the default port added, so a refusal can come only from the
  // given key.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    SettingsRead r = read({{c.key, c.value}});
    if (!c.refusal) {
      EXPECT_TRUE(r.settings) << r.refusal;
      continue;
    }
    ASSERT_FALSE(r.settings);
    // Refusals of the door's own keys must begin with key: "value", for example door_id: " 1"; the
    // reader's keys start with "mifare" and are checked only for their substring.
    if (std::string(c.key).rfind("mifare", 0) != 0) {
      EXPECT_EQ(r.refusal.rfind(std::string(c.key) + ": \"" + c.value + "\"", 0), 0u) << r.refusal;
    }
    EXPECT_THAT(r.refusal, HasSubstr(*c.refusal));
  }
}

// A relay factor that is no usable number leaves the built-in one, with a
// warning for the log.
TEST(Settings, RelayStretchThatIsNoNumber)
{
  // The given number scales the built-in factor of 3.0: 0.5 gives 1.5 and 2 gives 6.0.
  const struct {
    const char *value;
    float factor;
  } cases[] = {{"0.5", 1.5f}, {"2", 6.0f}, {"nan", 3.0f}, {"inf", 3.0f}, {"0", 3.0f}, {"-1", 3.0f}, {"abc", 3.0f}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    SettingsRead r = read({{"relay_stretch", c.value}});
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->door.relay_stretch, c.factor);
    // No accepted case yields 3.0, so the expected factor alone tells which cases must warn.
    if (c.factor == 3.0f) {
      ASSERT_EQ(r.warnings.size(), 1u);
      // The warning quotes the value as it was given, for example relay_stretch "nan".
      EXPECT_EQ(r.warnings[0],
                std::string("relay_stretch \"") + c.value + "\" is not a usable number; the relay factor stays 3.0");
    } else {
      EXPECT_TRUE(r.warnings.empty());
    }
  }
}

// The prompts start where a 124-pixel line of 8-pixel characters centres
// them, from their settings alone.
TEST(Settings, PromptPositions)
{
  // Prompts works out positions from PromptSettings alone, with no reader or door.
  PromptSettings s;
  s.text[0] = "";
  s.text[1] = std::string(15, 'x');
  s.text[2] = std::string(20, 'y');
  Prompts p(s);
  // The start is 62 - 4 × length, half of the 124 pixels minus half of 8 pixels per character, so
  // an empty prompt starts at 62.
  EXPECT_EQ(p.mpos[0], 62);
  // 15 characters take 120 pixels: 62 - 60 = 2.
  EXPECT_EQ(p.mpos[1], 2);
  // 20 characters would give 62 - 80 = -18, yet the start stays at 2, so text wider than the line
  // starts at 2.
  EXPECT_EQ(p.mpos[2], 2);
  // The default reader prompt has 12 characters, so it starts at 62 - 48 = 14.
  EXPECT_EQ(Prompts(PromptSettings{}).mpos[1], 62 - 4 * 12);  // "PRESENT CARD"
}

}  // namespace
