// C++ conveniences over the common library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qc.h"

namespace quill {

// The setting's value, or nothing when it is unset.
std::optional<std::string> get(const std::string &key);

// The setting's value, or fallback when it is unset.
std::string get_or(const std::string &key, std::string_view fallback);

// Stores a setting (the C++ face of qcconfig_setvalue).
void set(const std::string &key, const std::string &value);

// Every key that has a value, sorted: for settings whose keys carry a
// number that no list bounds (a door id, say).
std::vector<std::string> keys();

// The live tracked allocations grouped by place, the text mem_display logs;
// empty when nothing is live. For tests that assert a run leaked nothing.
std::string mem_report();

// Owns a string or record from the mem_ functions.
struct MemFree {
  void operator()(void *p) const { mem_free(p); }
};
template <typename T>
using mem_ptr = std::unique_ptr<T, MemFree>;
using mem_string = mem_ptr<char>;

}  // namespace quill
