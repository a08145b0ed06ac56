#pragma once

// One direction of a tunnel connection: a salt, then sealed chunks of
// [2-byte length][tag][payload][tag], each at most 0x3FFF payload bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aead_cipher.hpp"

namespace tenvar::companion {

inline constexpr std::size_t k_max_chunk = 0x3FFF;

class StreamSealer {
 public:
  explicit StreamSealer(const Key& master);
  // Appends the sealed form of `plain` to `out`; the first call also puts the salt in front.
  void seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

 private:
  Salt salt_;
  AeadCipher cipher_;
  bool salt_sent_ = false;
};

class StreamOpener {
 public:
  explicit StreamOpener(const Key& master) : master_(master) {}
  // Appends the payload of every complete chunk in `in` to `plain`. Once it
  // fails the stream is dead: every later call fails with the same text.
  [[nodiscard]] std::optional<std::string> open(std::span<const std::uint8_t> in,
                                                std::vector<std::uint8_t>& plain);
  // True when bytes of an unfinished chunk (or salt) are still waiting.
  [[nodiscard]] bool has_partial() const { return !pending_.empty() || payload_size_ != 0; }

 private:
  std::optional<std::string> step(std::vector<std::uint8_t>& plain, bool& progressed);
  Key master_;
  std::optional<AeadCipher> cipher_;
  std::vector<std::uint8_t> pending_;
  std::size_t offset_ = 0;
  std::size_t payload_size_ = 0;  // 0: a length comes next
  std::optional<std::string> failure_;
};

}  // namespace tenvar::companion
