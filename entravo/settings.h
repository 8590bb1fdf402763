// The door controller's settings, read once at start-up into typed values
// per concern and checked there; each module gets the part it uses and never
// reads the settings store itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mifare/settings.h"
#include "pgconn/params.h"

// The door itself.
struct DoorSettings {
  std::optional<std::string> door_id;  // its row in table door
  // The channel a remote opening arrives on: remote_listen, else "opendoor"
  // followed by door_id.
  std::string channel;
  // The factor of every relay time: 3.0, times relay_stretch when that is a
  // usable number.
  float relay_stretch = 3.0f;
  // The periodic SELECT nightrun(); is made unless no_nightrun is true.
  bool nightrun = true;
};

// The prompt shown in each door mode (unwelcome_prompt, reader_prompt,
// welcome_prompt), indexed by the mode.
struct PromptSettings {
  std::string text[3] = {"NO ACCESS", "PRESENT CARD", "WELCOME"};
};

// The local database and, with remote_db_host, the remote one.
struct DatabaseSettings {
  pgconn::Settings local;
  std::string local_opts;  // db_opts: shown in the connection diagnostics only
  std::optional<pgconn::Settings> remote;
  std::string remote_opts;             // remote_db_opts: read, never used
  std::optional<std::string> door_id;  // the door's row, for its mode
};

// What the swipe's statements need.
struct SwipeSettings {
  std::string door_id;  // "" when unset
  // The validation function (sql_validate) quoted for SQL, cut to the 50
  // characters the statement takes; nothing when unset: every validation
  // then fails and the cache decides.
  std::optional<std::string> validate_function;
  // The log function (sql_processlog, default swipe_processlog), quoted.
  std::string processlog_function = "\"swipe_processlog\"";
  // database_local as the validation's boolean: "TRUE" or "FALSE".
  std::string database_local = "FALSE";
};

// The card cache file and the status file are named after the reader port.
struct FileSettings {
  std::optional<std::string> device;       // mifare_device
  std::optional<std::string> status_file;  // status_file: a path, or "none"
};

struct EntravoSettings {
  ReaderSettings reader;
  DoorSettings door;
  PromptSettings prompts;
  DatabaseSettings database;
  SwipeSettings swipe;
  FileSettings files;
};

struct SettingsRead {
  std::optional<EntravoSettings> settings;  // nothing: start-up cannot go on
  std::string refusal;                      // then why, naming the setting
  std::vector<std::string> warnings;        // for the log: a value left at its default
};

// Reads and checks every setting of the door, the reader's included (a
// lookup gives a setting's value, or NULL when it is unset). The texts of the
// refusals and warnings are the program's documented ones.
SettingsRead read_settings(const SettingLookup &lookup);

// One line of the settings list that --help prints: the key (or keys, "a,
// b"), its default, and what it does.
struct SettingHelp {
  const char *key, *fallback, *meaning;
};
// Every setting the door reads, the reader's included, in the order --help
// lists them.
const std::vector<SettingHelp> &door_settings_help();
// The keys of that list, one each: what the door knows (any other key given
// is warned about).
std::vector<std::string> door_setting_keys();

// A function name as SQL: an identifier or schema.identifier (letters,
// digits, underscore), each part quoted. Nothing for any other text.
std::optional<std::string> quoted_function_name(const std::string &name);

// database_local as the validation's boolean: "TRUE" or "FALSE", or nothing
// for a value that is not a boolean.
std::optional<std::string> database_local_value(const char *v);
