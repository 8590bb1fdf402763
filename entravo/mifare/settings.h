// The reader's settings, read once at start-up into typed values and checked
// there. The door's main reads them from its settings; tests and tools build
// them from a table. Nothing in the reader driver reads the settings store.
#pragma once

#include <cinttypes>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct ReaderFamily;
struct DeviceType;

struct ReaderSettings {
  // mifare_device: the reader's port, or ":scan:" (find the port) or
  // ":report:" (the installer's report).
  std::string device;
  // mifare_devicetype: the family and the device type that chose it; both
  // NULL for ":scan:", which tries the families a scan knows.
  const ReaderFamily *family = nullptr;
  const DeviceType *type = nullptr;

  // baudrate "SPEED [BOUNDARY]": the index of SPEED in the line speeds (-1:
  // the family's own speed), the per-byte read time-out that the speed and
  // the device type give, and the Wiegand pulse boundary.
  int speed_index = -1;
  int waitratio = 10;
  int wiegand_boundary = -5;

  // How text card numbers are read: 0 the text itself, 1..3 hexadecimal
  // digits (from the device type, or ascii_transcode 10H, 8H, 6H).
  int card_form = 0;

  // dtrrts: the control-line pattern of line-driven relays and lamps; unset
  // uses the family's. The device types that drive lamps through DTR/RTS
  // make the usual pattern the setting when none is given.
  std::optional<std::string> dtrrts;

  // The identifier formats, checked and translated for printf (see
  // translate_format): munge_format, ascii_format, weigand_format (or "MX6",
  // "MX8" as they are).
  std::string munge_format = "ASC-%010" PRIu64;
  std::string ascii_format = "ASC-%s";
  std::string weigand_format = "W%02d-%010" PRIu64;

  // relay_device: a serial port whose modem line drives a relay board, for
  // readers without a relay of their own (PC/SC); relay_line says which
  // line: DTR (the default) or RTS.
  std::optional<std::string> relay_device;
  bool relay_on_rts = false;

  // mifare_scan_ports: the ports a scan tries instead of the existing
  // /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*.
  std::optional<std::vector<std::string>> scan_ports;

  bool report() const { return device == ":report:"; }
  bool scan_ports_wanted() const { return device == ":scan:" || report(); }
  bool probe_families() const { return !family || report(); }
};

// A setting's value, or NULL when it is not set.
using SettingLookup = std::function<const char *(const char *key)>;

// Reads and checks the reader's settings: the settings, or what makes them
// unusable, naming the setting ("unrecognised device type: HY-805 (did you
// mean HY805?); ...", "No comm port device specified.", ...). A speed that
// no reader runs at is only warned about, in the log.
std::variant<ReaderSettings, std::string> read_reader_settings(const SettingLookup &setting);
