// Wire formats of the reader families, the UART model used when host and
// reader disagree on the line speed, and the Wiegand helpers.
#include "frames.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace readersim {

namespace {

uint8_t xor_of(const uint8_t *p, size_t n)
{
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i)
    x ^= p[i];
  return x;
}

// SL500: every 0xAA after the first byte of the frame is followed by 0x00.
void sl500_escape_into(std::vector<uint8_t> &out, const std::vector<uint8_t> &plain)
{
  out.push_back(plain[0]);
  for (size_t i = 1; i < plain.size(); ++i) {
    out.push_back(plain[i]);
    if (plain[i] == 0xAA)
      out.push_back(0x00);
  }
}

}  // namespace

static bool is_cv(Family f) { return f == Family::TE5000 || f == Family::CN5600 || f == Family::EL3000; }

bool is_start_byte(Family family, uint8_t b)
{
  switch (family) {
    case Family::HY805:
      return b == 0xBA;
    case Family::SL500:
      return b == 0xAA;
    case Family::TE5000:
    case Family::CN5600:
    case Family::EL3000:
      return b == 0x02;
    default:
      return false;
  }
}

HostFrame check_host_frame(Family family, const uint8_t *p, size_t n)
{
  HostFrame f;
  if (family == Family::HY805) {
    // BA LEN cmd data... XOR, LEN counting cmd, data and XOR.
    if (n < 2)
      return f;
    const int len = p[1];
    if (len < 2 || len >= 0x80) {
      f.verdict = Verdict::NotAFrame;
      return f;
    }
    const size_t total = static_cast<size_t>(len) + 2;
    if (n < total)
      return f;
    f.used = total;
    if (xor_of(p, total) != 0) {
      f.verdict = Verdict::Invalid;
      return f;
    }
    f.verdict = Verdict::Valid;
    f.cmd = p[2];
    f.data.assign(p + 3, p + total - 1);
    return f;
  }
  if (family == Family::SL500) {
    // AA BB LEN(lo) LEN(hi) then LEN bytes (device id, cmd, data, XOR), with
    // every AA after the first byte escaped as AA 00.
    if (n < 2)
      return f;
    if (p[1] != 0xBB) {
      f.verdict = Verdict::NotAFrame;
      return f;
    }
    size_t pos = 2;
    std::vector<uint8_t> plain;
    // Takes one unescaped byte; false when more input is needed or the frame broke.
    auto next = [&](uint8_t &out) -> bool {
      if (pos >= n)
        return false;
      if (p[pos] != 0xAA) {
        out = p[pos++];
        return true;
      }
      if (pos + 1 >= n)
        return false;
      if (p[pos + 1] == 0x00) {
        out = 0xAA;
        pos += 2;
        return true;
      }
      // AA BB here is a new frame beginning: this one was cut short.
      f.verdict = Verdict::Invalid;
      f.used = p[pos + 1] == 0xBB ? pos : pos + 2;
      return false;
    };
    uint8_t lo = 0, hi = 0;
    if (!next(lo) || !next(hi))
      return f;
    const size_t len = lo | (hi << 8);
    if (len < 5 || len > 1024) {
      f.verdict = Verdict::Invalid;
      f.used = pos;
      return f;
    }
    while (plain.size() < len) {
      uint8_t b = 0;
      if (!next(b))
        return f;
      plain.push_back(b);
    }
    f.used = pos;
    if (xor_of(plain.data(), plain.size()) != 0) {
      f.verdict = Verdict::Invalid;
      return f;
    }
    f.verdict = Verdict::Valid;
    f.device_id = static_cast<uint16_t>(plain[0] << 8 | plain[1]);
    f.cmd = plain[2] << 8 | plain[3];
    f.data.assign(plain.begin() + 4, plain.end() - 1);
    return f;
  }
  if (is_cv(family)) {
    // STX seq 00 cmd LEN data... XOR ETX; XOR over seq..data.
    if (n < 2)
      return f;
    if (!(p[1] & 0x80)) {
      f.verdict = Verdict::NotAFrame;
      return f;
    }
    if (n < 5)
      return f;
    const size_t len = p[4];
    const size_t total = len + 7;
    if (n < total)
      return f;
    f.used = total;
    f.seq = p[1];
    if (p[total - 1] != 0x03 || xor_of(p + 1, len + 5) != 0) {
      f.verdict = Verdict::Invalid;
      return f;
    }
    f.verdict = Verdict::Valid;
    f.cmd = p[3];
    f.data.assign(p + 5, p + 5 + len);
    return f;
  }
  f.verdict = Verdict::NotAFrame;
  return f;
}

int cv_speed_from_code(int code)
{
  static const int speeds[] = {9600, 19200, 38400, 57600, 115200};
  return code >= 1 && code <= 5 ? speeds[code - 1] : 0;
}

std::vector<uint8_t> reader_frame(Family family, int cmd, int status, const std::vector<uint8_t> &data, uint8_t seq,
                                  uint16_t device_id)
{
  std::vector<uint8_t> out;
  if (family == Family::HY805) {
    // BD LEN cmd status data XOR; LEN counts everything after itself.
    const size_t len = std::min<size_t>(data.size() + 3, 0x7F);
    out = {0xBD, static_cast<uint8_t>(len), static_cast<uint8_t>(cmd), static_cast<uint8_t>(status)};
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(len - 3));
    out.push_back(xor_of(out.data(), out.size()));
    return out;
  }
  if (family == Family::SL500) {
    const size_t len = data.size() + 6;
    std::vector<uint8_t> plain = {0xAA,
                                  0xBB,
                                  static_cast<uint8_t>(len & 0xFF),
                                  static_cast<uint8_t>(len >> 8),
                                  static_cast<uint8_t>(device_id >> 8),
                                  static_cast<uint8_t>(device_id & 0xFF),
                                  static_cast<uint8_t>((cmd >> 8) & 0xFF),
                                  static_cast<uint8_t>(cmd & 0xFF),
                                  static_cast<uint8_t>(status)};
    plain.insert(plain.end(), data.begin(), data.end());
    plain.push_back(xor_of(plain.data() + 4, plain.size() - 4));
    sl500_escape_into(out, plain);
    return out;
  }
  if (is_cv(family)) {
    const size_t len = std::min<size_t>(data.size() + 1, 0xFF);
    out = {0x02, seq, 0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(status)};
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(len - 1));
    out.push_back(xor_of(out.data() + 1, out.size() - 1));
    out.push_back(0x03);
    return out;
  }
  return data;  // unframed families send their bytes as they are
}

std::vector<uint8_t> host_frame(Family family, int cmd, const std::vector<uint8_t> &data, uint8_t seq)
{
  std::vector<uint8_t> out;
  if (family == Family::HY805) {
    out = {0xBA, static_cast<uint8_t>(data.size() + 2), static_cast<uint8_t>(cmd)};
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(xor_of(out.data(), out.size()));
    return out;
  }
  if (family == Family::SL500) {
    const size_t len = data.size() + 5;
    std::vector<uint8_t> plain = {
        0xAA, 0xBB, static_cast<uint8_t>(len & 0xFF),        static_cast<uint8_t>(len >> 8),
        0x00, 0x00, static_cast<uint8_t>((cmd >> 8) & 0xFF), static_cast<uint8_t>(cmd & 0xFF)};
    plain.insert(plain.end(), data.begin(), data.end());
    plain.push_back(xor_of(plain.data() + 4, plain.size() - 4));
    sl500_escape_into(out, plain);
    return out;
  }
  if (is_cv(family)) {
    out = {0x02, seq, 0x00, static_cast<uint8_t>(cmd), static_cast<uint8_t>(data.size())};
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(xor_of(out.data() + 1, out.size() - 1));
    out.push_back(0x03);
    return out;
  }
  return data;
}

std::vector<uint8_t> uart_resample(const std::vector<uint8_t> &bytes, int tx_baud, int rx_baud)
{
  if (tx_baud == rx_baud || tx_baud <= 0 || rx_baud <= 0)
    return bytes;
  // Time in units of 1 / (2 * tx * rx) s: a sent bit lasts 2 * rx units, a
  // received bit 2 * tx units, and every sampling point is a whole unit.
  const int64_t txbit = 2LL * rx_baud, half_rxbit = tx_baud;
  const int64_t nbits = static_cast<int64_t>(bytes.size()) * 10;
  auto level = [&](int64_t t) -> int {
    if (t < 0)
      return 1;
    const int64_t k = t / txbit;
    if (k >= nbits)
      return 1;  // idle after the last stop bit
    const int64_t bit = k % 10;
    if (bit == 0)
      return 0;  // start bit
    if (bit == 9)
      return 1;  // stop bit
    return (bytes[static_cast<size_t>(k / 10)] >> (bit - 1)) & 1;
  };
  std::vector<uint8_t> out;
  int64_t t = 0;
  int64_t k = 0;  // next sent-bit boundary to look at for a falling edge
  while (true) {
    k = std::max(k, (t + txbit - 1) / txbit);
    while (k < nbits && !(level(k * txbit - 1) == 1 && level(k * txbit) == 0))
      ++k;
    if (k >= nbits)
      break;
    const int64_t edge = k * txbit;
    auto sample = [&](int i) { return level(edge + (2 * i + 1) * half_rxbit); };
    if (sample(0) != 0) {  // glitch, not a start bit
      t = edge + half_rxbit;
      ++k;
      continue;
    }
    uint8_t b = 0;
    for (int i = 1; i <= 8; ++i)
      b |= static_cast<uint8_t>(sample(i) << (i - 1));
    out.push_back(sample(9) == 1 ? b : 0x00);  // framing error reads as NUL
    t = edge + 19 * half_rxbit;                // the middle of the stop bit
    ++k;
  }
  return out;
}

namespace {
// numbits classes: 0x00 -> 0, 0x80 -> 1, ... 0xFF -> 8.
uint8_t byte_of_class(int c) { return static_cast<uint8_t>(0xFF00 >> c); }
}  // namespace

std::vector<uint8_t> wiegand_pulse_bytes(const std::vector<int> &bits, int boundary)
{
  // The class on the wanted side of the door's boundary nearest to a short
  // pulse (class 2, 0xC0) for a 1 and to a long one (class 7, 0xFE) for a 0:
  // with the usual boundary these also sit on the same side of the installer
  // tool's fixed thresholds.  When no class is on the wanted side, the
  // preferred one goes out anyway (the door cannot read such a bit).
  auto nearest = [boundary](bool one, int prefer) {
    int best = -1;
    for (int c = 0; c <= 8; ++c) {
      const bool counts_as_one = c >= boundary && c < boundary + 9;
      if (counts_as_one != one)
        continue;
      if (best < 0 || std::abs(c - prefer) < std::abs(best - prefer))
        best = c;
    }
    return best < 0 ? prefer : best;
  };
  const uint8_t one = byte_of_class(nearest(true, 2)), zero = byte_of_class(nearest(false, 7));
  std::vector<uint8_t> out;
  out.reserve(bits.size());
  for (int b : bits)
    out.push_back(b ? one : zero);
  return out;
}

std::vector<int> wiegand_bits(int nbits, uint64_t number, bool good_parity)
{
  if (nbits < 3)
    return std::vector<int>(static_cast<size_t>(std::max(nbits, 0)), 0);
  std::vector<int> bits(static_cast<size_t>(nbits), 0);
  const int ndata = nbits - 2;
  for (int i = 0; i < ndata; ++i) {
    const int shift = ndata - 1 - i;
    bits[static_cast<size_t>(i + 1)] = shift < 64 ? static_cast<int>((number >> shift) & 1) : 0;
  }
  // Leading bit: even parity over bits 0 .. (n+1)/2 - 1.
  int p = 0;
  for (int i = 1; i <= (nbits + 1) / 2 - 1; ++i)
    p ^= bits[static_cast<size_t>(i)];
  bits[0] = p;
  // Trailing bit: odd parity over bits (n-2)/2 + 1 .. n - 1.
  int q = 1;
  for (int i = (nbits - 2) / 2 + 1; i <= nbits - 2; ++i)
    q ^= bits[static_cast<size_t>(i)];
  bits[static_cast<size_t>(nbits - 1)] = q;
  if (!good_parity)
    bits[0] ^= 1;
  return bits;
}

}  // namespace readersim
