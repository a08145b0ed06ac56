/*
 * Seals and opens one direction of a tunnel stream. StreamSealer writes its random salt once, then
 * cuts plaintext into chunks of a sealed length and a sealed payload, under a subkey derived from
 * the master key and salt. StreamReader derives the same subkey from the first received bytes and
 * opens complete chunks in place in its buffer, keeping an unfinished one for the next read;
 * StreamOpener feeds arbitrary input through it.
 */
#include "aead_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tenvar::companion {
namespace {

// Per chunk: the 2-byte length and one tag for each of its two sealed parts.
constexpr std::size_t k_chunk_overhead = 2 + 2 * k_tag_size;

}  // namespace

StreamSealer::StreamSealer(const Key& master)
    : salt_(random_salt()), cipher_(derive_subkey(master, salt_)) {}

std::size_t StreamSealer::sealed_size(std::size_t plain_size) const {
  // Ceiling division: 20000 bytes make 2 chunks, 16383 and 3617; 0 bytes make none, leaving only
  // an unsent salt.
  std::size_t chunks = (plain_size + k_max_chunk - 1) / k_max_chunk;
  return (salt_sent_ ? 0 : k_salt_size) + plain_size + chunks * k_chunk_overhead;
}

std::size_t StreamSealer::seal_to(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  std::uint8_t* at = out;
  if (!salt_sent_) {
    at = std::copy(salt_.begin(), salt_.end(), at);
    salt_sent_ = true;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), k_max_chunk);
    const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(n >> 8),
                                             static_cast<std::uint8_t>(n & 0xFF)};
    cipher_.seal_to(length, at);
    at += 2 + k_tag_size;
    cipher_.seal_to(plain.first(n), at);
    at += n + k_tag_size;
    plain = plain.subspan(n);
  }
  return static_cast<std::size_t>(at - out);
}

void StreamSealer::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  out.resize(at + sealed_size(plain.size()));
  out.resize(at + seal_to(plain, out.data() + at));
}

StreamReader::StreamReader(const Key& master, std::size_t capacity)
    : master_(master), capacity_(std::max(capacity, k_salt_size + 2 * k_max_sealed_chunk)) {}

std::span<std::uint8_t> StreamReader::space() {
  // Spans in payloads_ point into the buffer, which the move below may shift.
  payloads_.clear();
  payload_bytes_ = 0;
  if (!buffer_) buffer_.reset(new std::uint8_t[capacity_]);
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (capacity_ - end_ < k_max_sealed_chunk) {
    // Only an unfinished chunk moves, at most one chunk's worth.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

void StreamReader::release() {
  payloads_.clear();
  payload_bytes_ = 0;
  // Waiting bytes keep the buffer; a length already opened survives in payload_size_ even when the
  // buffer is freed.
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  buffer_.reset();
}

std::optional<std::string> StreamReader::received(std::size_t n) {
  if (failure_) return failure_;
  end_ += n;
  bool progressed = true;
  while (progressed) {
    progressed = false;
    if (auto error = step(progressed)) {
      failure_ = std::move(error);
      // Drops all unopened bytes so has_partial() turns false on a dead stream.
      begin_ = end_;
      payload_size_ = 0;
      return failure_;
    }
  }
  return std::nullopt;
}

// Takes one stage as far as the bytes allow: salt, then length, then payload; returns without
// progress when a stage needs more bytes.
std::optional<std::string> StreamReader::step(bool& progressed) {
  std::size_t available = end_ - begin_;
  std::uint8_t* at = buffer_.get() + begin_;
  if (!cipher_) {
    if (available < k_salt_size) return std::nullopt;
    Salt salt{};
    std::copy(at, at + k_salt_size, salt.begin());
    cipher_.emplace(derive_subkey(master_, salt));
    begin_ += k_salt_size;
    progressed = true;
    return std::nullopt;
  }
  if (payload_size_ == 0) {
    if (available < 2 + k_tag_size) return std::nullopt;
    std::array<std::uint8_t, 2> length{};
    if (!cipher_->open({at, 2 + k_tag_size}, length.data()))
      return "tunnel chunk length failed authentication (wrong password or forged data)";
    std::size_t n = (std::size_t{length[0]} << 8) | length[1];
    // Example: opened length bytes 0x01 0x00 give n = 256; 0 and anything above 0x3FFF are
    // refused.
    if (n == 0 || n > k_max_chunk)
      return "tunnel chunk length " + std::to_string(n) + " is invalid";
    payload_size_ = n;
    begin_ += 2 + k_tag_size;
    progressed = true;
    return std::nullopt;
  }
  if (available < payload_size_ + k_tag_size) return std::nullopt;
  // The payload is opened over its own ciphertext, so payloads() points into the buffer.
  if (!cipher_->open({at, payload_size_ + k_tag_size}, at))
    return "tunnel chunk payload failed authentication (forged or corrupted data)";
  payloads_.emplace_back(at, payload_size_);
  payload_bytes_ += payload_size_;
  begin_ += payload_size_ + k_tag_size;
  payload_size_ = 0;
  progressed = true;
  return std::nullopt;
}

std::optional<std::string> StreamOpener::open(std::span<const std::uint8_t> in,
                                              std::vector<std::uint8_t>& plain) {
  for (;;) {
    std::span<std::uint8_t> room = reader_.space();
    std::size_t n = std::min(room.size(), in.size());
    if (n > 0) std::memcpy(room.data(), in.data(), n);
    in = in.subspan(n);
    auto error = reader_.received(n);
    // Payloads are copied out before the next space() invalidates them.
    for (auto payload : reader_.payloads())
      plain.insert(plain.end(), payload.begin(), payload.end());
    if (error || in.empty()) return error;
  }
}

}  // namespace tenvar::companion
