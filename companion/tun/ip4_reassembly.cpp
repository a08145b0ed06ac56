#include "ip4_reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace tenvar::companion {
namespace {

constexpr std::size_t k_max_packet = 65535;

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::span<const std::uint8_t> Ip4Reassembly::add(const Ip4Fragment& fragment,
                                                 Clock::time_point now) {
  auto data = fragment.ip.payload();
  const std::size_t offset = fragment.offset, end = offset + data.size();
  // Every part but the last is a multiple of 8 bytes; an empty one says nothing.
  if (data.empty() || (fragment.more && data.size() % 8 != 0)) return {};
  const Key key{fragment.ip.src.to_uint(), fragment.ip.dst.to_uint(), fragment.id,
                fragment.ip.protocol};
  auto it = datagrams_.find(key);
  if (it != datagrams_.end() && now - it->second.since >= limits_.timeout) {
    drop(it);
    it = datagrams_.end();
  }
  if (20 + end > k_max_packet) {
    if (it != datagrams_.end()) drop(it);
    return {};
  }
  if (it == datagrams_.end()) {
    while (datagrams_.size() >= limits_.datagrams && drop_oldest(datagrams_.end())) {
    }
    if (datagrams_.size() >= limits_.datagrams) return {};
    it = datagrams_.try_emplace(key).first;
    it->second.since = now;
    bytes_ += it->second.cost;
  }
  Datagram& d = it->second;

  // Where the data ends, once the last part says so, holds for every part.
  if (!fragment.more) {
    if ((d.last_seen && end != d.total) || end < d.furthest) {
      drop(it);
      return {};
    }
    d.last_seen = true;
    d.total = end;
  } else if (d.last_seen && end > d.total) {
    drop(it);
    return {};
  }
  auto next = d.parts.lower_bound(offset);
  if (next != d.parts.end() && next->first == offset && next->second.size() == data.size())
    return {};  // the same part again
  // Any other overlap: the parts disagree on what the datagram is, and the
  // kernel's choice (since it was used to take machines down) is to trust none.
  if ((next != d.parts.end() && next->first < end) ||
      (next != d.parts.begin() &&
       std::prev(next)->first + std::prev(next)->second.size() > offset)) {
    drop(it);
    return {};
  }

  const std::size_t cost = data.size() + k_part_cost;
  while (bytes_ + cost > limits_.bytes && drop_oldest(it)) {
  }
  if (bytes_ + cost > limits_.bytes) {
    drop(it);
    return {};
  }
  d.parts.emplace_hint(next, offset, std::vector<std::uint8_t>(data.begin(), data.end()));
  d.cost += cost;
  bytes_ += cost;
  d.received += data.size();
  d.furthest = std::max(d.furthest, end);
  if (offset == 0) {
    auto header = fragment.ip.bytes.first(fragment.ip.header_size);
    d.header.assign(header.begin(), header.end());
  }
  // Parts that do not overlap and lie below the end cover it when their
  // sizes add up to it.
  if (!d.last_seen || d.received != d.total) return {};
  if (d.header.size() + d.total > k_max_packet) {
    drop(it);
    return {};
  }
  whole_ = d.header;
  for (const auto& [at, part] : d.parts) whole_.insert(whole_.end(), part.begin(), part.end());
  put16(whole_, 2, static_cast<std::uint16_t>(whole_.size()));
  put16(whole_, 6, 0);
  put16(whole_, 10, 0);
  // Summed in memory order, so written back the same way.
  auto check = static_cast<std::uint16_t>(~ones_complement_sum(whole_.data(), d.header.size()));
  std::memcpy(whole_.data() + 10, &check, sizeof check);
  drop(it);
  return whole_;
}

void Ip4Reassembly::expire(Clock::time_point now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    auto here = it++;
    if (now - here->second.since >= limits_.timeout) drop(here);
  }
}

void Ip4Reassembly::drop(Datagrams::iterator it) {
  bytes_ -= it->second.cost;
  datagrams_.erase(it);
}

bool Ip4Reassembly::drop_oldest(Datagrams::iterator keep) {
  auto oldest = datagrams_.end();
  for (auto it = datagrams_.begin(); it != datagrams_.end(); ++it)
    if (it != keep && (oldest == datagrams_.end() || it->second.since < oldest->second.since))
      oldest = it;
  if (oldest == datagrams_.end()) return false;
  drop(oldest);
  return true;
}

}  // namespace tenvar::companion
