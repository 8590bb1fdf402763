#include "entravo/mifare/family_wiegand.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "quill/qc.h"

// The pulse class of a received byte: its leading one bits, for the bytes a
// pulse can make; -1 for any other byte.
const int numbits[256] = {
    // 0x00 .. 0x7F: only 0x00 is a pulse
    0,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0x80 .. 0xBF: 0x80
    1,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xC0 .. 0xDF: 0xC0
    2,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xE0 .. 0xEF: 0xE0
    3,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    // 0xF0 .. 0xFF
    4,  -1, -1, -1, -1, -1, -1, -1, 5,  -1, -1, -1, 6,  -1, 7,  8,
};

namespace {

// Every byte until the line goes quiet.
bool read_frame(MifareState &st)
{
  int c = readbyte();
  if (c < 0)
    return false;
  std::size_t n = 0;
  st.ibuf[n++] = static_cast<unsigned char>(c);
  for (;;) {
    if (n >= kIbufSize - 2) {
      QERROR("read buffer overflow");
      break;
    }
    if ((c = readbyte()) < 0)
      break;
    st.ibuf[n++] = static_cast<unsigned char>(c);
  }
  st.ilen = n;
  return server_running != 0;
}

char *card_id(MifareState &st, mifare_response *intro)
{
  const int n = intro->size;
  std::vector<int> bits(static_cast<std::size_t>(n));
  std::string shown;
  char item[16];
  for (int i = 0; i < n; ++i) {
    int c = numbits[intro->data[i]];
    if (c < 0) {
      out("%sBad bit\n", shown.c_str());
      free_response(intro);
      return nullptr;
    }
    // With the default boundary -5, classes 0 to 3 are a 1.
    bits[i] = st.weigandboundary <= c && c < st.weigandboundary + 9;
    std::snprintf(item, sizeof item, "%02x>%d ", i, bits[i]);
    shown += item;
  }
  free_response(intro);

  // Leading parity (even) over the first half, trailing parity (odd) over the
  // second half; the number in between, most significant bit first.
  int lead = 0, trail = 1;
  for (int i = 0; i <= (n + 1) / 2 - 1; ++i)
    lead ^= bits[i];
  for (int i = (n - 2) / 2 + 1; i <= n - 1; ++i)
    trail ^= bits[i];
  std::uint64_t val = 0;
  for (int i = 1; i <= n - 2; ++i)
    val = (val << 1) | static_cast<std::uint64_t>(bits[i]);
  const int cs0 = lead, cs1 = trail;
  out("%s\nWIG: n=%d cs0=%d cs1=%d val=%8" PRIi64 "\n", shown.c_str(), n, cs0, cs1, static_cast<std::int64_t>(val));

  if (cs0 || cs1 || n <= 7 || val == 0)
    return nullptr;
  QDEBUG(20, " n=%d cs0=%d cs1=%d val=%8" PRIx64, n, cs0, cs1, val);

  if (!load_card_formats())
    return nullptr;
  const std::string &fmt = st.weigand_format;
  if (fmt == "MX6")
    return mem_strdup_printf("Mx%02x%02x%02x", static_cast<unsigned>(val & 0xFF),
                             static_cast<unsigned>((val >> 8) & 0xFF), static_cast<unsigned>((val >> 16) & 0xFF));
  if (fmt == "MX8")
    return mem_strdup_printf("Mx%02x%02x%02x%02x", static_cast<unsigned>(val & 0xFF),
                             static_cast<unsigned>((val >> 8) & 0xFF), static_cast<unsigned>((val >> 16) & 0xFF),
                             static_cast<unsigned>((val >> 24) & 0xFF));
  // The format was checked at set-up: an int conversion, then a 64-bit one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return mem_strdup_printf(fmt.c_str(), n, val);
#pragma GCC diagnostic pop
}

}  // namespace

const ReaderFamily wiegand_family = {
    .mode = WEIGAND26,
    .seecard_cmd = 1,
    .dtrrts_default = "00221133",
    .default_baud = 38400,
    .read_frame = read_frame,
    .store = store_unframed,
    .card_id = card_id,
    .relay = relay_by_lines,
};
