// Card identifiers: what a card event becomes as the text the database and
// the card cache know the card by, and whether the card is still there.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "entravo/mifare/core.h"
#include "quill/qc.h"

char *hex_identifier(const char *prefix, const unsigned char *bytes, std::size_t n)
{
  std::string id = prefix;
  char hex[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%2.2x", bytes[i]);
    id += hex;
  }
  return mem_strdup(id.c_str());
}

void log_cardid(const char *id) { QDEBUG(4, "Got tag with serial number [%s]", id); }

char *mifare_getcardid(mifare_response *intro)
{
  MifareState &st = mifare_state;
  if (st.gotcard) {
    // A card that the still-here check already identified.
    free_response(intro);
    char *id = st.gotcard;
    st.gotcard = nullptr;
    log_cardid(id);
    return id;
  }
  if (!intro)
    return nullptr;
  if (intro->status) {
    mifare_perror(intro);
    free_response(intro);
    return nullptr;
  }
  if (intro->notify) {
    char *id = mem_strdup_printf("N_%s", intro->notify);
    free_response(intro);
    return id;
  }
  const ReaderFamily *fam = current_family();
  if (intro->cmd != (st.mifare_seecard_cmd & 0xFFFF) || !fam || !fam->card_id) {
    free_response(intro);
    return nullptr;
  }
  char *id = fam->card_id(st, intro);
  if (id)
    log_cardid(id);
  return id;
}

char *ascii_munge(const unsigned char *form)
{
  MifareState &st = mifare_state;
  const char *text = reinterpret_cast<const char *>(form ? form : reinterpret_cast<const unsigned char *>(""));
  if (st.readerformat >= 1 && st.readerformat <= 3) {
    // The filler is no hexadecimal digit: a text too short to fill the
    // buffer gives no number.
    char buf[16] = "xxxxxXXXXXxxxxx";
    static const char *const kScan[] = {nullptr, "%10s", "%*2c%8s", "%*4c%6s"};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::sscanf(text, kScan[st.readerformat], buf);
#pragma GCC diagnostic pop
    std::uint64_t number;
    if (std::sscanf(buf, "%" SCNx64, &number) != 1)
      return nullptr;
    if (!load_card_formats())
      return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return mem_strdup_printf(st.munge_format.c_str(), number);
#pragma GCC diagnostic pop
  }

  // Read on every call, so it is checked whenever it changes.
  const char *raw = qcconfig_getvalue("ascii_format");
  std::string wanted = raw ? raw : "ASC-%s";
  if (st.ascii_format.empty() || wanted != st.ascii_format_raw) {
    std::string fmt, why;
    if (!translate_format(FormatKind::Ascii, wanted, fmt, why)) {
      QERROR("ascii_format \"%s\" cannot be used: %s", wanted.c_str(), why.c_str());
      return nullptr;
    }
    st.ascii_format_raw = wanted;
    st.ascii_format = fmt;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return mem_strdup_printf(st.ascii_format.c_str(), text);
#pragma GCC diagnostic pop
}

int mifare_card_still_here(const char *name)
{
  MifareState &st = mifare_state;
  if (st.gotcard) {
    if (!name || std::strcmp(st.gotcard, name) != 0)
      return 0;
    free_response(mifare_get_response(st.mifare_seecard_cmd, 0));
    mem_free(st.gotcard);
    st.gotcard = nullptr;
  }
  waitforinput(100);
  mifare_response *ev = mifare_get_response(st.mifare_seecard_cmd, RESP_NOWAIT);
  if (!ev) {
    if (const ReaderFamily *fam = current_family(); fam && fam->ask_card)
      fam->ask_card(st);
    ev = mifare_get_response(st.mifare_seecard_cmd, RESP_NOWAIT);
  }
  if (!ev || ev->status) {
    free_response(ev);
    return 0;
  }
  mifare_response *copy = copy_response(ev);
  char *id = mifare_getcardid(ev);
  if (!id) {
    free_response(copy);
    return 0;
  }
  if (name && std::strcmp(id, name) == 0) {
    mem_free(id);
    free_response(copy);
    return 1;
  }
  // Another card: the main loop takes its event next and is given this
  // identifier without asking the reader again.
  if (copy)
    queue_push_front(copy);
  st.gotcard = id;
  return 0;
}

int mifare_different_card(const char *name)
{
  MifareState &st = mifare_state;
  if (st.gotcard && (!name || std::strcmp(st.gotcard, name) != 0))
    return 1;
  if (!mifare_get_response(st.mifare_seecard_cmd, RESP_PEEK | RESP_NOWAIT))
    return 0;
  return mifare_card_still_here(name) ? 0 : 1;
}
