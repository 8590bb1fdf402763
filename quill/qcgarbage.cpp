// Tracked memory and the small value helpers. Each live block is one entry of a
// hash map keyed by its address, so allocating and freeing stay O(1): the door
// allocates per card and the popup notifier per notification.

#include "qcgarbage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "quill.hpp"
#include "quill_state.h"

using quill::detail::Allocation;
using quill::detail::MemState;
using quill::detail::Place;

namespace {

MemState &mem() { return quill::detail::state().mem; }

std::string place_text(const Place &p)
{
  std::string s = p.function != nullptr ? p.function : "?";
  s += " (";
  s += quill::detail::display_file(p.file);
  s += ':';
  s += std::to_string(p.line);
  s += ')';
  return s;
}

// Logs an error from inside the library, naming the caller's place.
void report(const Place &caller, const std::string &text)
{
  try {
    quill::detail::log_line(caller, -1, text);
  } catch (...) {
  }
}

void *tracked_alloc(const Place &place, std::size_t size)
{
  // No object may be larger than PTRDIFF_MAX; refusing here also keeps a
  // sanitizer build from aborting on an absurd request.
  if (size > static_cast<std::size_t>(PTRDIFF_MAX)) {
    report(place, "out of memory: " + std::to_string(size) + " bytes refused");
    return nullptr;
  }
  // A zero-size request still gets a block of its own, so the pointer is unique
  // and can be freed like any other.
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    report(place, "out of memory: " + std::to_string(size) + " bytes");
    return nullptr;
  }
  try {
    MemState &m = mem();
    std::lock_guard<std::mutex> lock(m.mu);
    m.live[p] = Allocation{place, size};
    m.freed.erase(p);  // the address is in use again
  } catch (...) {
    std::free(p);
    return nullptr;
  }
  return p;
}

char *tracked_vformat(const Place &place, const char *format, va_list args)
{
  if (format == nullptr)
    return nullptr;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) {
    report(place, std::string("cannot format \"") + format + "\": " + std::strerror(errno));
    return nullptr;
  }
  auto *p = static_cast<char *>(tracked_alloc(place, static_cast<std::size_t>(n) + 1));
  if (p == nullptr)
    return nullptr;
  vsnprintf(p, static_cast<std::size_t>(n) + 1, format, args);
  return p;
}

bool same_text(const char *a, const char *b)
{
  if (a == b)
    return true;
  if (a == nullptr || b == nullptr)
    return false;
  return std::strcmp(a, b) == 0;
}

// The value without surrounding blanks, lower-cased; "" for NULL. Settings are
// short, so a small fixed buffer is enough; longer ones match no word anyway.
std::string_view normalized(const char *value, char (&buf)[8])
{
  if (value == nullptr)
    return {};
  const char *b = value;
  while (*b == ' ' || *b == '\t' || *b == '\r' || *b == '\n' || *b == '\v' || *b == '\f')
    ++b;
  const char *e = b + std::strlen(b);
  while (e > b && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n' || e[-1] == '\v' || e[-1] == '\f'))
    --e;
  std::size_t n = static_cast<std::size_t>(e - b);
  if (n >= sizeof buf)
    return "(long)";
  for (std::size_t i = 0; i < n; ++i) {
    char c = b[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::string_view(buf, n);
}

}  // namespace

extern "C" void *mem_alloc_raw(const char *function, int line, const char *file, size_t size)
{
  return tracked_alloc(Place{function, line, file}, size);
}

extern "C" char *mem_strdup_raw(const char *function, int line, const char *file, const char *string)
{
  if (string == nullptr)
    return nullptr;
  std::size_t n = std::strlen(string);
  auto *p = static_cast<char *>(tracked_alloc(Place{function, line, file}, n + 1));
  if (p != nullptr)
    std::memcpy(p, string, n + 1);
  return p;
}

extern "C" char *mem_strdup_printf_raw(const char *function, int line, const char *file, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  char *p = tracked_vformat(Place{function, line, file}, format, args);
  va_end(args);
  return p;
}

extern "C" void mem_strdup_replace_raw(const char *function, int line, const char *file, char **target,
                                       const char *format, ...)
{
  Place place{function, line, file};
  if (target == nullptr) {
    report(place, "mem_strdup_replace without a target");
    return;
  }
  va_list args;
  va_start(args, format);
  // The old string may be one of the arguments: format before freeing it.
  char *fresh = tracked_vformat(place, format, args);
  va_end(args);
  if (fresh == nullptr)
    return;  // keep the old string rather than lose it
  mem_free_raw_detailed(function, line, file, *target);
  *target = fresh;
}

extern "C" void mem_free_raw_detailed(const char *function, int line, const char *file, void *pointer)
{
  if (pointer == nullptr)
    return;
  Place place{function, line, file};
  bool known = false;
  std::optional<Place> freed_at;
  try {
    MemState &m = mem();
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.live.find(pointer);
    if (it != m.live.end()) {
      known = true;
      m.live.erase(it);
      if (m.freed.size() >= MemState::kFreedHistory)
        m.freed.clear();
      m.freed[pointer] = place;
    } else {
      auto f = m.freed.find(pointer);
      if (f != m.freed.end())
        freed_at = f->second;
    }
  } catch (...) {
    // The history could not grow; the block is still ours to free.
  }
  if (known) {
    std::free(pointer);
    return;
  }
  // Never hand an unknown pointer to free(): report it and leave it alone.
  char addr[32];
  snprintf(addr, sizeof addr, "%p", pointer);
  if (freed_at) {
    report(place, std::string("mem_free of ") + addr + " at " + place_text(place) + ": already freed at " +
                      place_text(*freed_at) + "; ignored");
  } else {
    report(place, std::string("mem_free of ") + addr + " at " + place_text(place) +
                      ": not allocated by the mem_ functions (or freed long ago); ignored");
  }
}

extern "C" size_t mem_live_count(void)
{
  MemState &m = mem();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.live.size();
}

namespace quill {

std::string mem_report()
{
  // Grouped by place, ordered by file and line so that reports compare well.
  struct Total {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::string function;
  };
  std::map<std::tuple<std::string, int, std::string>, Total> places;
  std::size_t count = 0;
  std::size_t bytes = 0;
  {
    MemState &m = mem();
    std::lock_guard<std::mutex> lock(m.mu);
    for (const auto &[ptr, a] : m.live) {
      std::string fn = a.place.function != nullptr ? a.place.function : "?";
      Total &t = places[{std::string(detail::display_file(a.place.file)), a.place.line, fn}];
      t.count++;
      t.bytes += a.size;
      t.function = std::move(fn);
      count++;
      bytes += a.size;
    }
  }
  if (count == 0)
    return {};
  std::string out = "live tracked memory: " + std::to_string(count) +
                    (count == 1 ? " allocation, " : " allocations, ") + std::to_string(bytes) + " bytes, from " +
                    std::to_string(places.size()) + (places.size() == 1 ? " place\n" : " places\n");
  for (const auto &[key, t] : places) {
    out += "  " + std::to_string(t.count) + (t.count == 1 ? " allocation, " : " allocations, ") +
           std::to_string(t.bytes) + " bytes, from " + t.function + " (" + std::get<0>(key) + ":" +
           std::to_string(std::get<1>(key)) + ")\n";
  }
  return out;
}

}  // namespace quill

extern "C" void mem_display(void)
{
  try {
    std::string text = quill::mem_report();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      debug_error(__FILE__, __LINE__, __func__, "%s", text.substr(start, nl - start).c_str());
      start = nl + 1;
    }
  } catch (...) {
  }
}

extern "C" int mem_IsEqual(const char *a, const char *b)
{
  if (a == nullptr || b == nullptr)
    return 0;
  return same_text(a, b) ? 1 : 0;
}

extern "C" int mem_IsTrue(const char *value)
{
  char buf[8];
  std::string_view v = normalized(value, buf);
  return (v == "1" || v == "t" || v == "true" || v == "y" || v == "yes" || v == "on") ? 1 : 0;
}

extern "C" int mem_IsFalse(const char *value)
{
  char buf[8];
  std::string_view v = normalized(value, buf);
  return (v.empty() || v == "0" || v == "f" || v == "false" || v == "n" || v == "no" || v == "off") ? 1 : 0;
}
