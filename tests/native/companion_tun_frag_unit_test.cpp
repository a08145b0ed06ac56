// UDP datagrams larger than the device's MTU: answers cut into IPv4
// fragments, and fragments read from the device put together again within
// bounds of memory, count and time (the clock is the test's own).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "ip4_reassembly.hpp"
#include "tun_packet.hpp"

namespace tenvar::companion {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
const Ip4Reassembly::Clock::time_point t0{};

const auto k_app = asio::ip::make_address_v4("172.19.0.1");
const auto k_peer = asio::ip::make_address_v4("198.18.1.1");

std::uint16_t be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// One's complement sum of big-endian 16-bit words, folded.
std::uint32_t word_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

Bytes data_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

Bytes udp_packet(std::size_t data_size, std::uint32_t seed = 1) {
  Bytes packet;
  build_udp4(k_peer, 4000, k_app, 40000, data_of(data_size, seed), packet);
  return packet;
}

std::vector<Bytes> cut(const Bytes& packet, std::size_t mtu, std::uint16_t id) {
  std::vector<Bytes> parts;
  EXPECT_TRUE(fragment_ip4(packet, mtu, id, [&](std::span<const std::uint8_t> part) {
    parts.emplace_back(part.begin(), part.end());
  }));
  return parts;
}

// What the reassembler gives for one fragment read: the whole packet or nothing.
std::optional<Bytes> feed(Ip4Reassembly& r, const Bytes& packet,
                          Ip4Reassembly::Clock::time_point now = t0) {
  auto fragment = parse_ip4_fragment(packet);
  EXPECT_TRUE(fragment) << "not a fragment";
  if (!fragment) return std::nullopt;
  auto whole = r.add(*fragment, now);
  if (whole.empty()) return std::nullopt;
  return Bytes(whole.begin(), whole.end());
}

// A fragment made by hand: `size` bytes of data at `offset`, each byte its
// place in the datagram, so that parts that disagree show.
Bytes fragment(std::uint16_t id, std::size_t offset, bool more, std::size_t size,
               std::uint32_t src = 0xC6120101, std::uint8_t protocol = 17,
               std::size_t option_bytes = 0) {
  std::size_t header = 20 + option_bytes;
  Bytes p(header + size, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[4] = static_cast<std::uint8_t>(id >> 8);
  p[5] = static_cast<std::uint8_t>(id);
  std::uint16_t field = static_cast<std::uint16_t>(offset / 8) | (more ? 0x2000 : 0);
  p[6] = static_cast<std::uint8_t>(field >> 8);
  p[7] = static_cast<std::uint8_t>(field);
  p[8] = 64;
  p[9] = protocol;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(0xAC130001 >> (24 - 8 * i));
  }
  for (std::size_t i = 20; i < header; ++i) p[i] = 1;  // no-op options
  auto check = static_cast<std::uint16_t>(~word_sum(p.data(), header));
  p[10] = static_cast<std::uint8_t>(check >> 8);
  p[11] = static_cast<std::uint8_t>(check);
  for (std::size_t i = 0; i < size; ++i) p[header + i] = static_cast<std::uint8_t>(offset + i);
  return p;
}

TEST(TunFragments, AnAnswerLargerThanTheMtuLeavesInFragmentsThatAddUpToIt) {
  struct Case {
    std::size_t data;
    std::size_t mtu;
  };
  const Case cases[] = {{1348, 1400}, {1373, 1400},  {4000, 1400}, {65507, 1400},
                        {65507, 576}, {65507, 1500}, {4000, 28},   {9, 28}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.data) + " bytes, MTU " + std::to_string(c.mtu));
    Bytes packet = udp_packet(c.data);
    auto parts = cut(packet, c.mtu, 0xBEEF);
    ASSERT_FALSE(parts.empty());
    Bytes joined;
    std::size_t next = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Bytes& p = parts[i];
      const bool last = i + 1 == parts.size();
      ASSERT_LE(p.size(), c.mtu);
      EXPECT_EQ(word_sum(p.data(), 20), 0xFFFFu) << "header checksum of part " << i;
      EXPECT_EQ(be16(p, 2), p.size());
      EXPECT_EQ(be16(p, 4), 0xBEEF);
      EXPECT_EQ((be16(p, 6) & 0x1FFF) * 8u, next) << "offset of part " << i;
      EXPECT_EQ((be16(p, 6) & 0x2000) != 0, !last) << "MF of part " << i;
      if (!last) {
        EXPECT_EQ((p.size() - 20) % 8, 0u) << "part " << i;
        // The largest multiple of 8 that fits.
        EXPECT_GT(p.size() + 8, c.mtu);
      }
      next += p.size() - 20;
      joined.insert(joined.end(), p.begin() + 20, p.end());
    }
    ASSERT_EQ(Bytes(packet.begin() + 20, packet.end()), joined);
    // The UDP checksum covers the whole datagram, with its pseudo header.
    std::uint32_t pseudo =
        word_sum(packet.data() + 12, 8) + 17 + static_cast<std::uint32_t>(c.data + 8);
    EXPECT_EQ(word_sum(joined.data(), joined.size(), pseudo), 0xFFFFu);
    EXPECT_NE(be16(packet, 26), 0) << "a datagram this size carries its checksum";
    if (parts.size() == 1) {
      EXPECT_TRUE(parse_ip4(parts[0])) << "what fits stays whole";
      continue;
    }

    // Read back, in any order, it is the datagram it was.
    std::vector<Bytes> shuffled = parts;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto* order : {&parts, &shuffled}) {
      Ip4Reassembly r;
      std::optional<Bytes> whole;
      for (std::size_t i = 0; i < order->size(); ++i) {
        whole = feed(r, (*order)[i]);
        if (i + 1 < order->size()) {
          ASSERT_FALSE(whole) << "whole after " << i + 1;
        }
      }
      ASSERT_TRUE(whole);
      auto ip = parse_ip4(*whole);
      ASSERT_TRUE(ip);
      auto udp = parse_udp(*ip);
      ASSERT_TRUE(udp);
      EXPECT_EQ(Bytes(udp->data.begin(), udp->data.end()), data_of(c.data, 1));
      EXPECT_EQ(r.in_progress(), 0u);
      EXPECT_EQ(r.bytes_held(), 0u);
    }
  }
  // Nothing but a whole packet without options, and an MTU with room for 8 bytes.
  Bytes with_options = fragment(1, 0, false, 40, 0xC6120101, 17, 4);
  with_options[6] = with_options[7] = 0;
  with_options[10] = with_options[11] = 0;
  auto check = static_cast<std::uint16_t>(~word_sum(with_options.data(), 24));
  with_options[10] = static_cast<std::uint8_t>(check >> 8);
  with_options[11] = static_cast<std::uint8_t>(check);
  ASSERT_TRUE(parse_ip4(with_options));
  int written = 0;
  auto count = [&](std::span<const std::uint8_t>) { ++written; };
  EXPECT_FALSE(fragment_ip4(with_options, 28, 1, count));
  EXPECT_FALSE(fragment_ip4(udp_packet(100), 27, 1, count));
  EXPECT_FALSE(fragment_ip4(cut(udp_packet(4000), 1400, 1)[0], 576, 1, count));
  EXPECT_EQ(written, 0);
}

TEST(TunFragments, FragmentsAreReadApartFromWholePackets) {
  Bytes whole = udp_packet(100);
  EXPECT_TRUE(parse_ip4(whole));
  EXPECT_FALSE(parse_ip4_fragment(whole));
  Bytes first = fragment(9, 0, true, 64), later = fragment(9, 64, false, 10);
  for (const Bytes* f : {&first, &later}) {
    EXPECT_FALSE(parse_ip4(*f));
    auto read = parse_ip4_fragment(*f);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, 9);
    EXPECT_EQ(read->ip.protocol, 17);
    EXPECT_EQ(read->ip.payload().size(), f == &first ? 64u : 10u);
  }
  EXPECT_EQ(parse_ip4_fragment(first)->offset, 0u);
  EXPECT_TRUE(parse_ip4_fragment(first)->more);
  EXPECT_EQ(parse_ip4_fragment(later)->offset, 64u);
  EXPECT_FALSE(parse_ip4_fragment(later)->more);
  Bytes bad = first;
  bad[10] ^= 0xFF;
  EXPECT_FALSE(parse_ip4_fragment(bad)) << "a header checksum that does not add up";
}

// Fragments that cannot make a datagram: each case leaves nothing held and
// gives nothing; the same datagram sent again in good parts then passes.
TEST(TunFragments, PartsThatDisagreeDropTheirDatagram) {
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    std::size_t held_after;  // datagrams still in progress
  };
  const Case cases[] = {
      {"an overlap at the start", {fragment(1, 0, true, 64), fragment(1, 56, false, 16)}, 0},
      {"an overlap at the end", {fragment(1, 64, false, 16), fragment(1, 0, true, 72)}, 0},
      {"a part inside another", {fragment(1, 0, true, 128), fragment(1, 16, true, 16)}, 0},
      {"a part around another", {fragment(1, 16, true, 16), fragment(1, 0, true, 128)}, 0},
      {"the same offset, another size",
       {fragment(1, 0, true, 64), fragment(1, 0, true, 72), fragment(1, 72, false, 8)},
       1},
      {"two last parts that end apart", {fragment(1, 64, false, 16), fragment(1, 64, false, 8)}, 0},
      {"a last part before a further one",
       {fragment(1, 64, true, 64), fragment(1, 8, false, 56)},
       0},
      {"a part beyond the last one", {fragment(1, 64, false, 16), fragment(1, 80, true, 8)}, 0},
      {"beyond 65,535 bytes", {fragment(1, 0, true, 64), fragment(1, 65512, false, 8)}, 0},
      {"beyond 65,535 bytes alone", {fragment(1, 65512, false, 8)}, 0},
      {"a part not of 8 bytes with more to come", {fragment(1, 0, true, 12)}, 0},
      {"an empty part", {fragment(1, 0, true, 0)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ip4Reassembly r;
    for (const Bytes& part : c.parts) EXPECT_FALSE(feed(r, part));
    EXPECT_EQ(r.in_progress(), c.held_after);
    if (c.held_after == 0) {
      EXPECT_EQ(r.bytes_held(), 0u);
    }
    // What was dropped is not mixed into the next try; what is still held
    // (a last part at 72) disagrees with it.
    EXPECT_FALSE(feed(r, fragment(1, 0, true, 64)));
    auto whole = feed(r, fragment(1, 64, false, 16));
    ASSERT_EQ(whole.has_value(), c.held_after == 0);
    if (!whole) continue;
    EXPECT_EQ(whole->size(), 20u + 80);
    for (std::size_t i = 0; i < 80; ++i) ASSERT_EQ((*whole)[20 + i], i);
    EXPECT_EQ(r.bytes_held(), 0u);
  }
}

TEST(TunFragments, TheSamePartTwiceAndInterleavedDatagramsStillAddUp) {
  Ip4Reassembly r;
  // Two datagrams under one identification from two sources, and a third of
  // another protocol, parts interleaved and sent twice.
  const std::uint32_t a = 0xC6120101, b = 0xC6120102;
  std::vector<Bytes> parts;
  for (std::uint32_t src : {a, b})
    for (std::size_t at = 0; at < 4000; at += 1000)
      parts.push_back(fragment(7, at, true, 1000, src));
  parts.push_back(fragment(7, 0, true, 1000, a, 6));
  std::vector<Bytes> wholes;
  for (int round = 0; round < 2; ++round)
    for (const Bytes& p : parts) EXPECT_FALSE(feed(r, p));
  EXPECT_EQ(r.in_progress(), 3u);
  for (std::uint32_t src : {b, a})
    if (auto whole = feed(r, fragment(7, 4000, false, 100, src))) wholes.push_back(*whole);
  ASSERT_EQ(wholes.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    auto ip = parse_ip4(wholes[k]);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src.to_uint(), k == 0 ? b : a);
    ASSERT_EQ(ip->payload().size(), 4100u);
    for (std::size_t i = 0; i < 4100; ++i)
      ASSERT_EQ(ip->payload()[i], static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(r.in_progress(), 1u) << "the other protocol's part is held apart";
}

TEST(TunFragments, AFirstPartsHeaderWithOptionsCountsTowardTheLargestPacket) {
  // 40 bytes of options and 65,480 of data: 65,540 bytes, too many; with 20
  // of options it is 65,520 and passes.
  for (std::size_t options : {40u, 20u}) {
    SCOPED_TRACE(options);
    Ip4Reassembly r;
    EXPECT_FALSE(feed(r, fragment(3, 0, true, 64000, 0xC6120101, 17, options)));
    auto whole = feed(r, fragment(3, 64000, false, 1480));
    EXPECT_EQ(whole.has_value(), options == 20);
    if (whole) {
      auto ip = parse_ip4(*whole);
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->header_size, 40u);
      EXPECT_EQ(ip->bytes.size(), 65520u);
    }
    EXPECT_EQ(r.in_progress(), 0u);
    EXPECT_EQ(r.bytes_held(), 0u);
  }
}

TEST(TunFragments, DatagramsInProgressAreBoundedInCountAndMemory) {
  {
    // Each new datagram beyond the count makes room by ending the one
    // begun longest ago.
    Ip4Reassembly::Limits limits;
    Ip4Reassembly r(limits);
    for (std::uint16_t id = 0; id < limits.datagrams + 10; ++id) {
      EXPECT_FALSE(feed(r, fragment(id, 0, true, 8), t0 + id * 1ms));
      EXPECT_LE(r.in_progress(), limits.datagrams);
    }
    EXPECT_EQ(r.in_progress(), limits.datagrams);
    EXPECT_TRUE(feed(r, fragment(10, 8, false, 8), t0 + 1s)) << "the oldest left";
    EXPECT_FALSE(feed(r, fragment(9, 8, false, 8), t0 + 1s)) << "ended to make room";
  }
  {
    // Bytes held stay within the bound whatever the parts' sizes; the
    // bookkeeping of the smallest parts counts.
    Ip4Reassembly::Limits limits;
    limits.bytes = 200'000;
    limits.datagrams = 1000;  // the bytes bind first
    Ip4Reassembly r(limits);
    std::mt19937 random(3);
    std::size_t peak = 0;
    for (int i = 0; i < 20'000; ++i) {
      // Large parts below 59,200, the smallest above: none overlap.
      auto id = static_cast<std::uint16_t>(random() % 100);
      bool small = random() % 2 == 0;
      std::size_t at = small ? 59'200 + (random() % 500) * 8 : (random() % 40) * 1480;
      (void)feed(r, fragment(id, at, true, small ? 8 : 1480), t0 + i * 1us);
      ASSERT_LE(r.bytes_held(), limits.bytes);
      ASSERT_LE(r.in_progress(), limits.datagrams);
      peak = std::max(peak, r.bytes_held());
    }
    EXPECT_GT(peak, limits.bytes - 1480 - Ip4Reassembly::k_part_cost)
        << "the bound, not less, is what holds";
    // A datagram of the largest size still passes: the oldest make room.
    Bytes packet = udp_packet(65507);
    std::optional<Bytes> whole;
    for (const Bytes& p : cut(packet, 1400, 0xF00D)) whole = feed(r, p, t0 + 1s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, [&] {
      Bytes expected = packet;
      expected[4] = 0xF0;  // the identification the parts carried
      expected[5] = 0x0D;
      expected[10] = expected[11] = 0;
      auto check = static_cast<std::uint16_t>(~word_sum(expected.data(), 20));
      expected[10] = static_cast<std::uint8_t>(check >> 8);
      expected[11] = static_cast<std::uint8_t>(check);
      return expected;
    }());
  }
  {
    // A bound smaller than one datagram: it is dropped rather than exceed it.
    Ip4Reassembly::Limits limits;
    limits.bytes = 5000;
    Ip4Reassembly r(limits);
    std::optional<Bytes> whole;
    for (const Bytes& p : cut(udp_packet(20000), 1400, 1)) {
      whole = feed(r, p);
      ASSERT_LE(r.bytes_held(), limits.bytes);
    }
    EXPECT_FALSE(whole);
  }
}

TEST(TunFragments, AnIncompleteDatagramIsDroppedThirtySecondsAfterItsFirstPart) {
  const auto parts = cut(udp_packet(4000), 1400, 5);
  ASSERT_EQ(parts.size(), 3u);
  struct Case {
    const char* name;
    std::chrono::nanoseconds rest_after;
    bool whole;
  };
  const Case cases[] = {
      {"the rest just in time", 30s - 1ns, true},
      {"the rest when time is up", 30s, false},
      {"the rest later", 45s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ip4Reassembly r;
    EXPECT_FALSE(feed(r, parts[0], t0));
    // Later parts do not put the end off.
    EXPECT_FALSE(feed(r, parts[1], t0 + 20s));
    auto whole = feed(r, parts[2], t0 + c.rest_after);
    EXPECT_EQ(whole.has_value(), c.whole);
    // A late part begins a datagram of its own, and never mixes with the old one.
    EXPECT_EQ(r.in_progress(), c.whole ? 0u : 1u);
  }
  // Expired on the clock alone, with what it held.
  Ip4Reassembly r;
  EXPECT_FALSE(feed(r, parts[0], t0));
  EXPECT_FALSE(feed(r, fragment(77, 0, true, 8), t0 + 10s));
  r.expire(t0 + 30s - 1ns);
  EXPECT_EQ(r.in_progress(), 2u);
  r.expire(t0 + 30s);
  EXPECT_EQ(r.in_progress(), 1u);
  r.expire(t0 + 40s);
  EXPECT_EQ(r.in_progress(), 0u);
  EXPECT_EQ(r.bytes_held(), 0u);
  EXPECT_FALSE(feed(r, parts[1], t0 + 40s));
  EXPECT_FALSE(feed(r, parts[2], t0 + 40s)) << "the first part went with its time";
  // A timeout that is not the default one holds too.
  Ip4Reassembly::Limits quick;
  quick.timeout = 2s;
  Ip4Reassembly q(quick);
  EXPECT_FALSE(feed(q, parts[0], t0));
  q.expire(t0 + 2s);
  EXPECT_EQ(q.in_progress(), 0u);
}

}  // namespace
}  // namespace tenvar::companion
