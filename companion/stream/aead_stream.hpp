#pragma once

// One direction of a tunnel connection: a salt, then sealed chunks of
// [2-byte length][tag][payload][tag], each at most 0x3FFF payload bytes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "aead_cipher.hpp"

namespace tenvar::companion {

inline constexpr std::size_t k_max_chunk = 0x3FFF;
// One full chunk on the wire: sealed length, then sealed payload.
inline constexpr std::size_t k_max_sealed_chunk = 2 + k_tag_size + k_max_chunk + k_tag_size;

class StreamSealer {
 public:
  explicit StreamSealer(const Key& master);
  // Appends the sealed form of `plain` to `out`; the first call also puts the salt in front.
  void seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

  // What seal_to() writes for `plain_size` bytes, the salt included while it is unsent.
  [[nodiscard]] std::size_t sealed_size(std::size_t plain_size) const;
  // Writes the sealed form of `plain` to `out` (room for sealed_size() bytes,
  // not overlapping `plain`); returns the bytes written.
  std::size_t seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out);

 private:
  Salt salt_;
  AeadCipher cipher_;
  bool salt_sent_ = false;
};

// Opens a stream in the buffer it is received into, without copies: read
// into space(), pass the count to received(), then write payloads() on.
class StreamReader {
 public:
  static constexpr std::size_t k_default_capacity = 64 * 1024;
  // The capacity is raised to what one salt and two full chunks need.
  explicit StreamReader(const Key& master, std::size_t capacity = k_default_capacity);

  // Room for the next received bytes; never empty. Invalidates payloads().
  [[nodiscard]] std::span<std::uint8_t> space();
  // Takes `n` bytes written to space() and opens every complete chunk in
  // place. Once it fails the stream is dead: every later call fails with the
  // same text; payloads() then holds only chunks opened before the failure.
  [[nodiscard]] std::optional<std::string> received(std::size_t n);
  // Payloads opened by the last received(), in order, inside the buffer.
  [[nodiscard]] const std::vector<std::span<const std::uint8_t>>& payloads() const {
    return payloads_;
  }
  [[nodiscard]] std::size_t payload_bytes() const { return payload_bytes_; }
  // True when bytes of an unfinished chunk (or salt) are still waiting.
  [[nodiscard]] bool has_partial() const { return end_ != begin_ || payload_size_ != 0; }
  // Frees the buffer when it holds no unopened bytes (the next space()
  // allocates it again), so an idle stream holds none. Invalidates payloads().
  void release();

 private:
  std::optional<std::string> step(bool& progressed);
  Key master_;
  std::optional<AeadCipher> cipher_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // allocated on first use, never zero-filled
  std::size_t capacity_;
  std::size_t begin_ = 0;         // first byte not opened yet
  std::size_t end_ = 0;           // end of the received bytes
  std::size_t payload_size_ = 0;  // 0: a length comes next
  std::vector<std::span<const std::uint8_t>> payloads_;
  std::size_t payload_bytes_ = 0;
  std::optional<std::string> failure_;
};

class StreamOpener {
 public:
  explicit StreamOpener(const Key& master) : reader_(master, 0) {}
  // Appends the payload of every complete chunk in `in` to `plain`. Once it
  // fails the stream is dead: every later call fails with the same text.
  [[nodiscard]] std::optional<std::string> open(std::span<const std::uint8_t> in,
                                                std::vector<std::uint8_t>& plain);
  // True when bytes of an unfinished chunk (or salt) are still waiting.
  [[nodiscard]] bool has_partial() const { return reader_.has_partial(); }

 private:
  StreamReader reader_;
};

}  // namespace tenvar::companion
