#include "platform/setting_keys.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace platform {

namespace {

// "icon[a]" → ("icon", "[a]"), "ignoredoor(3)" → ("ignoredoor", "(3)"); keys
// without a bracketed tail give ("key", "").
std::pair<std::string_view, std::string_view> split_brackets(std::string_view key)
{
  const std::size_t open = key.find_first_of("[(");
  if (open == std::string_view::npos || open == 0 || key.back() != (key[open] == '[' ? ']' : ')'))
    return {key, {}};
  return {key.substr(0, open), key.substr(open)};
}

// A known key that stands for a family: "icon[]", "ignoredoor()".
bool is_family(std::string_view k)
{
  return k.size() > 2 && (k.substr(k.size() - 2) == "[]" || k.substr(k.size() - 2) == "()");
}

// Whether a key's bracketed tail belongs to the family k: the same kind of
// brackets, with something in them.
bool same_brackets(std::string_view tail, std::string_view family)
{
  return tail.size() > 2 && tail.front() == family[family.size() - 2];
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance with adjacent swaps counted as one edit, ignoring case.
std::size_t distance(std::string_view a, std::string_view b)
{
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// Keys far longer than any real one are not worth comparing (and would cost
// a large table).
constexpr std::size_t kLongestComparedKey = 64;

}  // namespace

bool is_known_key(std::string_view key, const std::vector<std::string_view> &known)
{
  const auto [name, brackets] = split_brackets(key);
  for (std::string_view k : known) {
    if (k == key)
      return true;
    if (is_family(k) && k.size() == name.size() + 2 && k.substr(0, name.size()) == name && same_brackets(brackets, k))
      return true;
  }
  return false;
}

std::optional<std::string> nearest_key(std::string_view key, const std::vector<std::string_view> &known)
{
  if (key.size() > kLongestComparedKey)
    return std::nullopt;
  const auto [name, brackets] = split_brackets(key);
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (std::string_view k : known) {
    std::string candidate(k);
    std::string_view compared = key;
    if (is_family(k)) {
      // Compare names only, and offer the key's own brackets when they are
      // of the family's kind.
      const std::string_view offered = same_brackets(brackets, k) ? brackets : k.substr(k.size() - 2);
      candidate = std::string(k.substr(0, k.size() - 2)) + std::string(offered);
      compared = name;
      k = k.substr(0, k.size() - 2);
    }
    const std::size_t dist = distance(compared, k);
    // A third of the key's length, at least one and at most three edits.
    const std::size_t limit = std::clamp<std::size_t>(k.size() / 3, 1, 3);
    if (dist <= limit && (!best || dist < best_distance)) {
      best = std::move(candidate);
      best_distance = dist;
    }
  }
  return best;
}

void add_listed_keys(std::string_view listed, std::vector<std::string> &keys)
{
  while (!listed.empty()) {
    const std::size_t comma = listed.find(',');
    std::string_view key = listed.substr(0, comma);
    listed.remove_prefix(comma == std::string_view::npos ? listed.size() : comma + 1);
    while (!key.empty() && key.front() == ' ')
      key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ')
      key.remove_suffix(1);
    if (key.empty())
      continue;
    const auto [name, brackets] = split_brackets(key);
    keys.push_back(brackets.empty() ? std::string(key) : std::string(name) + brackets.front() + brackets.back());
  }
}

std::vector<std::string> unknown_key_warnings(const std::vector<GivenKey> &given,
                                              const std::vector<std::string_view> &known)
{
  std::vector<std::string> warnings;
  std::set<std::pair<std::string, std::string>> told;
  for (const GivenKey &g : given) {
    if (is_known_key(g.key, known) || !told.emplace(g.key, g.source).second)
      continue;
    std::string w = "unknown setting \"" + g.key + "\" " + g.source;
    if (std::optional<std::string> near = nearest_key(g.key, known))
      w += " (did you mean " + *near + "?)";
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace platform
