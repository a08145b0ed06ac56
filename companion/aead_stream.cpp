/*
 * Frames one direction of a tunnel byte stream. StreamSealer derives a subkey from the master key
 * and a random salt, sends the salt once, then seals each run of up to k_max_chunk bytes as a
 * sealed two-byte big-endian length followed by a sealed payload. StreamOpener collects incoming
 * bytes in pending_, and open calls step in a loop. Each step consumes the salt first, then
 * alternately a length record and a payload record, moving offset_ past complete records only.
 * Consumed bytes are erased once per open call, and the first failure is kept and returned again
 * by every later call.
 */
#include "aead_stream.hpp"

#include <algorithm>
#include <array>

namespace tenvar::companion {

StreamSealer::StreamSealer(const Key& master)
    : salt_(random_salt()), cipher_(derive_subkey(master, salt_)) {}

void StreamSealer::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  if (!salt_sent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    salt_sent_ = true;
  }
  while (!plain.empty()) {
    // With k_max_chunk at 0x3FFF, 40000 bytes go out as chunks of 16383, 16383 and 7234. An empty
    // span appends only the salt, and only on the first call.
    std::size_t n = std::min(plain.size(), k_max_chunk);
    std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(n >> 8),
                                       static_cast<std::uint8_t>(n & 0xFF)};
    // Length and payload are sealed as separate records, so the opener can authenticate the length
    // before it waits for the whole payload.
    cipher_.seal(length, out);
    cipher_.seal(plain.first(n), out);
    plain = plain.subspan(n);
  }
}

std::optional<std::string> StreamOpener::open(std::span<const std::uint8_t> in,
                                              std::vector<std::uint8_t>& plain) {
  if (failure_) return failure_;
  pending_.insert(pending_.end(), in.begin(), in.end());
  bool progressed = true;
  while (progressed) {
    progressed = false;
    if (auto error = step(plain, progressed)) {
      failure_ = std::move(error);
      pending_.clear();
      return failure_;
    }
  }
  // Erasing once here, and not per record, keeps the pointer that step computes from offset_ valid
  // through the whole loop.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset_));
  offset_ = 0;
  return std::nullopt;
}

std::optional<std::string> StreamOpener::step(std::vector<std::uint8_t>& plain, bool& progressed) {
  std::size_t available = pending_.size() - offset_;
  const std::uint8_t* at = pending_.data() + offset_;
  if (!cipher_) {
    if (available < k_salt_size) return std::nullopt;
    Salt salt{};
    std::copy(at, at + k_salt_size, salt.begin());
    cipher_.emplace(derive_subkey(master_, salt));
    offset_ += k_salt_size;
    progressed = true;
    return std::nullopt;
  }
  if (payload_size_ == 0) {
    if (available < 2 + k_tag_size) return std::nullopt;
    std::array<std::uint8_t, 2> length{};
    // The length record is 2 bytes plus its tag, and it is authenticated before n is trusted. An n
    // of 0 is rejected because a zero payload_size_ means that a length comes next.
    if (!cipher_->open({at, 2 + k_tag_size}, length.data()))
      return "tunnel chunk length failed authentication (wrong password or forged data)";
    std::size_t n = (std::size_t{length[0]} << 8) | length[1];
    if (n == 0 || n > k_max_chunk)
      return "tunnel chunk length " + std::to_string(n) + " is invalid";
    payload_size_ = n;
    offset_ += 2 + k_tag_size;
    progressed = true;
    return std::nullopt;
  }
  if (available < payload_size_ + k_tag_size) return std::nullopt;
  std::size_t start = plain.size();
  plain.resize(start + payload_size_);
  // The payload is decrypted straight into plain. On failure, plain is cut back to its old size.
  if (!cipher_->open({at, payload_size_ + k_tag_size}, plain.data() + start)) {
    plain.resize(start);
    return "tunnel chunk payload failed authentication (forged or corrupted data)";
  }
  offset_ += payload_size_ + k_tag_size;
  payload_size_ = 0;
  progressed = true;
  return std::nullopt;
}

}  // namespace tenvar::companion
