#pragma once
// Hashing for tables whose keys an attacker chooses (addresses from log lines): a seed
// drawn per table, so that nobody can pick keys that all land in one run of an index, and
// a finaliser that spreads every input bit over the whole word.

#include <cstdint>

namespace quellis {

/// A 64-bit finaliser (splitmix64's): equal inputs give equal outputs, near inputs far ones.
/// Inline: every event's address is hashed for several tables.
inline std::uint64_t hash_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

/// A seed from the system's random source; a fixed odd constant when it cannot be read.
std::uint64_t random_hash_seed();

}  // namespace quellis
