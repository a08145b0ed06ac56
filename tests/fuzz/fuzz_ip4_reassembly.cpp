// A run of packets read from the tunnel device, each behind two bytes of its
// length and one of the time since the one before (in seconds, up to 255):
// the fragments among them go to one reassembler, whose bounds hold after
// every one, and each datagram it gives back is a whole IPv4 packet of at
// most 65,535 bytes that the packet reader takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ip4_reassembly.hpp"
#include "tun_packet.hpp"

namespace companion = tenvar::companion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  companion::Ip4Reassembly::Limits limits;
  limits.datagrams = 8;  // small, so that the bounds are reached
  limits.bytes = 64 * 1024;
  companion::Ip4Reassembly reassembly(limits);
  companion::Ip4Reassembly::Clock::time_point now{};
  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 3) {
    std::size_t length = (std::size_t{input[0]} << 8) | input[1];
    now += std::chrono::seconds(input[2]);
    input = input.subspan(3);
    auto packet = input.first(std::min(length, input.size()));
    input = input.subspan(packet.size());
    if (auto fragment = companion::parse_ip4_fragment(packet)) {
      auto whole = reassembly.add(*fragment, now);
      if (!whole.empty()) {
        auto ip = companion::parse_ip4(whole);
        if (!ip || whole.size() > 65535 || ip->bytes.size() != whole.size() ||
            ip->protocol != fragment->ip.protocol || ip->src != fragment->ip.src ||
            ip->dst != fragment->ip.dst)
          std::abort();
      }
    }
    reassembly.expire(now);
    if (reassembly.bytes_held() > limits.bytes || reassembly.in_progress() > limits.datagrams)
      std::abort();
  }
  return 0;
}
