// Reading the reader's settings: the device type with what it chooses
// besides the family, the line speed and Wiegand boundary, the card number
// form, the control-line pattern and the identifier formats, checked once so
// that what cannot work stops the door at start rather than at a card.
#include "entravo/mifare/settings.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sstream>
#include <string>
#include <string_view>

#include "entravo/mifare/driver.h"
#include "platform/setting_keys.h"

namespace {

// A mifare_devicetype that names no family: the names there are, and the
// nearest one when the value looks like a misspelling of it.
std::string unknown_type_message(const char *type_name)
{
  // Every named type of every family is collected in registry order, both for the suggestion and
  // for the list that ends the message.
  std::vector<std::string_view> names;
  for (const ReaderFamily *f : reader_families())
    for (const DeviceType &t : f->types)
      if (t.name)
        names.push_back(t.name);
  std::string message = std::string("unrecognised device type: ") + type_name;
  if (std::optional<std::string> near = platform::nearest_key(type_name, names))
    message += " (did you mean " + *near + "?)";
  message += "; mifare_devicetype is one of ";
  for (std::string_view n : names)
    message += std::string(n) + ", ";
  return message + "or :scan:";
}

// The three identifier formats, checked for the values the driver passes;
// every refusal, one line each.
std::optional<std::string> read_formats(const SettingLookup &setting, ReaderSettings &s)
{
  struct Format {
    const char *key;
    const char *fallback;
    FormatKind kind;
    std::string *target;
  };
  // Each format names its setting, the value used when that setting is unset, its kind and the
  // field it is written to; an unset setting's default goes through translate_format like a given
  // value.
  const Format formats[] = {
      {"munge_format", "ASC-%010I64u", FormatKind::Munge, &s.munge_format},
      {"weigand_format", "W%02d-%010I64u", FormatKind::Wiegand, &s.weigand_format},
      {"ascii_format", "ASC-%s", FormatKind::Ascii, &s.ascii_format},
  };
  std::optional<std::string> refused;
  for (const Format &f : formats) {
    const char *raw = setting(f.key);
    std::string value = raw ? raw : f.fallback;
    // "MX6" and "MX8" are stored for weigand_format as they are, without translation.
    if (f.kind == FormatKind::Wiegand && (value == "MX6" || value == "MX8")) {
      *f.target = value;
      continue;
    }
    std::string why;
    if (!translate_format(f.kind, value, *f.target, why)) {
      std::string message = std::string(f.key) + " \"" + value + "\" cannot be used: " + why;
      // All three formats are checked, so every refused one is reported at once, one line each;
      // nothing is returned when all pass.
      refused = refused ? *refused + "\n" + message : message;
    }
  }
  return refused;
}

}  // namespace

std::variant<ReaderSettings, std::string> read_reader_settings(const SettingLookup &setting)
{
  ReaderSettings s;
  const char *device = setting("mifare_device");
  const char *devicetype = setting("mifare_devicetype");
  const char *transcode = setting("ascii_transcode");
  const char *baudrate = setting("baudrate");

  // An unset mifare_devicetype means HY805; ":scan:" leaves family and type empty, so the families
  // a scan knows are probed.
  const char *type_name = devicetype ? devicetype : "HY805";
  if (std::strcmp(type_name, ":scan:") != 0) {
    FoundType found = find_device_type(type_name);
    if (!found.family)
      return unknown_type_message(type_name);
    s.family = found.family;
    s.type = found.type;
    // A device type's own baudrate applies only when the baudrate setting is absent.
    if (found.type->baudrate && !baudrate)
      baudrate = found.type->baudrate;
  }

  if (baudrate) {
    int speed = 0, boundary = 0;
    // "9600" gives got 1 and keeps the boundary at -5; "9600 4" sets it to 4; "fast" gives got 0,
    // so speed_index is -1.
    int got = std::sscanf(baudrate, "%d%d", &speed, &boundary);
    if (got >= 2)
      s.wiegand_boundary = boundary;
    s.speed_index = got >= 1 ? speed_index(speed) : -1;
    if (s.speed_index >= 0) {
      s.waitratio = bauds[s.speed_index].waitratio;
    } else {
      QERROR("unknown baudrate: %s", baudrate);
      // An unknown speed is only logged, and the read time-out becomes 300 ms.
      s.waitratio = 300;
    }
    QDEBUG(3, "waitratio %d", s.waitratio);
  }

  if (const char *lines = setting("dtrrts"))
    s.dtrrts = lines;
  if (s.type) {
    if (s.type->form >= 0)
      s.card_form = s.type->form;
    // A positive type waitratio replaces the speed's value; a negative one scales it, so 9600's 15
    // becomes 15*4+20 = 80.
    if (s.type->waitratio > 0)
      s.waitratio = s.type->waitratio;
    else if (s.type->waitratio < 0)
      s.waitratio = s.waitratio * 4 + 20;
    if (s.type->dtrrts_default && !s.dtrrts)
      s.dtrrts = kLinesPattern;
  }

  // Checks run in order and the first failure is returned, so an unknown device type is reported
  // before a missing port.
  if (!device)
    return std::string("No comm port device specified.");
  s.device = device;

  if (transcode) {
    // ascii_transcode comes after the device type, so it overrides the type's card form.
    if (std::strcmp(transcode, "10H") == 0)
      s.card_form = 1;
    else if (std::strcmp(transcode, "8H") == 0)
      s.card_form = 2;
    else if (std::strcmp(transcode, "6H") == 0)
      s.card_form = 3;
    else
      return std::string("unrecognised transcode setting: ") + transcode;
  }

  if (std::optional<std::string> refused = read_formats(setting, s))
    return *refused;

  // An empty relay_device counts as unset.
  if (const char *relay = setting("relay_device"); relay && *relay)
    s.relay_device = relay;
  if (const char *line = setting("relay_line")) {
    // Compared ignoring case; DTR keeps the default, anything other than DTR or RTS is refused.
    if (strcasecmp(line, "RTS") == 0)
      s.relay_on_rts = true;
    else if (strcasecmp(line, "DTR") != 0)
      return std::string("unrecognised relay_line setting: ") + line + " (DTR or RTS)";
  }

  // Ports are split on whitespace; a blank value gives an empty list, which scan_candidates
  // returns as it is instead of the /dev ports.
  if (const char *list = setting("mifare_scan_ports")) {
    std::vector<std::string> ports;
    std::istringstream in(list);
    for (std::string p; in >> p;)
      ports.push_back(p);
    s.scan_ports = std::move(ports);
  }
  return s;
}
