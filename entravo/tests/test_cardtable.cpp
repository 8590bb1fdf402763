// The card cache's table on its own: what each operation gives back, and a
// long random run checked against std::map that reaches growth, wrap-around
// clusters, the backward shift of erased slots, the last entry moving into
// an erased one and the rebuilding of the long identifiers' arena.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cardtable.h"

namespace {

using Model = std::map<std::string, std::pair<int, long long>>;

Model contents(const CardTable &t)
{
  Model m;
  for (const auto &[key, value] : t) {
    bool fresh = m.emplace(std::string(key), std::make_pair(value.allow, value.timestamp)).second;
    EXPECT_TRUE(fresh) << "listed twice: " << key;
  }
  return m;
}

std::optional<std::pair<int, long long>> as_pair(const std::optional<CardAccess> &v)
{
  if (!v)
    return std::nullopt;
  return std::make_pair(v->allow, v->timestamp);
}

// Each case is a short script; every step gives what the operation returns
// (the old value, or none) and, after it, what find gives for the same key.
TEST(CardTable, OperationsGiveTheOldValue)
{
  enum Op { Put, Erase, Find };
  struct Step {
    Op op;
    std::string key;
    int allow = 0;
    long long when = 0;
    std::optional<std::pair<int, long long>> returns;
    std::optional<std::pair<int, long long>> then;
  };
  using P = std::pair<int, long long>;
  const std::string id19(19, 'i');  // the longest kept inline
  const std::string id20(20, 'i');  // the shortest kept aside
  const std::string id999(999, 'L');
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::size_t size;
  } cases[] = {
      {"insert then update",
       {{Put, "Mx0123456789", 1, 100, {}, P{1, 100}}, {Put, "Mx0123456789", 2, 200, P{1, 100}, P{2, 200}}},
       1},
      {"erase gives the value; a second erase nothing",
       {{Put, "W26-0008065495", 1, 5, {}, P{1, 5}},
        {Erase, "W26-0008065495", 0, 0, P{1, 5}, {}},
        {Erase, "W26-0008065495", 0, 0, {}, {}}},
       0},
      {"re-insert after erase",
       {{Put, "A", 1, 1, {}, P{1, 1}}, {Erase, "A", 0, 0, P{1, 1}, {}}, {Put, "A", 3, 3, {}, P{3, 3}}},
       1},
      {"case makes another card",
       {{Put, "Mxd7117b", 1, 1, {}, P{1, 1}},
        {Find, "MXD7117B", 0, 0, {}, {}},
        {Put, "mxd7117B", 1, 2, {}, P{1, 2}},
        {Erase, "MXD7117b", 0, 0, {}, {}},
        {Find, "Mxd7117b", 0, 0, P{1, 1}, P{1, 1}}},
       2},
      {"identifiers around the inline limit and long ones",
       {{Put, id19, 1, 19, {}, P{1, 19}},
        {Put, id20, 1, 20, {}, P{1, 20}},
        {Put, id999, -7, 999, {}, P{-7, 999}},
        {Find, std::string(998, 'L'), 0, 0, {}, {}},
        {Put, id20, 2, 21, P{1, 20}, P{2, 21}},
        {Erase, id19, 0, 0, P{1, 19}, {}},
        {Find, id999, 0, 0, P{-7, 999}, P{-7, 999}}},
       2},
      {"an empty identifier and extreme values",
       {{Put, "", 1, -9223372036854775807LL - 1, {}, P{1, -9223372036854775807LL - 1}},
        {Put, "x", -2147483647 - 1, 9223372036854775807LL, {}, P{-2147483647 - 1, 9223372036854775807LL}},
        {Erase, "", 0, 0, P{1, -9223372036854775807LL - 1}, {}}},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CardTable t;
    for (const Step &s : c.steps) {
      std::optional<CardAccess> r;
      if (s.op == Put)
        r = t.put(s.key, CardAccess{s.allow, s.when});
      else if (s.op == Erase)
        r = t.erase(s.key);
      else
        r = t.find(s.key);
      EXPECT_EQ(as_pair(r), s.returns) << s.key.substr(0, 20);
      EXPECT_EQ(as_pair(t.find(s.key)), s.then) << s.key.substr(0, 20);
    }
    EXPECT_EQ(t.size(), c.size);
    EXPECT_EQ(contents(t).size(), c.size);
  }
}

TEST(CardTable, AtFindsACardOrThrows)
{
  CardTable t;
  EXPECT_THROW(t.at("none"), std::out_of_range);  // nothing allocated yet
  t.put("CARD", CardAccess{1, 42});
  EXPECT_EQ(t.at("CARD").timestamp, 42);
  EXPECT_THROW(t.at("CARD2"), std::out_of_range);
}

// Many cards: the index grows (from nothing and after a reserve that was too
// small), every card stays findable and is listed once; clear gives an empty
// table that works again.
TEST(CardTable, GrowsAndClears)
{
  CardTable t;
  t.reserve(100);
  const int n = 200000;
  for (int i = 0; i < n; ++i)
    ASSERT_FALSE(t.put("Mx" + std::to_string(i), CardAccess{1, i}));
  EXPECT_EQ(t.size(), std::size_t(n));
  for (int i = 0; i < n; i += 997)
    EXPECT_EQ(t.at("Mx" + std::to_string(i)).timestamp, i);
  EXPECT_FALSE(t.find("Mx" + std::to_string(n)));
  Model m = contents(t);
  EXPECT_EQ(m.size(), std::size_t(n));

  t.clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.begin() == t.end());
  EXPECT_FALSE(t.find("Mx1"));
  EXPECT_FALSE(t.erase("Mx1"));
  t.put("Mx1", CardAccess{1, 7});
  EXPECT_EQ(t.at("Mx1").timestamp, 7);
}

// Random puts, erases and finds over a pool of short, long and case-twin
// identifiers, checked against std::map at every step (the returned values)
// and in whole from time to time (the listing). The pool is small next to
// the number of steps, so that cards come and go many times and the long
// identifiers' arena fills with erased ones and is rebuilt.
TEST(CardTable, RandomRunMatchesAMap)
{
  std::mt19937_64 rng(20261217);
  std::vector<std::string> pool;
  for (int i = 0; i < 3000; ++i) {
    std::string id = "Mx" + std::to_string(rng() % 1000000000);
    pool.push_back(id);
    if (i % 10 == 0) {
      std::string twin = id;
      twin[0] = 'm';  // differs only in case
      pool.push_back(twin);
    }
    if (i % 4 == 0)
      pool.push_back(id + std::string(8 + rng() % 80, static_cast<char>('a' + i % 26)));
  }
  pool.push_back("");

  CardTable t;
  Model m;
  for (int step = 0; step < 400000; ++step) {
    const std::string &key = pool[rng() % pool.size()];
    unsigned what = static_cast<unsigned>(rng() % 10);
    std::optional<std::pair<int, long long>> expect;
    if (auto it = m.find(key); it != m.end())
      expect = it->second;
    if (what < 5) {
      CardAccess v{static_cast<int>(rng() % 5) + 1, static_cast<long long>(step)};
      ASSERT_EQ(as_pair(t.put(key, v)), expect) << "put " << key << " at " << step;
      m[key] = {v.allow, v.timestamp};
    } else if (what < 9) {
      ASSERT_EQ(as_pair(t.erase(key)), expect) << "erase " << key << " at " << step;
      m.erase(key);
    } else {
      ASSERT_EQ(as_pair(t.find(key)), expect) << "find " << key << " at " << step;
    }
    ASSERT_EQ(t.size(), m.size());
    if (step % 50000 == 0 || step == 399999) {
      ASSERT_EQ(contents(t), m) << "at " << step;
    }
  }
  // Erase everything: the table ends empty and can be filled again.
  for (const auto &entry : m)
    ASSERT_TRUE(t.erase(entry.first)) << entry.first;
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.begin() == t.end());
  t.put(pool[1], CardAccess{1, 1});
  EXPECT_EQ(contents(t), (Model{{pool[1], {1, 1}}}));
}

// The same identifier hashes the same through any view of it; identifiers
// that differ in one byte anywhere, or only in length, hash apart.
TEST(CardTable, HashSeesEveryByte)
{
  std::string buf = "xxW26-0008065495yy";
  EXPECT_EQ(CardTable::hash(std::string_view(buf).substr(2, 14)), CardTable::hash("W26-0008065495"));
  for (std::size_t len : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 12u, 16u, 19u, 20u, 33u}) {
    std::string base(len, 'A');
    CardTable::Hash h = CardTable::hash(base);
    EXPECT_NE(CardTable::hash(base + std::string(1, '\0')), h) << len;  // one byte longer
    for (std::size_t i = 0; i < len; ++i) {
      std::string other = base;
      other[i] = 'a';
      EXPECT_NE(CardTable::hash(other), h) << len << " at " << i;
    }
  }
}

}  // namespace
