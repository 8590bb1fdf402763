#include "platform/setting_keys.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace platform {

namespace {

// "icon[a]" → ("icon", "[a]"); keys without a bracketed tail give ("key", "").
std::pair<std::string_view, std::string_view> split_brackets(std::string_view key)
{
  const std::size_t open = key.find('[');
  if (open == std::string_view::npos || open == 0 || key.back() != ']')
    return {key, {}};
  return {key.substr(0, open), key.substr(open)};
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
    if (brackets.size() > 2 && k.size() == name.size() + 2 && k.substr(0, name.size()) == name &&
        k.substr(name.size()) == "[]")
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
    if (k.size() > 2 && k.substr(k.size() - 2) == "[]") {
      // Compare names only, and offer the key's own brackets.
      candidate = std::string(k.substr(0, k.size() - 2)) + std::string(brackets.empty() ? "[]" : brackets);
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

std::vector<std::string> unknown_key_warnings(const std::vector<GivenKey> &given,
                                              const std::vector<std::string_view> &known)
{
  std::vector<std::string> warnings;
  std::set<std::pair<std::string, std::string>> told;
  for (const GivenKey &g : given) {
    if (is_known_key(g.key, known) || !told.emplace(g.key, g.source).second)
      continue;
    std::string w = "unknown setting \"" + g.key + "\" in " + g.source;
    if (std::optional<std::string> near = nearest_key(g.key, known))
      w += " (did you mean " + *near + "?)";
    warnings.push_back(std::move(w));
  }
  return warnings;
}

}  // namespace platform
