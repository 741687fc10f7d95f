#include "baseline/dense_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace quellis {
namespace {

// Hashes that put many keys on one probe run, so that erasing in the middle of a run, at its
// wrap past the end of the slots and at its last slot is exercised, not just the easy cases.
struct FewHomes {
  std::uint64_t operator()(std::uint32_t key) const { return (std::uint64_t{key} << 32) | (key % 3); }
};
struct NearTheEnd {
  std::uint64_t operator()(std::uint32_t key) const { return (std::uint64_t{key} << 32) | (63 - key % 2); }
};
// Key 0 lives in the next-to-last slot, every other key starts its probe in the last one.
struct LastTwoSlots {
  std::uint64_t operator()(std::uint32_t key) const { return (std::uint64_t{key} << 32) | (key == 0 ? 62 : 63); }
};
struct Spread {
  std::uint64_t operator()(std::uint32_t key) const { return std::uint64_t{key} * 0x9E3779B97F4A7C15ull; }
};

// Random inserts, updates, lookups and erasures against std::map; every key must stay
// findable with its value after any erasure has moved slots and entries around.
template <typename Hash>
void matches_a_map(std::uint32_t keys, int rounds) {
  DenseTable<std::uint32_t, std::uint64_t, Hash> table;
  std::map<std::uint32_t, std::uint64_t> want;
  std::mt19937 rng(7);
  for (int round = 0; round < rounds; ++round) {
    for (int op = 0; op < 200; ++op) {
      const std::uint32_t key = rng() % keys;
      if (std::uint64_t* value = table.find(key)) {
        ASSERT_TRUE(want.contains(key)) << key;
        ++*value;
        ++want[key];
      } else {
        ASSERT_FALSE(want.contains(key)) << key;
        table.insert(key, key);
        want[key] = key;
      }
    }
    const std::uint32_t modulus = 2 + rng() % 5;
    table.erase_if([&](std::uint32_t key, std::uint64_t) { return key % modulus == 0; });
    std::erase_if(want, [&](const auto& kv) { return kv.first % modulus == 0; });
    ASSERT_EQ(table.size(), want.size());
    for (std::uint32_t key = 0; key < keys; ++key) {
      const std::uint64_t* value = table.find(key);
      const auto it = want.find(key);
      ASSERT_EQ(value != nullptr, it != want.end()) << key;
      if (value != nullptr) {
        ASSERT_EQ(*value, it->second) << key;
      }
    }
  }
  table.erase_if([](std::uint32_t, std::uint64_t) { return true; });
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(0), nullptr);
}

TEST(DenseTable, ErasingBeforeAWrappedRunKeepsItsEntriesFindable) {
  // Slots 62, 63, 0, 1 hold keys 0, 1, 2, 3. Freeing slot 62 must not pull key 2 (whose
  // probe starts at 63) back before its start across the wrap.
  DenseTable<std::uint32_t, std::uint64_t, LastTwoSlots> table;
  for (std::uint32_t key = 0; key < 4; ++key) {
    table.insert(key, key + 100);
  }
  table.erase_if([](std::uint32_t key, std::uint64_t) { return key == 0; });
  EXPECT_EQ(table.find(0), nullptr);
  for (std::uint32_t key = 1; key < 4; ++key) {
    const std::uint64_t* value = table.find(key);
    ASSERT_NE(value, nullptr) << key;
    EXPECT_EQ(*value, key + 100);
  }
}

TEST(DenseTable, BehavesAsAMapUnderCollisionsAndErasure) {
  matches_a_map<FewHomes>(30, 40);
  matches_a_map<NearTheEnd>(30, 40);
  matches_a_map<LastTwoSlots>(30, 40);
  matches_a_map<Spread>(5000, 20);
}

}  // namespace
}  // namespace quellis
