// The tunnel device's readers of outside bytes: DNS answers, TLS
// ClientHellos, IPv4/UDP headers, and its [vpn] settings.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client_config.hpp"
#include "commands/proxy_config.hpp"
#include "dns_answer.hpp"
#include "ini_file.hpp"
#include "tls_client_hello.hpp"
#include "tun_core.hpp"
#include "tun_packet.hpp"

// The stack's heap, as lwIP calls it (its mem_size_t is size_t here).
extern "C" void* mem_malloc(std::size_t size);
extern "C" void mem_free(void* mem);

namespace tenvar::companion {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes a dotted name as DNS wire labels, each prefixed by its length and the whole ended by a
// zero byte: "a.test" becomes {1,'a',4,'t','e','s','t',0}. Case is kept as given, so tests can
// check that the parser lowers it.
Bytes name(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  for (;;) {
    auto dot = dotted.find('.', start);
    // On the last label `dot` is npos, and npos - start still reaches past the end, so substr
    // takes the rest of the string.
    auto label = dotted.substr(start, dot - start);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Big-endian, two bytes; bits above the low 16 are dropped.
Bytes u16(unsigned v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 12-byte DNS header: a fixed id, the given flags, question and answer counts, and zero
// authority and additional counts.
Bytes header(unsigned flags, unsigned qd, unsigned an) {
  return cat({u16(0x1234), u16(flags), u16(qd), u16(an), u16(0), u16(0)});
}

// An answer record: owner, type, class IN, TTL 300, rdata.
Bytes record(const Bytes& owner, unsigned type, const Bytes& rdata) {
  // The TTL is written as two 16-bit halves, 0 and 300, which together form the 32-bit value 300.
  // The length field is taken from rdata, so a wrong length has to be built by hand, as some
  // malformed cases do.
  return cat({owner, u16(type), u16(1), u16(0), u16(300), u16(static_cast<unsigned>(rdata.size())),
              rdata});
}

// The question for an A record in class IN. Its name is 17 bytes on the wire, so the question
// takes 21.
const Bytes k_question = cat({name("www.Direct.test"), u16(1), u16(1)});
// A compression pointer to offset 12, where the question's name starts right after the header.
const Bytes k_to_question = {0xC0, 12};

TEST(TunDnsAnswer, ReadsAddressesAndAliasesOfWellFormedResponses) {
  // Flags 0x8180 mark a response with recursion desired and available and rcode 0.
  auto a = parse_dns_response(
      cat({header(0x8180, 1, 1), k_question, record(k_to_question, 1, {198, 18, 3, 1})}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->question, "www.direct.test");
  ASSERT_EQ(a->addresses.size(), 1u);
  EXPECT_EQ(a->addresses[0].name, "www.direct.test");
  EXPECT_EQ(a->addresses[0].address.to_string(), "198.18.3.1");
  EXPECT_EQ(a->addresses[0].ttl, 300u);

  // www.direct.test CNAME edge.cdn.test; edge.cdn.test AAAA, by a pointer into the CNAME.
  Bytes cname = record(k_to_question, 5, name("edge.cdn.test"));
  // Offset of the CNAME's rdata: the 12-byte header, the 21-byte question, then the CNAME's
  // pointer owner, type, class, TTL and length (2+2+2+4+2 = 12). That gives 45, so the AAAA owner
  // points at "edge.cdn.test" inside the CNAME.
  const unsigned target_at = 12 + static_cast<unsigned>(k_question.size()) + 12;
  // 2001::1: the first two bytes are 0x20 0x01 and the last byte is 1.
  Bytes v6(16, 0);
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[15] = 1;
  auto chain = parse_dns_response(
      cat({header(0x8180, 1, 2), k_question, cname, record(u16(0xC000 | target_at), 28, v6)}));
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->aliases, std::vector<std::string>{"edge.cdn.test"});
  ASSERT_EQ(chain->addresses.size(), 1u);
  EXPECT_EQ(chain->addresses[0].name, "edge.cdn.test");
  EXPECT_EQ(chain->addresses[0].address.to_string(), "2001::1");

  // Flags 0x8183 carry rcode 3 (name error), while an A record is still present, which must be
  // ignored.
  auto nx = parse_dns_response(
      cat({header(0x8183, 1, 1), k_question, record(k_to_question, 1, {1, 2, 3, 4})}));
  ASSERT_TRUE(nx);
  EXPECT_TRUE(nx->addresses.empty()) << "an error answer names no addresses";
}

TEST(TunDnsAnswer, RefusesEveryMalformedMessage) {
  const Bytes good = record(k_to_question, 1, {198, 18, 3, 1});
  // Offset of the answer record's owner name, right after the header and question. It is the
  // target of the self-pointer case and the base of the forward-pointer case.
  const unsigned answer_at = 12 + static_cast<unsigned>(k_question.size());
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"a query, not a response", cat({header(0x0100, 1, 1), k_question, good})},
      {"two questions", cat({header(0x8180, 2, 1), k_question, good})},
      {"no question", cat({header(0x8180, 0, 1), good})},
      {"header cut short", Bytes{0x12, 0x34, 0x81}},
      {"question name runs off the end", cat({header(0x8180, 1, 0), Bytes{5, 'a', 'b'}})},
      {"a pointer to itself", cat({header(0x8180, 1, 1), k_question,
                                   record(u16(0xC000 | answer_at), 1, {1, 2, 3, 4})})},
      {"a pointer forwards", cat({header(0x8180, 1, 1), k_question,
                                  record(u16(0xC000 | (answer_at + 20)), 1, {1, 2, 3, 4})})},
      {"two pointers in a loop",
       cat({header(0x8180, 1, 1), name("a.test"), u16(1), u16(1), u16(0xC000 | 30), u16(0xC000 | 28),
            u16(1), u16(1), u16(0), u16(300), u16(4), Bytes{1, 2, 3, 4}})},
      {"rdata beyond the end", cat({header(0x8180, 1, 1), k_question, k_to_question, u16(1),
                                    u16(1), u16(0), u16(300), u16(40), Bytes{1, 2, 3, 4}})},
      {"an A record of five bytes",
       cat({header(0x8180, 1, 1), k_question, record(k_to_question, 1, {1, 2, 3, 4, 5})})},
      {"a label with a dot in it",
       cat({header(0x8180, 1, 0), Bytes{3, 'a', '.', 'b', 0}, u16(1), u16(1)})},
      {"a label with a zero byte",
       cat({header(0x8180, 1, 0), Bytes{3, 'a', 0, 'b', 0}, u16(1), u16(1)})},
      {"an extended label type", cat({header(0x8180, 1, 0), Bytes{0x41, 0}, u16(1), u16(1)})},
      {"more answers than allowed", [&] {
         // 65 copies of one well-formed A record, so only their number can be the reason for
         // refusal.
         Bytes m = cat({header(0x8180, 1, 65), k_question});
         for (int i = 0; i < 65; ++i) m = cat({m, good});
         return m;
       }()},
      {"a CNAME whose name overruns its rdata",
       cat({header(0x8180, 1, 1), k_question, k_to_question, u16(5), u16(1), u16(0), u16(300),
            u16(2), name("edge.test")})},
  };
  // Every case must give an empty result, not a partial answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_dns_response(c.message));
  }
}

TEST(TunDnsAnswer, LearnsOnlyAddressesOfBypassedNames) {
  // The list names "direct.test". The cases below show that it covers the name itself and its
  // subdomains, but not a name such as "notdirect.test" that only ends in the same letters.
  auto rules = BypassRules::parse("", R"(["direct.test"])");
  ASSERT_TRUE(rules);
  struct Case {
    const char* name;
    std::string question;
    std::vector<std::string> aliases;
    std::string owner;
    bool learned;
  };
  const Case cases[] = {
      {"the question is bypassed", "www.direct.test", {}, "www.direct.test", true},
      {"through an alias", "www.other.test", {"cdn.direct.test"}, "cdn.direct.test", true},
      {"the record's owner alone", "www.other.test", {}, "direct.test", true},
      {"nothing bypassed", "www.other.test", {"cdn.other.test"}, "cdn.other.test", false},
      {"only a suffix in common", "notdirect.test", {}, "notdirect.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LearnedAddresses learned;
    // The response is built directly as the parser's result type, with one address whose owner
    // varies per case and a TTL of 60.
    DnsResponse response{
        c.question, c.aliases, {{c.owner, asio::ip::make_address("198.18.3.7"), 60}}};
    learned.learn(*rules, response);
    EXPECT_EQ(learned.contains(asio::ip::make_address("198.18.3.7")), c.learned);
    // An address that was never in the response must never be found, whatever the case.
    EXPECT_FALSE(learned.contains(asio::ip::make_address("198.18.3.8")));
  }
}

// A ClientHello as OpenSSL sends it.
Bytes client_hello(const char* sni) {
  // The handshake runs against memory BIOs with no peer. SSL_connect writes the first flight into
  // `out` and then stops, waiting to read a reply that never arrives.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  // SSL_CTRL_SET_TLSEXT_HOSTNAME is the call behind SSL_set_tlsext_host_name; with nullptr the
  // hello carries no server name extension.
  if (sni != nullptr)
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni));
  (void)SSL_connect(ssl);
  // Everything pending in `out` is the ClientHello record, taken whole.
  Bytes hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  // SSL_free also frees both BIOs, which SSL_set_bio handed over to the SSL object.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

TEST(TunClientHello, FindsTheServerNameOnceTheRecordIsComplete) {
  using Status = ClientHelloSni::Status;
  // Mixed case on purpose: the name is expected back in lower case.
  Bytes hello = client_hello("WWW.Direct.Test");
  ASSERT_GT(hello.size(), 100u);
  auto found = parse_client_hello_sni(hello);
  EXPECT_EQ(found.status, Status::found);
  EXPECT_EQ(found.name, "www.direct.test");
  // Every cut inside the record asks for more; bytes after it change nothing.
  for (std::size_t n = 0; n < hello.size(); ++n)
    ASSERT_EQ(parse_client_hello_sni({hello.data(), n}).status, Status::need_more) << n;
  // Appended bytes form a following record of type 23 with a one-byte body. The parser stops at
  // the end of the hello record, so they do not change the result.
  Bytes longer = cat({hello, Bytes{23, 3, 3, 0, 1, 0}});
  EXPECT_EQ(parse_client_hello_sni(longer).name, "www.direct.test");
}

TEST(TunClientHello, AnswersNoneForAnythingElse) {
  using Status = ClientHelloSni::Status;
  Bytes hello = client_hello("www.direct.test");
  // Returns a copy of the hello with a single byte replaced, so each case breaks exactly one
  // field.
  auto corrupt = [&](std::size_t at, std::uint8_t value) {
    Bytes b = hello;
    b[at] = value;
    return b;
  };
  // The record starts at 0, the handshake at 5, the session id length at 43.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::string get = "GET / HTTP/1.1\r\n";
  // The offsets follow from the layout: a 5-byte record header, the handshake type at 5, its
  // 3-byte length at 6, the 2-byte version and the 32-byte random, so the session id length sits
  // at 43. Setting byte 6 to 1 makes the handshake length at least 65536, beyond the record.
  // 0x4001 is one byte over the 16384 limit.
  const Case cases[] = {
      {"plain HTTP", Bytes(get.begin(), get.end())},
      {"no server name", client_hello(nullptr)},
      {"not a handshake record", corrupt(0, 23)},
      {"not TLS 3.x", corrupt(1, 2)},
      {"a record above 16 KiB", cat({Bytes{22, 3, 1, 0x40, 0x01}, Bytes(0x4001, 0)})},
      {"a ServerHello", corrupt(5, 2)},
      {"a hello longer than its record", corrupt(6, 1)},
      {"a session id past the end", corrupt(43, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_client_hello_sni(c.bytes).status, Status::none);
  }
}

TEST(TunPacket, BuildsAndReadsIpv4Udp) {
  Bytes payload = {1, 2, 3, 4, 5};
  std::vector<std::uint8_t> packet;
  auto src = asio::ip::make_address_v4("198.18.1.1"), dst = asio::ip::make_address_v4("172.19.0.1");
  // Source port 53 and destination port 40000, mirroring a DNS answer sent back into the device.
  build_udp4(src, 53, dst, 40000, payload, packet);
  auto ip = parse_ip4(packet);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src, src);
  EXPECT_EQ(ip->dst, dst);
  auto udp = parse_udp(*ip);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src_port, 53);
  EXPECT_EQ(udp->dst_port, 40000);
  EXPECT_EQ(Bytes(udp->data.begin(), udp->data.end()), payload);

  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  };
  const Case broken[] = {
      {"IPv6 version", 0, 0x65},     {"header length below 20", 0, 0x44},
      {"more fragments", 6, 0x20},   {"a fragment offset", 7, 0x01},
      {"header checksum", 10, 0x00}, {"total length beyond the packet", 2, 0x01},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    Bytes b = packet;
    // Each case flips bits at one offset by XOR; a value of 0 stands for flipping all eight bits,
    // so the byte always changes.
    b[c.at] = static_cast<std::uint8_t>(b[c.at] ^ (c.value == 0 ? 0xFF : c.value));
    EXPECT_FALSE(parse_ip4(b));
  }
  Bytes bad_sum = packet;
  // Only the last payload byte changes, so the IP header still parses and only the UDP checksum is
  // wrong.
  bad_sum.back() ^= 0xFF;
  EXPECT_FALSE(parse_udp(*parse_ip4(bad_sum))) << "a UDP checksum that does not add up";
  Bytes long_udp = packet;
  // Bytes 24 and 25 are the UDP length, just past a 20-byte IP header and the two ports. Their
  // value 200 exceeds the 13 bytes present. The checksum bytes are zeroed, which in IPv4 UDP means
  // no checksum, so only the length can be the reason for refusal.
  long_udp[25] = 200;  // UDP length beyond the IP payload
  long_udp[26] = long_udp[27] = 0;
  EXPECT_FALSE(parse_udp(*parse_ip4(long_udp)));
}

// One's complement sum of 16-bit big-endian words.
std::uint32_t ones_sum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Words are read high byte first. An odd last byte is padded as the high half of a final word,
  // and carries are folded back in. The result is not complemented: {0xFF,0xFF,0x00,0x01} gives
  // 0x10000, which folds to 0x0001.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (std::uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

// An IPv4 TCP segment as the stack writes it, both checksums complete.
Bytes tcp4(std::uint16_t dst_port, std::uint32_t seq, std::uint8_t flags, std::size_t size,
           std::uint32_t ack = 7000, std::uint16_t window = 4000) {
  // 40 bytes is a 20-byte IPv4 header and a 20-byte TCP header, both without options.
  Bytes p(40 + size);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  // TTL 255, protocol 6 (TCP).
  p[8] = 255;
  p[9] = 6;
  const std::uint8_t src[] = {198, 18, 1, 1}, dst[] = {172, 19, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  // The header checksum is taken while its field is still zero, then stored complemented.
  auto ip_check = static_cast<std::uint16_t>(~ones_sum(p.data(), 20));
  p[10] = static_cast<std::uint8_t>(ip_check >> 8);
  p[11] = static_cast<std::uint8_t>(ip_check);
  p[20] = 0x1F;
  p[21] = 0x90;  // from port 8080
  p[22] = static_cast<std::uint8_t>(dst_port >> 8);
  p[23] = static_cast<std::uint8_t>(dst_port);
  for (int i = 0; i < 4; ++i) {
    p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    p[28 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  // A data offset of 5 words gives a 20-byte TCP header with no options.
  p[32] = 0x50;
  p[33] = flags;
  p[34] = static_cast<std::uint8_t>(window >> 8);
  p[35] = static_cast<std::uint8_t>(window);
  // Payload bytes depend on seq + i, so segments that follow one another in sequence also continue
  // the same byte pattern.
  for (std::size_t i = 0; i < size; ++i) p[40 + i] = static_cast<std::uint8_t>((seq + i) * 31);
  // The pseudo-header sum adds the source and destination addresses (8 bytes from offset 12),
  // protocol 6 and the TCP length. It is passed as the starting sum so that ones_sum folds the
  // total.
  std::uint32_t pseudo = ones_sum(p.data() + 12, 8) + 6 + static_cast<std::uint32_t>(20 + size);
  auto check = static_cast<std::uint16_t>(~ones_sum(p.data() + 20, 20 + size, pseudo));
  p[36] = static_cast<std::uint8_t>(check >> 8);
  p[37] = static_cast<std::uint8_t>(check);
  return p;
}

// TCP flag bits as they sit in byte 13 of the TCP header.
constexpr std::uint8_t k_ack = 0x10, k_psh = 0x08, k_fin = 0x01, k_syn = 0x02, k_rst = 0x04;

// The packet of a frame as the kernel makes it whole: a checksum left to it
// is the complement of the sum from csum_start on, the partial sum included.
Bytes finished_by_kernel(std::span<const std::uint8_t> frame) {
  VnetHeader header;
  std::memcpy(&header, frame.data(), sizeof header);
  Bytes ip(frame.begin() + k_vnet_header_size, frame.end());
  if ((header.flags & k_vnet_needs_csum) != 0 &&
      header.csum_start + header.csum_offset + 2u <= ip.size()) {
    auto sum = static_cast<std::uint16_t>(
        ~ones_sum(ip.data() + header.csum_start, ip.size() - header.csum_start));
    ip[header.csum_start + header.csum_offset] = static_cast<std::uint8_t>(sum >> 8);
    ip[header.csum_start + header.csum_offset + 1u] = static_cast<std::uint8_t>(sum);
  }
  return ip;
}

TEST(TunSegmentBatch, JoinsFullSegmentsOfOneFlowIntoOneTsoFrame) {
  // Four full segments with rising ack and window, then a 300-byte PSH segment that ends the
  // batch.
  const std::uint32_t mss = 1360;
  std::vector<Bytes> segments;
  for (std::uint32_t i = 0; i < 4; ++i)
    segments.push_back(
        tcp4(40000, 1000 + i * mss, k_ack, mss, 7000 + i, static_cast<std::uint16_t>(4000 + i)));
  segments.push_back(tcp4(40000, 1000 + 4 * mss, k_ack | k_psh, 300, 7777, 5000));
  SegmentBatch batch;
  for (const Bytes& s : segments) ASSERT_TRUE(batch.add(s));
  // A short segment closes the batch; later segments must start a new one.
  EXPECT_FALSE(batch.add(tcp4(40000, 1000 + 4 * mss + 300, k_ack, mss)))
      << "nothing joins after a short segment";
  EXPECT_EQ(batch.segments(), 5u);
  auto frame = batch.take();
  EXPECT_TRUE(batch.empty());
  // One 40-byte header for all five payloads: 4 × 1360 + 300 bytes behind it.
  ASSERT_EQ(frame.size(), k_vnet_header_size + 40 + 4 * mss + 300);

  VnetHeader header;
  std::memcpy(&header, frame.data(), sizeof header);
  // TCP segmentation offload: gso_size is the MSS at which the kernel will split the frame again.
  // csum_start 20 is where TCP begins and csum_offset 16 is where its checksum field lies within
  // it.
  EXPECT_EQ(header.flags, k_vnet_needs_csum);
  EXPECT_EQ(header.gso_type, k_vnet_gso_tcpv4);
  EXPECT_EQ(header.gso_size, mss);
  EXPECT_EQ(header.hdr_len, 40);
  EXPECT_EQ(header.csum_start, 20);
  EXPECT_EQ(header.csum_offset, 16);

  Bytes ip(frame.begin() + k_vnet_header_size, frame.end());
  auto parsed = parse_ip4(ip);
  ASSERT_TRUE(parsed) << "a whole, valid IPv4 header";
  EXPECT_EQ(parsed->bytes.size(), ip.size());
  Bytes payload;
  for (const Bytes& s : segments) payload.insert(payload.end(), s.begin() + 40, s.end());
  EXPECT_EQ(Bytes(ip.begin() + 40, ip.end()), payload);
  EXPECT_EQ(Bytes(ip.begin() + 24, ip.begin() + 28),
            Bytes(segments[0].begin() + 24, segments[0].begin() + 28))
      << "the first segment's sequence number";
  // Bytes 28–35 hold the ack, data offset, flags and window, all taken from the last segment.
  EXPECT_EQ(Bytes(ip.begin() + 28, ip.begin() + 36),
            Bytes(segments.back().begin() + 28, segments.back().begin() + 36))
      << "the latest acknowledgement, flags and window";
  // What the kernel does with it: the sum from csum_start, partial included,
  // complemented into the field, makes a segment whose checksum adds up.
  Bytes done = ip;
  // Simulates the kernel's completion; a correct segment then adds up to 0xFFFF together with its
  // pseudo header.
  auto finished = static_cast<std::uint16_t>(~ones_sum(done.data() + 20, done.size() - 20));
  done[36] = static_cast<std::uint8_t>(finished >> 8);
  done[37] = static_cast<std::uint8_t>(finished);
  std::uint32_t pseudo =
      ones_sum(done.data() + 12, 8) + 6 + static_cast<std::uint32_t>(done.size() - 20);
  EXPECT_EQ(ones_sum(done.data() + 20, done.size() - 20, pseudo), 0xFFFFu);

  // One segment goes alone, its checksum left to the kernel as well (the
  // stack's own is not trusted), and comes out as the stack made it.
  Bytes alone = tcp4(40000, 1000, k_ack, mss);
  ASSERT_TRUE(batch.add(alone));
  auto single = batch.take();
  std::memcpy(&header, single.data(), sizeof header);
  EXPECT_EQ(header.flags, k_vnet_needs_csum);
  EXPECT_EQ(header.gso_type, k_vnet_gso_none);
  EXPECT_EQ(header.csum_start, 20);
  EXPECT_EQ(header.csum_offset, 16);
  Bytes garbled = alone;
  garbled[36] ^= 0x5A;  // whatever the stack put there
  ASSERT_TRUE(batch.add(garbled));
  EXPECT_EQ(finished_by_kernel(batch.take()), alone);

  // Behind IP options the checksum starts later; what is not TCP passes as is.
  Bytes options(alone.size() + 4, 0);
  std::copy(alone.begin(), alone.begin() + 20, options.begin());
  std::copy(alone.begin() + 20, alone.end(), options.begin() + 24);
  options[0] = 0x46;
  options[2] = static_cast<std::uint8_t>(options.size() >> 8);
  options[3] = static_cast<std::uint8_t>(options.size());
  ASSERT_TRUE(batch.add(options));
  auto behind = batch.take();
  std::memcpy(&header, behind.data(), sizeof header);
  EXPECT_EQ(header.csum_start, 24);
  EXPECT_EQ(header.csum_offset, 16);
  EXPECT_EQ(finished_by_kernel(behind), options);
  // A UDP datagram gets an all-zero virtio-net header and its bytes pass through untouched.
  Bytes udp;
  build_udp4(asio::ip::make_address_v4("198.18.1.1"), 53, asio::ip::make_address_v4("172.19.0.1"),
             40000, Bytes(10, 1), udp);
  ASSERT_TRUE(batch.add(udp));
  auto datagram = batch.take();
  EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + k_vnet_header_size),
            Bytes(k_vnet_header_size, 0));
  EXPECT_EQ(Bytes(datagram.begin() + k_vnet_header_size, datagram.end()), udp);
}

TEST(TunSegmentBatch, KeepsApartWhatMustNotJoin) {
  const std::uint32_t mss = 1000;
  struct Case {
    const char* name;
    Bytes first;
    Bytes next;
  };
  // Each case is a second segment that must not join the first: a sequence gap or repeat, another
  // port, a size above the first, FIN, RST, an empty ACK, or a first segment with no payload.
  const Case cases[] = {
      {"a gap in the sequence", tcp4(40000, 0, k_ack, mss), tcp4(40000, mss + 1, k_ack, mss)},
      {"a segment sent again", tcp4(40000, 0, k_ack, mss), tcp4(40000, 0, k_ack, mss)},
      {"another flow", tcp4(40000, 0, k_ack, mss), tcp4(40001, mss, k_ack, mss)},
      {"a larger segment", tcp4(40000, 0, k_ack, mss), tcp4(40000, mss, k_ack, mss + 1)},
      {"a FIN", tcp4(40000, 0, k_ack, mss), tcp4(40000, mss, k_ack | k_fin, mss)},
      {"a RST", tcp4(40000, 0, k_ack, mss), tcp4(40000, mss, k_ack | k_rst, 0)},
      {"a bare ACK", tcp4(40000, 0, k_ack, mss), tcp4(40000, mss, k_ack, 0)},
      {"after a bare ACK", tcp4(40000, 0, k_ack, 0), tcp4(40000, 0, k_ack, mss)},
      {"after a SYN", tcp4(40000, 0, k_syn | k_ack, 0), tcp4(40000, 1, k_ack, mss)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentBatch batch;
    ASSERT_TRUE(batch.add(c.first));
    EXPECT_FALSE(batch.add(c.next));
    // A refused add leaves the batch holding only the first segment, which comes out as it was
    // built.
    EXPECT_EQ(finished_by_kernel(batch.take()), c.first);
  }
  SegmentBatch full;
  std::size_t added = 0;
  while (added < 100 &&
         full.add(tcp4(40000, static_cast<std::uint32_t>(added * 1460), k_ack, 1460)))
    ++added;
  // (65535 − 40) / 1460 = 44. With 44 segments the frame is 64280 bytes; a 45th would make it
  // 65740, past the 16-bit IPv4 total length.
  EXPECT_EQ(added, (65535 - 40) / 1460) << "a frame never passes the IPv4 length";
  EXPECT_LE(full.take().size(), k_vnet_header_size + 65535);
}

TEST(TunChecksum, AddsUpAsTwoBytesAtATimeWouldAtEveryLengthAndAlignment) {
  std::mt19937 random(5);
  Bytes data(4096 + 16);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // A run of 0xFF bytes makes every word 0xFFFF, so each addition carries.
  std::fill(data.begin() + 1024, data.begin() + 3072, 0xFF);  // carries on every word
  // Offsets 0 to 7 start the data at every alignment within an 8-byte word.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 1500u, 2049u, 4096u}) {
      SCOPED_TRACE(std::to_string(offset) + " + " + std::to_string(size));
      const std::uint8_t* p = data.data() + offset;
      // Words in memory order: on this little-endian host the low byte first.
      std::uint32_t want = 0;
      // Reference sum, taken two bytes at a time in native order: on a little-endian host the
      // first byte is the low half, and an odd last byte stands alone as the low half. It is
      // folded but not complemented.
      for (std::size_t i = 0; i < size; i += 2)
        want += p[i] | (i + 1 < size ? std::uint32_t{p[i + 1]} << 8 : 0);
      while (want >> 16) want = (want & 0xFFFF) + (want >> 16);
      EXPECT_EQ(ones_complement_sum(p, size), want);
    }
  }
}

// The sum the stack's checksum check is answered with for a vouched segment
// is the one a correct segment adds up to, at even and odd sizes; only what
// the kernel vouches for is trusted.
TEST(TunChecksum, TrustsOnlySegmentsTheKernelVouchesFor) {
  // Sizes 0, 1 and 1361 are odd or empty payloads, and 60000 goes far beyond one MSS.
  for (std::size_t size : {0u, 1u, 2u, 999u, 1360u, 1361u, 60'000u}) {
    SCOPED_TRACE(size);
    Bytes packet = tcp4(443, 1000 + static_cast<std::uint32_t>(size), k_ack, size);
    auto ip = parse_ip4(packet);
    ASSERT_TRUE(ip);
    auto segment = ip->payload();
    // For a segment whose checksum is correct, the answer must equal the plain native-order sum of
    // the TCP bytes.
    EXPECT_EQ(tcp_sum_when_valid(*ip), ones_complement_sum(segment.data(), segment.size()));
  }
  Bytes packet = tcp4(443, 1, k_ack, 100);
  Bytes udp;
  build_udp4(asio::ip::make_address_v4("198.18.1.1"), 53, asio::ip::make_address_v4("172.19.0.1"),
             40000, Bytes(10, 1), udp);
  // Only the length nibble changes to 6 and no bytes are added, so the kernel's start must be 24
  // for the segment to count as vouched.
  Bytes options = packet;
  options[0] = 0x46;  // a 24-byte IP header: the TCP checksum sits 4 bytes later
  struct Case {
    const char* name;
    const Bytes& packet;
    VnetHeader header;
    bool vouched;
  };
  auto needs_csum = [](std::uint16_t start, std::uint16_t offset) {
    VnetHeader h;
    h.flags = k_vnet_needs_csum;
    h.csum_start = start;
    h.csum_offset = offset;
    return h;
  };
  VnetHeader valid;
  valid.flags = k_vnet_data_valid;
  // Vouched means TCP with data_valid, or needs_csum starting exactly at the TCP header with
  // offset 16. A wrong start, a wrong offset, no flags, or UDP is not vouched.
  const Case cases[] = {
      {"no flags: checked", packet, VnetHeader{}, false},
      {"checked by the kernel", packet, valid, true},
      {"left to the device at the TCP checksum", packet, needs_csum(20, 16), true},
      {"left to the device elsewhere", packet, needs_csum(20, 6), false},
      {"left to the device from elsewhere", packet, needs_csum(24, 16), false},
      {"IP options, start at the old place", options, needs_csum(20, 16), false},
      {"IP options, start past them", options, needs_csum(24, 16), true},
      {"UDP, checked by the kernel", udp, valid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel_vouches_tcp(c.packet, c.header), c.vouched);
  }
}

// The stack's heap keeps blocks of two kinds on lists of its own: every size
// at and around their bounds gets room of its own, aligned as the stack
// needs, and keeps it after blocks were given back and handed out again.
TEST(TunHeap, GivesEverySizeRoomOfItsOwnAfterBlocksCameBack) {
  // Sizes on both sides of several boundaries, up to one far above a usual MTU.
  const std::size_t sizes[] = {1, 32, 112, 113, 1008, 1009, 1500, 2032, 2033, 9000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    for (int pass = 0; pass < 2; ++pass) {
      // More than either list keeps, so both its ends are used.
      std::vector<std::uint8_t*> blocks(1500);
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = static_cast<std::uint8_t*>(mem_malloc(size));
        ASSERT_NE(blocks[i], nullptr);
        // Every block must be 8-byte aligned.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % 8, 0u);
        // Each block is filled with its own index byte, so any overlap between blocks shows up in
        // the check below.
        std::memset(blocks[i], static_cast<int>(i), size);
      }
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        auto want = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + size, [&](auto b) { return b == want; }))
            << "block " << i << " was written over";
      }
      // The second pass allocates again from blocks that were given back.
      for (auto* block : blocks) mem_free(block);
    }
  }
  // Freeing a null pointer must be accepted.
  mem_free(nullptr);
}

TEST(TunSettings, ReadInVpnModeStrictly) {
  struct Case {
    const char* name;
    commands::Settings settings;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"the defaults", {}, nullptr},
      {"snoop and SNI on", {{"dns_snoop", "true"}, {"sni_bypass", "true"}}, nullptr},
      {"tun_addr without prefix", {{"tun_addr", "172.19.0.1"}}, "[vpn] tun_addr"},
      {"tun_addr IPv6", {{"tun_addr", "fd00::1/64"}}, "[vpn] tun_addr"},
      {"tun_addr /32", {{"tun_addr", "172.19.0.1/32"}}, "[vpn] tun_addr"},
      {"tun_mtu too small", {{"tun_mtu", "100"}}, "[vpn] tun_mtu"},
      {"tun_mtu not a number", {{"tun_mtu", "1400x"}}, "[vpn] tun_mtu"},
      {"tun_fd below -1", {{"tun_fd", "-2"}}, "[vpn] tun_fd"},
      {"empty tun_name", {{"tun_name", ""}}, "[vpn] tun_name is empty"},
      {"dns_snoop yes", {{"dns_snoop", "yes"}}, "[vpn] dns_snoop"},
      {"sni_bypass True", {{"sni_bypass", "True"}}, "[vpn] sni_bypass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through rendering and parsing the ini file first, so values reach
    // read_client_config as text.
    auto ini = IniFile::parse(commands::render_proxy_config(c.settings));
    ASSERT_TRUE(ini);
    auto config = read_client_config(*ini);
    if (c.error == nullptr) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->tun.name, "tun0");
      EXPECT_EQ(config->tun.address.to_string(), "172.19.0.1");
      EXPECT_EQ(config->tun.prefix, 30u);
      EXPECT_EQ(config->tun.mtu, 1400u);
      EXPECT_EQ(config->tun.fd, -1);
      // Accepted cases set these two only to "true", so their presence alone decides the expected
      // value.
      EXPECT_EQ(config->tun.dns_snoop, c.settings.contains("dns_snoop"));
      EXPECT_EQ(config->tun.sni_bypass, c.settings.contains("sni_bypass"));
    } else {
      ASSERT_FALSE(config);
      // The error must name the offending key, with its section, somewhere in the message.
      EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
      // Proxy mode does not read the device's settings.
      auto proxy = c.settings;
      // The same bad values are expected to be accepted once the client is not in vpn mode.
      proxy["vpn_mode"] = "proxy";
      auto proxy_ini = IniFile::parse(commands::render_proxy_config(proxy));
      EXPECT_TRUE(read_client_config(*proxy_ini));
    }
  }
}

}  // namespace
}  // namespace tenvar::companion
