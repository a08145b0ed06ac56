#pragma once

// Whole IPv4 datagrams from the fragments read from the device: the kernel
// cuts a datagram that does not fit the device's MTU (and does not forbid
// it) into parts, and those reach us one packet each.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "tun_packet.hpp"

namespace tenvar::companion {

class Ip4Reassembly {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t datagrams = 64;  // in progress at once
    // Held for them, the bookkeeping of each part counted too (the kernel's
    // own default bound, ipfrag_high_thresh).
    std::size_t bytes = 4 * 1024 * 1024;
    // From the first fragment on, as the kernel's ipfrag_time.
    Clock::duration timeout = std::chrono::seconds(30);
  };
  // What a part costs beyond its bytes, and a datagram beyond its parts:
  // tiny parts cannot hold more memory than the bound says.
  static constexpr std::size_t k_part_cost = 128, k_datagram_cost = 256;

  Ip4Reassembly() : Ip4Reassembly(Limits{}) {}
  explicit Ip4Reassembly(Limits limits) : limits_(limits) {}

  // Takes one fragment. When it was the last part missing: the whole
  // packet (the first part's header, its length and checksum set, no longer
  // a fragment), valid until the next call; else empty. A datagram that
  // could not be whole (parts that overlap without being the same, ends that
  // disagree, more than 65,535 bytes) is dropped with what it held; a room
  // taken up makes room by dropping the datagrams begun longest ago.
  std::span<const std::uint8_t> add(const Ip4Fragment& fragment, Clock::time_point now);
  // Drops the datagrams whose time is up.
  void expire(Clock::time_point now);

  [[nodiscard]] std::size_t in_progress() const { return datagrams_.size(); }
  [[nodiscard]] std::size_t bytes_held() const { return bytes_; }

 private:
  struct Key {
    std::uint32_t src = 0, dst = 0;
    std::uint16_t id = 0;
    std::uint8_t protocol = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Datagram {
    Clock::time_point since;
    std::vector<std::uint8_t> header;                        // the first part's, once it came
    std::map<std::size_t, std::vector<std::uint8_t>> parts;  // by offset, none overlapping
    std::size_t total = 0;  // the data's size, once the last part came
    bool last_seen = false;
    std::size_t furthest = 0;  // the furthest end of a part so far
    std::size_t received = 0;  // bytes of data held
    std::size_t cost = k_datagram_cost;
  };
  using Datagrams = std::map<Key, Datagram>;

  void drop(Datagrams::iterator it);
  // Drops the one begun longest ago but `keep`; false when there is none.
  bool drop_oldest(Datagrams::iterator keep);

  Limits limits_;
  Datagrams datagrams_;
  std::size_t bytes_ = 0;
  std::vector<std::uint8_t> whole_;
};

}  // namespace tenvar::companion
