#include "entravo/mifare/family_ascii.h"

#include <cstdio>
#include <cstring>

#include "quill/qc.h"

namespace {

// One line: leading control bytes are skipped, then printable bytes are kept
// until a control byte ends the line or the line goes quiet (three reads in a
// row that bring nothing or a NUL).
bool read_ascii(MifareState &st)
{
  int c;
  do {
    if ((c = readbyte()) < 0)
      return false;
  } while (c <= 0x1F);
  std::size_t n = 0;
  st.ibuf[n++] = static_cast<unsigned char>(c);
  int nothing = 0;
  for (;;) {
    if (n >= kIbufSize - 1) {
      QERROR("read buffer overflow");
      break;
    }
    c = readbyte();
    if (c <= 0) {
      if (++nothing >= 3)
        break;
      continue;
    }
    if (c <= 0x1F)
      break;
    nothing = 0;
    st.ibuf[n++] = static_cast<unsigned char>(c);
  }
  st.ibuf[n] = 0;
  st.ilen = n;
  return server_running != 0;
}

// Up to five bytes, as upper-case hexadecimal; a sixth byte ends the number
// and is lost.
bool read_binary(MifareState &st)
{
  int c = readbyte();
  if (c < 0)
    return false;
  unsigned char bytes[5];
  std::size_t count = 0;
  bytes[count++] = static_cast<unsigned char>(c);
  while ((c = readbyte()) >= 0) {
    if (count == 5)
      break;
    bytes[count++] = static_cast<unsigned char>(c);
  }
  for (std::size_t i = 0; i < count; ++i)
    std::snprintf(reinterpret_cast<char *>(st.ibuf) + 2 * i, 3, "%02X", bytes[i]);
  st.ilen = 2 * count;
  return server_running != 0;
}

char *card_id(MifareState &st, mifare_response *intro)
{
  (void)st;
  char *id = ascii_munge(intro->data);
  free_response(intro);
  return id;
}

}  // namespace

#define SENDING_ONLY_FAMILY \
  .seecard_cmd = 1, .dtrrts_default = "33333333"

const ReaderFamily ascii_family = {
    .mode = ASCII_READER,
    SENDING_ONLY_FAMILY,
    .read_frame = read_ascii,
    .store = store_unframed,
    .card_id = card_id,
    .relay = relay_by_lines,
};

const ReaderFamily binary_family = {
    .mode = BINARY_READER,
    SENDING_ONLY_FAMILY,
    .read_frame = read_binary,
    .store = store_unframed,
    .card_id = card_id,
    .relay = relay_by_lines,
};
