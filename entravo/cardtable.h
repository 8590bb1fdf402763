// The card cache's table: card identifier -> the last database decision.
//
// A door that has been in service for years can hold a million cards, and at
// start-up every line of the cache file goes through this table, so it is
// built for few cache misses rather than taken from the standard library
// (whose node-based map costs two or three dependent misses and a heap block
// per card):
//
// - an index of 8-byte slots (linear probing over a power-of-two array), each
//   holding 32 bits of the identifier's hash and the number of its entry, so
//   that a probe rarely leaves one cache line and an absent card is known
//   without touching any identifier;
// - the entries themselves in a dense array (blocks of 16384, never moved),
//   32 bytes each, with the identifier inline up to 19 characters (the
//   readers' identifiers are 8 to 16) and longer ones in an arena.
//
// Erasing moves the last entry into the hole and closes the gap in the index
// by shifting the following slots back, so there are no tombstones and the
// entries stay dense for the file rewrite. Only the door controller's thread
// uses the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One card's last database decision. Only allowed cards are kept.
struct access {
  int allow = 0;            // non-zero: the last decision let the card in
  long long timestamp = 0;  // that decision's time, seconds since 1970
};
// POSIX has a function access() too, which hides the struct's plain name
// wherever <unistd.h> is seen: code uses this alias.
using CardAccess = struct access;

class CardTable {
  struct Entry;

 public:
  using Hash = std::uint64_t;

  CardTable() = default;
  CardTable(const CardTable &) = delete;
  CardTable &operator=(const CardTable &) = delete;
  ~CardTable() { std::free(slots_); }

  // The identifier's hash, for the calls that take one: a caller that knows
  // its next identifiers can hash them and prefetch their slots early.
  static Hash hash(std::string_view key) noexcept
  {
    // Eight bytes to a multiply: readers' identifiers take two or three.
    // The length goes in first: the last bytes are read overlapping, which
    // only tells identifiers of one length apart.
    const char *p = key.data();
    std::size_t n = key.size();
    Hash h = 0x9e3779b97f4a7c15ULL ^ (static_cast<Hash>(n) * 0xc2b2ae3d27d4eb4fULL);
    auto step = [&h](Hash w) {
      h = (h ^ w) * 0xff51afd7ed558ccdULL;
      h ^= h >> 32;
    };
    for (; n >= 8; p += 8, n -= 8) {
      Hash w;
      std::memcpy(&w, p, 8);
      step(w);
    }
    // The last one to seven bytes, read without a store and a reload
    // (which would stall), in a way that still tells them all apart.
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      step(lo | static_cast<Hash>(hi) << 32);
    } else if (n > 0) {
      auto byte = [p](std::size_t i) { return static_cast<Hash>(static_cast<unsigned char>(p[i])); };
      step(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    }
    // The slot and the stored tag come from the upper half: mix it well.
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  std::optional<CardAccess> find(std::string_view key) const noexcept { return find(key, hash(key)); }
  std::optional<CardAccess> find(std::string_view key, Hash h) const noexcept
  {
    std::size_t slot = locate(key, h);
    if (slot == kNone)
      return std::nullopt;
    return value_of(entry(slots_[slot].entry - 1));
  }

  // The value of a card that must be there (tests); std::out_of_range if not.
  CardAccess at(std::string_view key) const
  {
    if (auto v = find(key))
      return *v;
    throw std::out_of_range("CardTable::at: no such card");
  }

  // Sets the card's value, adding the card if it is new; gives the value it
  // had, if it was there. Adding may throw std::bad_alloc (or
  // std::length_error for an identifier of 4 GiB), leaving the table as it was.
  std::optional<CardAccess> put(std::string_view key, const CardAccess &value) { return put(key, hash(key), value); }
  std::optional<CardAccess> put(std::string_view key, Hash h, const CardAccess &value)
  {
    std::size_t slot = locate(key, h);
    if (slot != kNone) {
      Entry &e = entry(slots_[slot].entry - 1);
      CardAccess old = value_of(e);
      e.allow = value.allow;
      e.timestamp = value.timestamp;
      return old;
    }
    add(key, h, value);
    return std::nullopt;
  }

  // Removes the card; gives the value it had, if it was there.
  std::optional<CardAccess> erase(std::string_view key) noexcept { return erase(key, hash(key)); }
  std::optional<CardAccess> erase(std::string_view key, Hash h) noexcept
  {
    std::size_t slot = locate(key, h);
    if (slot == kNone)
      return std::nullopt;
    std::uint32_t number = slots_[slot].entry;
    Entry &e = entry(number - 1);
    CardAccess old = value_of(e);
    if (e.len == kLongKey)
      arena_garbage_ += long_key_size(e);
    remove_slot(slot);

    // The last entry fills the hole, so that the entries stay dense.
    std::size_t last = size_ - 1;
    if (number - 1 != last) {
      Entry &moved = entry(last);
      std::size_t s = home(hash(key_of(moved)));
      while (slots_[s].entry != last + 1)
        s = (s + 1) & mask_;
      slots_[s].entry = number;
      e = moved;
    }
    --size_;
    if (arena_garbage_ > kArenaSlack && arena_garbage_ > arena_.size() / 2)
      compact_arena();
    return old;
  }

  // Brings the card's slot into the cache ahead of a find, put or erase.
  void prefetch(Hash h) const noexcept
  {
    if (slots_)
      __builtin_prefetch(&slots_[home(h)]);
  }

  // Room for `cards` cards in the index without growing it.
  void reserve(std::size_t cards)
  {
    std::size_t capacity = kMinCapacity;
    while (cards > max_load(capacity))
      capacity *= 2;
    if (capacity > capacity_)
      rehash(capacity);
  }

  // Empties the table and gives its memory back.
  void clear() noexcept
  {
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = 0;
    mask_ = 0;
    size_ = 0;
    blocks_.clear();
    blocks_.shrink_to_fit();
    std::string().swap(arena_);
    arena_garbage_ = 0;
  }

  // Every card once, as (identifier, value) pairs, in no particular order.
  // The identifiers are valid until the table changes.
  class const_iterator {
   public:
    using value_type = std::pair<std::string_view, CardAccess>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using reference = value_type;
    using pointer = void;

    const_iterator() = default;
    value_type operator*() const
    {
      const Entry &e = table_->entry(index_);
      return {table_->key_of(e), value_of(e)};
    }
    const_iterator &operator++()
    {
      ++index_;
      return *this;
    }
    const_iterator operator++(int)
    {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator &o) const { return index_ == o.index_; }

   private:
    friend class CardTable;
    const_iterator(const CardTable *table, std::size_t index) : table_(table), index_(index) {}
    const CardTable *table_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kMinCapacity = 16;
  static constexpr unsigned kBlockBits = 14;
  static constexpr std::size_t kBlockSize = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kInline = 19;
  static constexpr std::uint8_t kLongKey = 0xff;
  // Erased long identifiers are left in the arena until they make up half of
  // it (and more than this), then the arena is rebuilt.
  static constexpr std::size_t kArenaSlack = 4096;

  // An empty slot is all zero, so a new index is a calloc that the kernel
  // hands out as zero pages, with no pass to fill it.
  struct Slot {
    std::uint32_t tag;    // the hash's upper half; its low bits are the home slot
    std::uint32_t entry;  // the entry's number + 1; 0: empty
  };
  struct Entry {
    long long timestamp;
    int allow;
    // An identifier of up to kInline characters; a longer one is in the
    // arena, with its offset (8 bytes) and length (4 bytes) here.
    char key[kInline];
    std::uint8_t len;  // kLongKey for an identifier in the arena
  };
  static_assert(sizeof(Entry) == 32, "two entries to a cache line");

  static std::uint32_t tag_of(Hash h) noexcept { return static_cast<std::uint32_t>(h >> 32); }
  std::size_t home(Hash h) const noexcept { return tag_of(h) & mask_; }
  static std::size_t max_load(std::size_t capacity) noexcept { return capacity - capacity / 4; }

  static CardAccess value_of(const Entry &e) noexcept { return CardAccess{e.allow, e.timestamp}; }

  Entry &entry(std::size_t i) noexcept { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  const Entry &entry(std::size_t i) const noexcept { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }

  static std::uint64_t long_key_offset(const Entry &e) noexcept
  {
    std::uint64_t offset;
    std::memcpy(&offset, e.key, sizeof offset);
    return offset;
  }
  static std::uint32_t long_key_size(const Entry &e) noexcept
  {
    std::uint32_t size;
    std::memcpy(&size, e.key + 8, sizeof size);
    return size;
  }
  std::string_view key_of(const Entry &e) const noexcept
  {
    if (e.len != kLongKey)
      return {e.key, e.len};
    return {arena_.data() + long_key_offset(e), long_key_size(e)};
  }

  // The slot holding the card, or kNone.
  std::size_t locate(std::string_view key, Hash h) const noexcept
  {
    if (size_ == 0)
      return kNone;
    std::uint32_t tag = tag_of(h);
    for (std::size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Slot &s = slots_[i];
      if (s.entry == 0)
        return kNone;
      if (s.tag == tag && key_of(entry(s.entry - 1)) == key)
        return i;
    }
  }

  // Adds a card that is not in the table. Everything that can fail is done
  // before the table changes.
  void add(std::string_view key, Hash h, const CardAccess &value)
  {
    if (size_ + 1 > max_load(capacity_))
      rehash(capacity_ ? capacity_ * 2 : kMinCapacity);
    if (size_ >= std::size_t{UINT32_MAX} - 1)
      throw std::length_error("CardTable: too many cards");
    if (size_ == blocks_.size() * kBlockSize)
      blocks_.push_back(std::unique_ptr<Entry[]>(new Entry[kBlockSize]));  // left uninitialised
    Entry &e = entry(size_);
    if (key.size() <= kInline) {
      if (!key.empty())  // an empty view may have no data at all
        std::memcpy(e.key, key.data(), key.size());
      e.len = static_cast<std::uint8_t>(key.size());
    } else {
      if (key.size() > UINT32_MAX)
        throw std::length_error("CardTable: identifier too long");
      std::uint64_t offset = arena_.size();
      auto size = static_cast<std::uint32_t>(key.size());
      arena_.append(key);
      std::memcpy(e.key, &offset, sizeof offset);
      std::memcpy(e.key + 8, &size, sizeof size);
      e.len = kLongKey;
    }
    e.allow = value.allow;
    e.timestamp = value.timestamp;

    std::size_t i = home(h);
    while (slots_[i].entry != 0)
      i = (i + 1) & mask_;
    slots_[i] = Slot{tag_of(h), static_cast<std::uint32_t>(size_ + 1)};
    ++size_;
  }

  // Empties a slot and shifts the slots after it back where that brings
  // them nearer their home, so that every probe still meets its card before
  // an empty slot.
  void remove_slot(std::size_t hole) noexcept
  {
    for (std::size_t j = (hole + 1) & mask_; slots_[j].entry != 0; j = (j + 1) & mask_) {
      std::size_t h = slots_[j].tag & mask_;
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{0, 0};
  }

  // A new index of `capacity` slots. The slots carry what places them, so
  // the entries are not touched.
  void rehash(std::size_t capacity)
  {
    if (capacity > (std::size_t{1} << 32))
      throw std::length_error("CardTable: too many cards");
    auto *fresh = static_cast<Slot *>(std::calloc(capacity, sizeof(Slot)));
    if (!fresh)
      throw std::bad_alloc();
    std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < capacity_; ++i) {
      const Slot &s = slots_[i];
      if (s.entry == 0)
        continue;
      std::size_t j = s.tag & mask;
      while (fresh[j].entry != 0)
        j = (j + 1) & mask;
      fresh[j] = s;
    }
    std::free(slots_);
    slots_ = fresh;
    capacity_ = capacity;
    mask_ = mask;
  }

  // Copies the live long identifiers into a new arena. Not being able to
  // allocate it only means the garbage stays a while longer.
  void compact_arena() noexcept
  {
    try {
      std::string fresh;
      fresh.reserve(arena_.size() - arena_garbage_);
      for (std::size_t i = 0; i < size_; ++i) {
        Entry &e = entry(i);
        if (e.len != kLongKey)
          continue;
        std::uint64_t offset = fresh.size();
        fresh.append(key_of(e));
        std::memcpy(e.key, &offset, sizeof offset);
      }
      arena_.swap(fresh);
      arena_garbage_ = 0;
    } catch (const std::bad_alloc &) {
    }
  }

  Slot *slots_ = nullptr;  // the index (calloc'd)
  std::size_t capacity_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  std::string arena_;
  std::size_t arena_garbage_ = 0;
};
