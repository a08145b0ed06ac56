/*
 * Parses a DNS response into its question name, the CNAME targets and the A and AAAA addresses of
 * its answer section. Reader wraps the message with bounds-checked big-endian reads that advance
 * an offset the caller holds, and decodes compressed names. parse_dns_response reads the 12-byte
 * header, then the single question, then each answer record in order. Any malformed part makes the
 * whole result nullopt. The authority and additional counts are read only to get past the header;
 * those sections are never walked.
 */
#include "dns_answer.hpp"

namespace tenvar::companion {
namespace {

// Pointer hops allowed within one name: a name that needs a 17th jump fails.
constexpr int k_max_pointers = 16;
// Limit on the dotted text of a name, checked after each label is appended.
constexpr std::size_t k_max_name = 253;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : m_(message) {}

  bool u8(std::size_t& at, std::uint8_t& out) const {
    if (at >= m_.size()) return false;
    out = m_[at++];
    return true;
  }
  bool u16(std::size_t& at, std::uint16_t& out) const {
    // Checks the size first so `m_.size() - 2` cannot wrap. With a 12-byte message, at = 10 reads
    // bytes 10 and 11, but at = 11 fails.
    if (m_.size() < 2 || at > m_.size() - 2) return false;
    out = static_cast<std::uint16_t>((m_[at] << 8) | m_[at + 1]);
    at += 2;
    return true;
  }
  bool u32(std::size_t& at, std::uint32_t& out) const {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(at, hi) || !u16(at, lo)) return false;
    // The first 16 bits read are the high half (network order).
    out = (std::uint32_t{hi} << 16) | lo;
    return true;
  }

  // A possibly compressed name at `at`; `at` moves past it in the record.
  bool name(std::size_t& at, std::string& out) const {
    out.clear();
    std::size_t pos = at;
    std::size_t resume = 0;
    bool jumped = false;
    int pointers = 0;
    std::size_t lowest = at;  // a pointer must go below every label read so far
    for (;;) {
      std::uint8_t len = 0;
      std::size_t label_start = pos;
      if (!u8(pos, len)) return false;
      // Top bits 11 mark a pointer: 14 bits of offset from the message start. For example, bytes
      // C0 0C give target 12, the first name after the header.
      if ((len & 0xC0) == 0xC0) {
        std::uint8_t low = 0;
        if (!u8(pos, low)) return false;
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | low;
        // `lowest` only ever decreases, so every jump lands strictly lower than anything read so
        // far. Loops are impossible even before the pointer count runs out.
        if (++pointers > k_max_pointers || target >= lowest) return false;
        // Only the first pointer sets where the record continues: just past its two bytes, not
        // past the labels it led to.
        if (!jumped) resume = pos;
        jumped = true;
        pos = target;
        lowest = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the extended label types are not used
      // A zero length ends the name; the root name leaves `out` empty.
      if (len == 0) break;
      if (label_start < lowest) lowest = label_start;
      // The whole label must lie inside the message before any of its bytes are read.
      if (pos + len > m_.size()) return false;
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < len; ++i) {
        auto c = static_cast<char>(m_[pos + i]);
        // Lower-cases ASCII. Any byte outside letters, digits, '-' and '_' rejects the name, so a
        // label cannot carry a dot of its own.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
        out.push_back(c);
      }
      pos += len;
      if (out.size() > k_max_name) return false;
    }
    at = jumped ? resume : pos;
    return true;
  }

  [[nodiscard]] std::size_t size() const { return m_.size(); }
  [[nodiscard]] const std::uint8_t* at(std::size_t i) const { return m_.data() + i; }

 private:
  std::span<const std::uint8_t> m_;
};

}  // namespace

// Reads the six 16-bit header fields: id, flags and the four section counts.
std::optional<DnsResponse> parse_dns_response(std::span<const std::uint8_t> message) {
  Reader r(message);
  std::size_t at = 0;
  std::uint16_t id = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(at, id) || !r.u16(at, flags) || !r.u16(at, qd) || !r.u16(at, an) || !r.u16(at, ns) ||
      !r.u16(at, ar))
    return std::nullopt;
  // QR bit set and opcode (bits 11 to 14) zero: a standard-query response. Exactly one question is
  // required.
  bool is_response = (flags & 0x8000) != 0;
  unsigned opcode = (flags >> 11) & 0xF;
  if (!is_response || opcode != 0 || qd != 1) return std::nullopt;

  DnsResponse out;
  std::uint16_t qtype = 0, qclass = 0;
  if (!r.name(at, out.question) || !r.u16(at, qtype) || !r.u16(at, qclass)) return std::nullopt;
  // The low four bits are the RCODE. The question is still returned, with both lists empty.
  if ((flags & 0xF) != 0) return out;  // an error answer names no addresses
  // Too many answers rejects the message rather than truncating it.
  if (an > k_max_dns_answers) return std::nullopt;

  for (unsigned i = 0; i < an; ++i) {
    std::string owner;
    std::uint16_t type = 0, klass = 0, rdlength = 0;
    std::uint32_t ttl = 0;
    if (!r.name(at, owner) || !r.u16(at, type) || !r.u16(at, klass) || !r.u32(at, ttl) ||
        !r.u16(at, rdlength))
      return std::nullopt;
    // After the successful reads, `at` is at most size(), so this subtraction cannot wrap.
    if (rdlength > r.size() - at) return std::nullopt;
    std::size_t rdata = at;
    // Advancing before the type checks lets records of other classes and types be skipped cleanly.
    at += rdlength;
    // Only class 1 (IN) records are used.
    if (klass != 1) continue;
    // Type 1 is A (4 bytes), 28 is AAAA (16 bytes) and 5 is CNAME; a wrong rdata length for A or
    // AAAA fails the whole message.
    if (type == 1) {
      if (rdlength != 4) return std::nullopt;
      asio::ip::address_v4::bytes_type b{};
      std::copy(r.at(rdata), r.at(rdata) + 4, b.begin());
      out.addresses.push_back({std::move(owner), asio::ip::address_v4(b), ttl});
    } else if (type == 28) {
      if (rdlength != 16) return std::nullopt;
      asio::ip::address_v6::bytes_type b{};
      std::copy(r.at(rdata), r.at(rdata) + 16, b.begin());
      out.addresses.push_back({std::move(owner), asio::ip::address_v6(b), ttl});
    } else if (type == 5) {
      std::size_t target_at = rdata;
      std::string target;
      // The target may use pointers into earlier parts of the message, but its encoding must end
      // exactly at the rdata end. A pointer-only target therefore needs rdlength 2.
      if (!r.name(target_at, target) || target_at != rdata + rdlength) return std::nullopt;
      out.aliases.push_back(std::move(target));
    }
  }
  return out;
}

}  // namespace tenvar::companion
