// The driver's one state object, the names the rest of the door controller
// knows it by, the hooks, and the family table.
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "entravo/mifare/core.h"
#include "entravo/mifare/family_ascii.h"
#include "entravo/mifare/family_cv.h"
#include "entravo/mifare/family_hy805.h"
#include "entravo/mifare/family_sl500.h"
#include "entravo/mifare/family_wiegand.h"
#include "quill/qc.h"

// The driver's whole state lives in this one object; the names below and every function in this
// file reach it directly.
MifareState mifare_state;

// Each of these references is bound once to a member of mifare_state. mifare_reset assigns a fresh
// MifareState into that same object instead of replacing it, so the references stay valid across
// resets.
readermode_t &readermode = mifare_state.readermode;
int &mifare_reader_has_display = mifare_state.mifare_reader_has_display;
int &mifare_seecard_cmd = mifare_state.mifare_seecard_cmd;
int &mifare_noisecount = mifare_state.mifare_noisecount;
int &successes = mifare_state.successes;
char *&reader_display = mifare_state.reader_display;

const char *const readermodenames[9] = {"NIL",    "HY805",  "SL500",  "ASCII", "WIEGAND",
                                        "TE5000", "CN5600", "TE3000", "BINARY"};

// Everything the state owns is freed and the port closed before the defaults are assigned. The
// order matters: after the assignment the old pointers would be lost. The hooks are fields of the
// state too, so a reset also clears them, and they must be set again afterwards.
void mifare_reset()
{
  MifareState &st = mifare_state;
  // The next link is taken before the node is freed, so the walk never reads freed memory.
  while (mifare_response *r = st.responses) {
    st.responses = r->next;
    mem_free(r);
  }
  mem_free(st.notifz);
  mem_free(st.gotcard);
  mem_free(st.reader_display);
  st.port.close();
  st = MifareState{};
}

void mifare_set_notify_source(std::function<char *()> source) { mifare_state.notify_source = std::move(source); }
void mifare_set_db_socket(std::function<int()> socket) { mifare_state.db_socket = std::move(socket); }
void mifare_set_event_pump(std::function<void()> pump) { mifare_state.event_pump = std::move(pump); }

void mifare_pump_events()
{
  if (mifare_state.event_pump)
    mifare_state.event_pump();
}

// With no source installed this returns nullptr, the same as a source that has nothing to give.
char *fetch_notification()
{
  return mifare_state.notify_source ? mifare_state.notify_source() : nullptr;
}

// RM_NULL, and any value that is not listed, gives nullptr, so callers must check before using the
// family.
const ReaderFamily *family_of(readermode_t mode)
{
  switch (mode) {
  case HengYu805: return &hy805_family;
  case SL500: return &sl500_family;
  case ASCII_READER: return &ascii_family;
  case WEIGAND26: return &wiegand_family;
  case CV5600: return &cv5600_family;
  case CN5600: return &cn5600_family;
  case EL3000: return &el3000_family;
  case BINARY_READER: return &binary_family;
  case RM_NULL: break;
  }
  return nullptr;
}

const ReaderFamily *current_family() { return family_of(mifare_state.readermode); }

// Flushing after every message keeps stdout in step with other output and with anything that
// captures it.
void out(const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
  std::fflush(stdout);
}

void out_bytes(const void *bytes, std::size_t n)
{
  // A zero length writes nothing but still flushes.
  if (n)
    std::fwrite(bytes, 1, n, stdout);
  std::fflush(stdout);
}

void mifare_exit(int code)
{
  // Flushing every open output stream first means nothing that is still buffered is lost at exit.
  std::fflush(nullptr);
  std::exit(code);
}
