// Reader set-up: the settings, the family and card-number form, the line
// speed and per-byte time-out, the port (or a scan of ports and families), the
// family's start-up dialogue, and the installer's report mode.
//
// Settings read here: mifare_device (a port, ":scan:" or ":report:"),
// mifare_devicetype, ascii_transcode, baudrate ("speed [wiegand-boundary]"),
// dtrrts, the identifier formats munge_format, ascii_format and
// weigand_format, and mifare_scan_ports: a space-separated list of port paths
// that replaces the ports a scan tries (by default the existing /dev/ttyS*,
// /dev/ttyUSB* and /dev/ttyACM*, in that order and in numeric order within
// each).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <string>
#include <vector>

#include "entravo/mifare/core.h"
#include "entravo/status.h"
#include "quill/qc.h"

namespace {

constexpr const char *kDtrrtsDefault = "00221133";

struct SpeedRow {
  int speed;
  int waitratio;  // ms per byte: 300 doubled per step down, / 256, + 1
};
// Indexed like bauds.
constexpr SpeedRow kSpeeds[] = {
    {115200, 2}, {57600, 3}, {38400, 4}, {19200, 8}, {9600, 15}, {4800, 29},
    {2400, 57},  {1200, 113}, {600, 226}, {300, 451}, {110, 1801},
};

struct DeviceType {
  const char *name;
  readermode_t mode;
  int form;           // card-number form; -1 leaves it
  int waitratio;      // 0 leaves it; -1 for the Wiegand rule
  bool dtrrts_default;
};
constexpr DeviceType kDeviceTypes[] = {
    {"HY805", HengYu805, -1, 4, false},
    {"SL500", SL500, -1, 15, false},
    {"TE5000", CV5600, -1, 10, false},
    {"EL3000", EL3000, -1, 10, false},
    {"CV5500", EL3000, -1, 10, false},
    {"CN5600", CN5600, -1, 10, false},
    {"WEIGAND", WEIGAND26, -1, -1, false},
    {"WIEGAND", WEIGAND26, -1, -1, false},
    {"ASCII", ASCII_READER, 0, 0, false},
    {"ASCII+", ASCII_READER, 0, 0, true},
    {"ASCII-HEX", ASCII_READER, 1, 0, false},
    {"ASCII-HEX32", ASCII_READER, 2, 0, true},
    {"ASCII-HEX24", ASCII_READER, 3, 0, true},
    {"BINARY", BINARY_READER, 0, 0, true},
    {"BINARY-24", BINARY_READER, 3, 0, true},
};

// Families tried, in this order, when the family is to be found out.
constexpr readermode_t kProbeOrder[] = {EL3000, CV5600, SL500, HengYu805};

void store_dtrrts_default()
{
  if (!qcconfig_getvalue("dtrrts"))
    qcconfig_setvalue("dtrrts", kDtrrtsDefault);
}

// The numbered ttys of one kind in /dev, in numeric order.
std::vector<std::string> numbered_ttys(const char *prefix)
{
  std::vector<std::pair<long, std::string>> found;
  if (DIR *d = opendir("/dev")) {
    std::size_t plen = std::strlen(prefix);
    while (dirent *e = readdir(d)) {
      const char *name = e->d_name;
      if (std::strncmp(name, prefix, plen) != 0 || !name[plen])
        continue;
      const char *num = name + plen;
      if (!std::all_of(num, num + std::strlen(num), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        continue;
      found.emplace_back(std::strtol(num, nullptr, 10), std::string("/dev/") + name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto &f : found)
    paths.push_back(std::move(f.second));
  return paths;
}

std::string joined(const std::vector<std::string> &list)
{
  std::string s;
  for (const std::string &p : list) {
    if (!s.empty())
      s += ' ';
    s += p;
  }
  return s;
}

// The installer's report ends with a key press; a closed standard input
// ends it too.
void wait_for_enter()
{
  out("\n press enter to continue");
  int c;
  do
    c = std::getchar();
  while (c != '\n' && c != EOF);
  mifare_exit(0);
}

void name_reader(const std::string &port)
{
  status_set_reader_name(std::string(readermodenames[mifare_state.readermode]) + " " + port);
}

}  // namespace

std::vector<std::string> scan_candidates()
{
  if (const char *list = qcconfig_getvalue("mifare_scan_ports")) {
    std::vector<std::string> ports;
    std::istringstream in(list);
    for (std::string p; in >> p;)
      ports.push_back(p);
    return ports;
  }
  std::vector<std::string> ports;
  for (const char *kind : {"ttyS", "ttyUSB", "ttyACM"})
    for (std::string &p : numbered_ttys(kind))
      ports.push_back(std::move(p));
  return ports;
}

void reader_settings()
{
  MifareState &st = mifare_state;
  const ReaderFamily *fam = current_family();
  if (!fam) {
    out("No device type set!\n");
    mifare_exit(1);
  }
  st.mifare_seecard_cmd = fam->seecard_cmd;
  st.mifare_reader_has_display = fam->has_display;
  if (fam->dtrrts_default) {
    const char *v = qcconfig_getvalue("dtrrts");
    st.dtrrts = v ? v : fam->dtrrts_default;
  } else {
    st.dtrrts.clear();
  }
}

int readerinit(int force)
{
  MifareState &st = mifare_state;
  while (mifare_response *r = mifare_get_response(0, -1))
    free_response(r);
  const ReaderFamily *fam = current_family();
  if (!fam) {
    MERROR_DEBUG("device type not set!");
    return -10;
  }
  return fam->init ? fam->init(st, force) : 0;
}

int mifare_setup()
{
  MifareState &st = mifare_state;
  const char *device = qcconfig_getvalue("mifare_device");
  const char *devicetype = qcconfig_getvalue("mifare_devicetype");
  const char *transcode = qcconfig_getvalue("ascii_transcode");
  const char *baudrate = qcconfig_getvalue("baudrate");
  st.waitratio = 10;
  st.max_tries = 2;

  // The TE125 is an ASCII reader of six hexadecimal digits at 9600 baud.
  if (mem_IsEqual(devicetype, "TE125")) {
    if (!baudrate)
      baudrate = "9600";
    devicetype = "ASCII-HEX24";
    store_dtrrts_default();
  }

  int speedindex = -1;
  if (baudrate) {
    int speed = 0, boundary = 0;
    int got = std::sscanf(baudrate, "%d%d", &speed, &boundary);
    if (got >= 2)
      st.weigandboundary = boundary;
    const SpeedRow *row = got >= 1 ? std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                                  [speed](const SpeedRow &r) { return r.speed == speed; })
                                   : std::end(kSpeeds);
    if (row != std::end(kSpeeds)) {
      speedindex = static_cast<int>(row - std::begin(kSpeeds));
      st.waitratio = row->waitratio;
    } else {
      QERROR("unknown baudrate: %s", baudrate);
      st.waitratio = 300;
    }
    QDEBUG(3, "waitratio %d", st.waitratio);
  }

  bool probing = false;
  const char *type = devicetype ? devicetype : "HY805";
  if (std::strcmp(type, ":scan:") == 0) {
    probing = true;
  } else {
    const DeviceType *dt = std::find_if(std::begin(kDeviceTypes), std::end(kDeviceTypes),
                                        [type](const DeviceType &d) { return std::strcmp(d.name, type) == 0; });
    if (dt == std::end(kDeviceTypes)) {
      QERROR("unrecognised device type: %s\n", type);
      mifare_exit(1);
    }
    st.readermode = dt->mode;
    if (dt->form >= 0)
      st.readerformat = dt->form;
    if (dt->waitratio > 0)
      st.waitratio = dt->waitratio;
    else if (dt->waitratio < 0)
      st.waitratio = st.waitratio * 4 + 20;
    if (dt->dtrrts_default)
      store_dtrrts_default();
  }

  if (!device) {
    QERROR("No comm port device specified.");
    mifare_exit(1);
  }
  bool scanning = false, report = false;
  if (std::strcmp(device, ":scan:") == 0) {
    scanning = true;
  } else if (std::strcmp(device, ":report:") == 0) {
    scanning = probing = report = true;
    st.debugmsgs = 0;
  }

  if (transcode) {
    if (std::strcmp(transcode, "10H") == 0)
      st.readerformat = 1;
    else if (std::strcmp(transcode, "8H") == 0)
      st.readerformat = 2;
    else if (std::strcmp(transcode, "6H") == 0)
      st.readerformat = 3;
    else {
      QERROR("unrecognised transcode setting: %s\n", transcode);
      mifare_exit(1);
    }
  }

  // A format that cannot be used safely is refused now, not at the first card.
  if (!load_card_formats())
    mifare_exit(1);

  if (!scanning && !probing) {
    st.max_tries = 20;
    if (openserial(device, speedindex)) {
      MERROR_DEBUG("Can't open: (%s)", device);
      return -1;
    }
    readerinit(1);
    name_reader(device);
    return 0;
  }

  const std::vector<std::string> candidates = scanning ? scan_candidates() : std::vector<std::string>{device};
  std::vector<readermode_t> families;
  if (probing)
    families.assign(std::begin(kProbeOrder), std::end(kProbeOrder));
  else
    families.push_back(st.readermode);

  for (const std::string &port : candidates) {
    if (st.debugmsgs)
      QDEBUG(40, "trying to open (%s)", port.c_str());
    else
      out("\n %s\t:", port.c_str());
    bool found = false;
    for (std::size_t k = 0; k < families.size(); ++k) {
      st.readermode = families[k];
      MDEBUG(40, "LOOOP! i=%d rm=%d/ %s", static_cast<int>(families.size() - 1 - k), static_cast<int>(st.readermode),
             readermodenames[st.readermode]);
      if (openserial(port.c_str(), speedindex)) {
        if (st.debugmsgs)
          QDEBUG(40, "Can't open");
        else
          out(" - not available ");
        break;
      }
      MDEBUG(40, "did open");
      int r = readerinit(probing ? 0 : 1);
      if (r == 0) {
        if (st.debugmsgs)
          QDEBUG(1, "Config detected:\nmifare_device=%s\nmifare_devicetype=%s", port.c_str(),
                 readermodenames[st.readermode]);
        else
          out("%s", readermodenames[st.readermode]);
        st.max_tries = 20;
        mifare_displaystr(1, 0, port.c_str());
        mifare_relay_backlight(300, "-r+b+");
        if (!report) {
          name_reader(port);
          return 0;
        }
        mifare_displaystr(0, 0, ":report:");
        mifare_beep(200);
        mifare_shutdown();
        found = true;
        break;
      }
      MDEBUG(40, "no match (%d)", r);
      mifare_shutdown();
    }
    if (report && !found)
      out(" - not detected");
    st.max_tries = 2;
    std::fflush(stdout);
  }

  if (report)
    wait_for_enter();
  if (!scanning)
    MERROR_DEBUG("Unable to open designated device: (%s)\n", device);
  else
    MERROR_DEBUG("Unable to locate reader device:%s", joined(candidates).c_str());
  return -1;
}
