/*
 * Draws a 64-bit seed from two random_device values, falling back to a fixed constant when it
 * throws.
 */
#include "common/seeded_hash.hpp"

#include <exception>
#include <random>

namespace quellis {

std::uint64_t random_hash_seed() {
  try {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    return 0x9e3779b97f4a7c15ULL;
  }
}

}  // namespace quellis
