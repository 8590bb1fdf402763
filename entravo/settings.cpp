#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/setting_keys.h"
#include "quill/qc.h"

namespace {

// The statements take the validation function's name up to 50 characters
// and the log function's up to 1000; longer ones are refused.
constexpr std::size_t kValidateNameMax = 50, kProcesslogNameMax = 1000;
// PostgreSQL keeps the first 63 bytes of a name and drops the rest without a
// word: a longer function name would call another function.
constexpr std::size_t kIdentifierMax = 63;
// libpq's connect_timeout of the local and the remote database.
constexpr int kLocalConnectSeconds = 10, kRemoteConnectSeconds = 20;

bool is_identifier_part(const std::string &s)
{
  if (s.empty())
    return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_'))
      return false;
  return !std::isdigit(static_cast<unsigned char>(s[0]));
}

// A function name the statements can carry whole: an identifier or
// schema.identifier, no longer than the statement takes, each part as long
// as PostgreSQL keeps a name.
std::optional<std::string> function_name_problem(const char *key, const std::optional<std::string> &value,
                                                 std::size_t longest)
{
  if (!value)
    return std::nullopt;
  const std::string &name = *value;
  if (!quoted_function_name(name))
    return std::string(key) + ": \"" + name +
           "\" is not a function name (letters, digits and underscores, optionally schema.name)";
  if (name.size() > longest)
    return std::string(key) + ": \"" + name + "\" is longer than " + std::to_string(longest) + " characters";
  for (std::size_t at = 0; at <= name.size();) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    if (dot - at > kIdentifierMax) {
      const std::string part = dot - at == name.size() ? "" : ": \"" + name.substr(at, dot - at) + "\"";
      return std::string(key) + ": \"" + name + "\"" + part + " is longer than " + std::to_string(kIdentifierMax) +
             " characters: PostgreSQL would cut the name and call another function";
    }
    at = dot + 1;
  }
  return std::nullopt;
}

// door_id is the door's row in table door and goes to the validation as an
// integer: a value that is none would fail every card.
bool whole_number(const std::string &v)
{
  errno = 0;
  char *end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  return end != v.c_str() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX &&
         !std::isspace(static_cast<unsigned char>(v[0]));
}

using Get = std::function<std::optional<std::string>(const std::string &key)>;

// The connection settings db_host, db_port, db_name, db_username and
// db_password, with the prefix "remote_" for the remote database.
pgconn::Settings connection_settings(const Get &get, const std::string &prefix, int connect_seconds)
{
  pgconn::Settings s;
  s.host = get(prefix + "db_host").value_or("");
  s.port = get(prefix + "db_port").value_or("");
  s.dbname = get(prefix + "db_name").value_or("");
  s.user = get(prefix + "db_username").value_or("");
  s.password = get(prefix + "db_password").value_or("");
  s.application_name = "entravo";
  s.connect_timeout_seconds = connect_seconds;
  return s;
}

// "%f" also reads "nan" and "inf", which make every relay time and door wait
// meaningless, and a factor of 0 or less makes every relay time 0, which the
// reader takes as "no limit": the door would stay open. Like any other value
// that is not a number, these leave the built-in factor alone.
float relay_factor(const std::optional<std::string> &v, std::vector<std::string> &warnings)
{
  const float builtin = DoorSettings{}.relay_stretch;
  if (!v)
    return builtin;
  float factor = 0;
  if (std::sscanf(v->c_str(), "%f", &factor) == 1 && std::isfinite(builtin * factor) && factor > 0)
    return builtin * factor;
  char line[64];
  std::snprintf(line, sizeof line, "%.1f", builtin);
  warnings.push_back("relay_stretch \"" + *v + "\" is not a usable number; the relay factor stays " + line);
  return builtin;
}

}  // namespace

const std::vector<SettingHelp> &door_settings_help()
{
  static const std::vector<SettingHelp> help = {
      {"door_id", "none", "the door's id in table door; part of the default channel"},
      {"mifare_device", "none (required)", "the reader's serial port (PC/SC: its name), or :scan: or :report:"},
      {"mifare_devicetype", "HY805", "reader family and card-number form (PCSC: a USB reader through pcscd)"},
      {"baudrate", "the family's speed", "line speed, optionally followed by the Wiegand boundary"},
      {"ascii_transcode", "none", "10H, 8H or 6H: hexadecimal card numbers of text readers"},
      {"dtrrts", "by family", "DTR/RTS pattern of line-driven relays and lamps"},
      {"munge_format", "ASC-%010I64u", "identifier format of transcoded numbers"},
      {"ascii_format", "ASC-%s", "identifier format of plain text readers"},
      {"weigand_format", "W%02d-%010I64u", "identifier format of Wiegand cards (or MX6, MX8)"},
      {"mifare_scan_ports", "/dev/ttyS* /dev/ttyUSB* /dev/ttyACM*", "ports tried by :scan: and :report:"},
      {"relay_device", "none", "serial port whose DTR or RTS drives the door relay (PC/SC readers)"},
      {"relay_line", "DTR", "the line of relay_device that drives the relay: DTR or RTS"},
      {"relay_stretch", "none (factor 3.0)", "multiplies the built-in relay factor 3.0"},
      {"remote_listen", "opendoor<door_id>", "notification channel that opens the door"},
      {"unwelcome_prompt", "NO ACCESS", "prompt while the door is locked"},
      {"reader_prompt", "PRESENT CARD", "prompt while the door is active"},
      {"welcome_prompt", "WELCOME", "prompt while the door is unlocked"},
      {"no_nightrun", "not set", "when true, the periodic SELECT nightrun(); is skipped"},
      {"sql_validate", "none (required)", "the database function that decides a swipe"},
      {"database_local", "FALSE", "boolean passed as the third argument of sql_validate"},
      {"sql_processlog", "swipe_processlog", "the database function called after each validation"},
      {"db_host, db_port, db_name", "libpq defaults", "the local database"},
      {"db_username, db_password", "libpq defaults", "the local database's login"},
      {"db_opts", "none", "shown in the connection diagnostics only"},
      {"remote_db_host", "none", "a remote database for cards the local one does not know"},
      {"remote_db_port, remote_db_name", "libpq defaults", "the remote database"},
      {"remote_db_username, remote_db_password", "libpq defaults", "the remote database's login"},
      {"remote_db_opts", "none", "read with the remote settings; not part of the connection"},
      {"status_file", "status.<port>.txt", "the one-line health file; none turns it off"},
      {"debug_level", "0", "log debug lines up to this level (errors always)"},
      {"log_file", "standard error", "append the log to this file"},
  };
  return help;
}

std::vector<std::string> door_setting_keys()
{
  std::vector<std::string> keys;
  for (const SettingHelp &s : door_settings_help())
    platform::add_listed_keys(s.key, keys);
  return keys;
}

std::optional<std::string> quoted_function_name(const std::string &name)
{
  const std::size_t dot = name.find('.');
  std::vector<std::string> parts;
  if (dot == std::string::npos)
    parts = {name};
  else
    parts = {name.substr(0, dot), name.substr(dot + 1)};
  std::string out;
  for (const std::string &p : parts) {
    if (!is_identifier_part(p))
      return std::nullopt;
    if (!out.empty())
      out += '.';
    out += '"' + p + '"';
  }
  return out;
}

// Blanks alone are no boolean: the common library reads them as false, the
// database refuses them, and the door would then fail every validation.
std::optional<std::string> database_local_value(const char *v)
{
  if (!v)
    return "FALSE";
  if (std::strspn(v, " \t\r\n\v\f") == std::strlen(v))
    return std::nullopt;
  if (mem_IsTrue(v))
    return "TRUE";
  if (mem_IsFalse(v))
    return "FALSE";
  return std::nullopt;
}

SettingsRead read_settings(const SettingLookup &lookup)
{
  SettingsRead out;
  EntravoSettings s;
  auto get = [&lookup](const std::string &key) -> std::optional<std::string> {
    const char *v = lookup(key.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };

  const std::optional<std::string> validate = get("sql_validate");
  const std::optional<std::string> processlog = get("sql_processlog");
  const std::optional<std::string> local = get("database_local");
  const std::optional<std::string> door_id = get("door_id");
  std::optional<std::string> why = function_name_problem("sql_validate", validate, kValidateNameMax);
  if (!why)
    why = function_name_problem("sql_processlog", processlog, kProcesslogNameMax);
  if (!why && local && !database_local_value(local->c_str()))
    why = "database_local: \"" + *local + "\" is not a boolean (TRUE or FALSE)";
  if (!why && door_id && !whole_number(*door_id))
    why = "door_id: \"" + *door_id + "\" is not a whole number (the id of the door's row in table door)";
  if (why) {
    out.refusal = *why;
    return out;
  }
  std::variant<ReaderSettings, std::string> reader = read_reader_settings(lookup);
  if (const std::string *bad = std::get_if<std::string>(&reader)) {
    out.refusal = *bad;
    return out;
  }
  s.reader = std::get<ReaderSettings>(std::move(reader));

  s.door.door_id = door_id;
  // An unset door_id reads "(null)" in the channel's name, as it always has.
  s.door.channel = get("remote_listen").value_or("opendoor" + door_id.value_or("(null)"));
  s.door.relay_stretch = relay_factor(get("relay_stretch"), out.warnings);
  const std::optional<std::string> no_nightrun = get("no_nightrun");
  s.door.nightrun = mem_IsFalse(no_nightrun ? no_nightrun->c_str() : nullptr) != 0;

  const char *prompt_keys[3] = {"unwelcome_prompt", "reader_prompt", "welcome_prompt"};
  for (int i = 0; i < 3; ++i)
    if (std::optional<std::string> v = get(prompt_keys[i]))
      s.prompts.text[i] = *v;

  s.database.local = connection_settings(get, "", kLocalConnectSeconds);
  s.database.local_opts = get("db_opts").value_or("");
  if (std::optional<std::string> remote_host = get("remote_db_host"); remote_host && !remote_host->empty())
    s.database.remote = connection_settings(get, "remote_", kRemoteConnectSeconds);
  s.database.remote_opts = get("remote_db_opts").value_or("");
  s.database.door_id = door_id;

  s.swipe.door_id = door_id.value_or("");
  if (validate)
    s.swipe.validate_function = quoted_function_name(*validate);
  s.swipe.processlog_function = *quoted_function_name(processlog.value_or("swipe_processlog"));
  s.swipe.database_local = *database_local_value(local ? local->c_str() : nullptr);

  s.files.device = get("mifare_device");
  s.files.status_file = get("status_file");
  out.settings = std::move(s);
  return out;
}
