// The TCP half of the tunnel device: lwIP accepts every connection that the
// routes bring to the device, and each one is relayed like a SOCKS5 CONNECT.

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

extern "C" {
#include <lwip/ip.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
}

#include "aead_stream.hpp"
#include "descriptor_shortage.hpp"
#include "diag.hpp"
#include "tls_client_hello.hpp"
#include "tun_core.hpp"

namespace tenvar::companion {
namespace {

using asio::ip::tcp;
// Asynchronous operations in this file run as coroutines.
constexpr auto k_use = asio::use_awaitable;
constexpr std::size_t k_read_size = 32 * 1024;
// This is how long a connection bound for the tunnel waits for the client's first bytes before
// making its SNI decision without them.
constexpr auto k_hello_wait = std::chrono::milliseconds(300);
// The 5-byte TLS record header plus the largest record. Once this many bytes are buffered without
// a complete ClientHello, the decision is made anyway.
constexpr std::size_t k_max_hello = 5 + k_max_tls_record;

// Set by tcp_attach and used by tcp_input_packet both for lwIP's ip_data and as the input netif,
// so it must be set before the first packet arrives.
netif* g_nif = nullptr;

// At the limit, the oldest quarter of the half-open connections (or, when
// there are none, of those in TIME-WAIT) make room: a flood of SYNs then
// costs the flood, not every new connection.
void evict_half_open(TunCore& core) {
  std::vector<tcp_pcb*> half_open;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
    if (pcb->state == SYN_RCVD) half_open.push_back(pcb);
  if (half_open.empty())
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) half_open.push_back(pcb);
  // A smaller tmr stamp ranks as older.
  auto oldest_first = [](tcp_pcb* a, tcp_pcb* b) { return a->tmr < b->tmr; };
  // The count is a quarter of the candidates and at least one: 10 candidates give 2, and 3
  // candidates give 1. When the list is longer than n, nth_element moves the n oldest to the
  // front.
  std::size_t n = std::max<std::size_t>(1, half_open.size() / 4);
  if (half_open.size() > n)
    std::nth_element(half_open.begin(), half_open.begin() + static_cast<std::ptrdiff_t>(n),
                     half_open.end(), oldest_first);
  // With no candidates at all, n drops to 0 and nothing is aborted.
  n = std::min(n, half_open.size());
  for (std::size_t i = 0; i < n; ++i) tcp_abort(half_open[i]);
  // The estimate falls by the number aborted and never wraps below zero. tcp_tick later recounts
  // it exactly.
  core.pcb_estimate -= std::min(core.pcb_estimate, n);
}

std::size_t count(tcp_pcb* list) {
  std::size_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

asio::ip::address from_lwip(const ip_addr_t& a) {
  asio::ip::address_v4::bytes_type b{};
  // Only the IPv4 part of the lwIP address is read.
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

}  // namespace

// Relays one TCP connection that lwIP accepted to an upstream socket, which is either a direct
// connection or a tunnel server carrying sealed records. core.connections holds the owning
// shared_ptr, and each lwIP callback and asio handler takes its own shared_ptr so the object
// outlives finish(). The phase moves from deciding (waiting for a ClientHello) to connecting,
// relaying and closed, and every continuation checks for closed.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(TunCore& core, tcp_pcb* pcb)
      : core_(core), pcb_(pcb), upstream_(core.io), timer_(core.io), down_in_(k_read_size) {
    // The listener is bound to any address, so the local side of the accepted pcb is the
    // destination the application dialed.
    target_.host = from_lwip(pcb->local_ip);
    target_.port = pcb->local_port;
    text_ = target_.text();
  }

  void start() {
    // The pcb carries a raw this pointer. detach() clears it before the pcb is closed or aborted,
    // and each callback checks for null.
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpConn::on_recv);
    tcp_sent(pcb_, &TcpConn::on_sent);
    tcp_err(pcb_, &TcpConn::on_err);
    tcp_nagle_disable(pcb_);
    // The SNI wait is only worth it for connections the address sends through the tunnel while
    // bypass domains are configured. Every other connection connects at once.
    auto way = core_.way_to(std::get<asio::ip::address>(target_.host));
    if (way == TunCore::Way::tunnel && core_.options.sni_bypass &&
        core_.options.bypass.has_domains()) {
      deadline_ = Clock::now() + k_hello_wait;
      watch();
      return;  // decided when the ClientHello (or anything else) arrives
    }
    connect(way);
  }

  void abort() { fail(); }

 private:
  using Way = TunCore::Way;
  enum class Phase { deciding, connecting, relaying, closed };

  // lwIP callbacks: the connection stays alive until they return.
  static err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    // After detach lwIP may still deliver data. The pbuf is freed here, because returning ERR_OK
    // tells lwIP the callee took it.
    if (self == nullptr) {
      if (p != nullptr) pbuf_free(p);
      return ERR_OK;
    }
    // If finish() erases this object from core.connections during the call, this reference keeps
    // it alive until the callback returns.
    auto keep = self->shared_from_this();
    self->in_lwip_ = true;
    self->received(p);
    self->in_lwip_ = false;
    // A pcb aborted inside the callback must be reported as ERR_ABRT so lwIP stops using it.
    return self->aborted_in_lwip_ ? ERR_ABRT : ERR_OK;
  }
  static err_t on_sent(void* arg, tcp_pcb*, u16_t) {
    auto* self = static_cast<TcpConn*>(arg);
    if (self == nullptr) return ERR_OK;
    auto keep = self->shared_from_this();
    self->in_lwip_ = true;
    self->push_down();
    self->in_lwip_ = false;
    return self->aborted_in_lwip_ ? ERR_ABRT : ERR_OK;
  }
  static void on_err(void* arg, err_t) {
    auto* self = static_cast<TcpConn*>(arg);
    if (self == nullptr) return;
    auto keep = self->shared_from_this();
    self->pcb_ = nullptr;  // lwIP has freed it
    self->finish();
  }

  void received(pbuf* p) {
    // A null pbuf is the application's FIN. Data is only buffered here: lwIP's receive window
    // reopens after the upstream write, in window_back, which limits how much can pile up.
    if (p == nullptr) {
      local_eof_ = true;
    } else {
      std::size_t at = up_plain_.size();
      up_plain_.resize(at + p->tot_len);
      pbuf_copy_partial(p, up_plain_.data() + at, p->tot_len, 0);
      pbuf_free(p);
    }
    // While connecting, data just accumulates until connect_upstream calls flush_up.
    if (phase_ == Phase::deciding)
      decide();
    else if (phase_ == Phase::relaying)
      flush_up();
  }

  void decide() {
    auto hello = parse_client_hello_sni(up_plain_);
    // Waits only while the hello is incomplete, under k_max_hello and before EOF. Any result other
    // than found (not TLS, malformed or too long) goes to the tunnel.
    if (hello.status == ClientHelloSni::Status::need_more && up_plain_.size() < k_max_hello &&
        !local_eof_)
      return;
    Way way = Way::tunnel;
    if (hello.status == ClientHelloSni::Status::found) {
      way = core_.way_for_name(hello.name);
      diag().debug("{}: TLS for {}", text_, hello.name);
    }
    connect(way);
  }

  void connect(Way way) {
    phase_ = Phase::connecting;
    // The connect timeout replaces the hello deadline. A watch that is already running picks up
    // the new deadline when it next wakes, so the watch is only started if none runs.
    deadline_ = Clock::now() + core_.options.connect_timeout;
    if (!watching_) watch();
    // The completion handler ignores any exception the coroutine ends with.
    asio::co_spawn(core_.io, connect_upstream(shared_from_this(), way), [](std::exception_ptr) {});
  }

  static asio::awaitable<void> connect_upstream(std::shared_ptr<TcpConn> self, Way way) {
    std::error_code ec;
    if (way != Way::tunnel) {
      diag().debug("{}: direct", self->text_);
      // A direct connection carries no target header and no sealer, so setting header_sent_ makes
      // flush_up pass the plain bytes through.
      self->header_sent_ = true;
      tcp::endpoint endpoint(std::get<asio::ip::address>(self->target_.host), self->target_.port);
      self->upstream_.open(endpoint.protocol(), ec);
      // For direct_bound the socket is bound to the egress interface before connecting. A failure
      // there is reported as network_unreachable.
      if (!ec && way == Way::direct_bound &&
          !self->core_.bind_egress(self->upstream_.native_handle()))
        ec = asio::error::network_unreachable;
      if (!ec) co_await self->upstream_.async_connect(endpoint, asio::redirect_error(k_use, ec));
    } else {
      ec = co_await self->connect_tunnel();
    }
    // fail() or finish() may have run while the connect was suspended. In that case the connection
    // is already torn down.
    if (self->phase_ == Phase::closed) co_return;
    if (ec) {
      if (is_descriptor_shortage(ec))
        report_descriptor_shortage("device connection", ec);
      else
        diag().info("{}: connect failed: {}", self->text_, ec.message());
      self->fail();
      co_return;
    }
    std::error_code ignored;
    self->upstream_.set_option(tcp::no_delay(true), ignored);
    // In the relaying phase, bytes buffered during the connect go upstream and the downstream
    // reads start.
    self->phase_ = Phase::relaying;
    self->touch();
    self->flush_up();
    self->read_down();
  }

  // Tries every server in order. The first one that resolves and connects keys the sealer and
  // opener with that server's master. After a full round of failures it pauses for retry_interval
  // and tries again, unless the pause would reach deadline_, and then returns the last error.
  asio::awaitable<std::error_code> connect_tunnel() {
    const auto& options = core_.options;
    std::error_code ec = asio::error::host_unreachable;
    for (;;) {
      for (const TunnelServer& server : options.servers) {
        tcp::resolver resolver(core_.io);
        auto endpoints = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                         asio::redirect_error(k_use, ec));
        // The connection may have closed during any await, so the phase is checked after each one.
        if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
        if (!ec)
          co_await asio::async_connect(upstream_, endpoints, asio::redirect_error(k_use, ec));
        if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
        if (!ec) {
          server_ = &server;
          sealer_.emplace(server.master);
          opener_.emplace(server.master);
          co_return ec;
        }
        if (is_descriptor_shortage(ec))
          report_descriptor_shortage("tunnel connection", ec);
        else
          diag().warn("tunnel server {}:{} not reachable: {}", server.host, server.port,
                      ec.message());
        std::error_code ignored;
        // The socket is closed so that the next server's async_connect starts from a fresh socket.
        upstream_.close(ignored);
      }
      if (Clock::now() + options.retry_interval >= deadline_) co_return ec;
      asio::steady_timer pause(core_.io, options.retry_interval);
      co_await pause.async_wait(asio::redirect_error(k_use, ec));
      if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
    }
  }

  // Application to upstream; lwIP's window opens only as far as written.
  void flush_up() {
    // Only one upstream write is in flight at a time. Its completion handler calls flush_up again.
    if (phase_ != Phase::relaying || writing_) return;
    // With nothing to send, an application EOF half-closes the upstream once. The header_sent_
    // test makes a tunnel connection still send its target header even when no data came before
    // the EOF.
    if (up_plain_.empty() && header_sent_) {
      if (local_eof_ && !up_shut_) {
        std::error_code ignored;
        upstream_.shutdown(tcp::socket::shutdown_send, ignored);
        up_shut_ = true;
        maybe_done();
      }
      return;
    }
    up_wire_.clear();
    // in_flight_ counts plaintext bytes, not sealed wire bytes, and is used for both the totals
    // and the window.
    in_flight_ = up_plain_.size();
    if (sealer_) {
      if (!header_sent_) {
        std::vector<std::uint8_t> first;
        // The first sealed record carries the target address ahead of the data, so the tunnel
        // server learns the destination from it.
        target_.append_to(first);
        first.insert(first.end(), up_plain_.begin(), up_plain_.end());
        sealer_->seal(first, up_wire_);
      } else {
        sealer_->seal(up_plain_, up_wire_);
      }
    } else {
      // A direct connection sends the buffered bytes as they are. swap avoids a copy, and
      // up_plain_ is cleared just below.
      up_wire_.swap(up_plain_);
    }
    header_sent_ = true;
    up_plain_.clear();
    writing_ = true;
    asio::async_write(upstream_, asio::buffer(up_wire_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->phase_ == Phase::closed) return;
                        if (ec) return self->fail();
                        self->core_.totals.up += self->in_flight_;
                        // lwIP's window reopens only by what the upstream has taken, which is the
                        // backpressure towards the application.
                        self->window_back(self->in_flight_);
                        self->touch();
                        self->flush_up();
                      });
  }

  void window_back(std::size_t n) {
    while (pcb_ != nullptr && n > 0) {
      // tcp_recved takes a u16_t, so large counts go in chunks: 100000 is sent as 65535 and then
      // 34465.
      auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
      tcp_recved(pcb_, k);
      n -= k;
    }
  }

  // Upstream to application, as far as lwIP's send buffer takes it.
  void read_down() {
    // A new read starts only once lwIP has taken all the earlier plaintext, which is the
    // backpressure on the upstream.
    if (phase_ != Phase::relaying || reading_ || remote_eof_ || down_off_ < down_plain_.size())
      return;
    reading_ = true;
    upstream_.async_read_some(
        asio::buffer(down_in_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
          self->reading_ = false;
          if (self->phase_ == Phase::closed) return;
          if (ec) {
            // EOF counts as a clean end only if the opener holds no partial record. A stream cut
            // mid-record fails instead.
            if (ec == asio::error::eof && !(self->opener_ && self->opener_->has_partial())) {
              self->remote_eof_ = true;
              self->push_down();
            } else {
              self->fail();
            }
            return;
          }
          self->touch();
          self->down_plain_.clear();
          self->down_off_ = 0;
          if (self->opener_) {
            // The opener may return no plaintext when only part of a record arrived. push_down
            // then finds nothing to write and reads again.
            if (auto error = self->opener_->open({self->down_in_.data(), n}, self->down_plain_)) {
              diag().warn("{}: {}", self->text_, *error);
              return self->fail();
            }
          } else {
            self->down_plain_.assign(self->down_in_.begin(), self->down_in_.begin() + n);
          }
          self->push_down();
        });
  }

  // Copies into lwIP's send buffer while it has room and the segment queue is under
  // TCP_SND_QUEUELEN. With TCP_WRITE_FLAG_COPY, down_plain_ can be refilled afterwards. ERR_MEM
  // stops the loop until on_sent calls again.
  void push_down() {
    if (pcb_ == nullptr || phase_ != Phase::relaying) return;
    bool wrote = false;
    while (down_off_ < down_plain_.size()) {
      std::size_t room = tcp_sndbuf(pcb_);
      if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
      auto n =
          static_cast<u16_t>(std::min({down_plain_.size() - down_off_, room, std::size_t{0xFFFF}}));
      err_t err = tcp_write(pcb_, down_plain_.data() + down_off_, n, TCP_WRITE_FLAG_COPY);
      if (err == ERR_MEM) break;
      if (err != ERR_OK) return fail();
      down_off_ += n;
      core_.totals.down += n;
      wrote = true;
    }
    if (wrote) tcp_output(pcb_);
    if (down_off_ < down_plain_.size()) return;  // the sent callback resumes
    if (remote_eof_) {
      if (!fin_sent_) {
        fin_sent_ = true;
        // Shuts only the send side of the pcb, which sends FIN to the application.
        tcp_shutdown(pcb_, 0, 1);
        maybe_done();
      }
      return;
    }
    read_down();
  }

  // Once both directions are half-closed, the pcb is closed gracefully, or aborted if tcp_close
  // fails. Callbacks are detached first so none arrive for a pcb being freed.
  void maybe_done() {
    if (!fin_sent_ || !up_shut_) return;
    if (pcb_ != nullptr) {
      detach();
      if (tcp_close(pcb_) != ERR_OK) abort_pcb();
      pcb_ = nullptr;
    }
    finish();
  }

  // Each bit of activity pushes the idle deadline forward without rescheduling the timer.
  void touch() { deadline_ = Clock::now() + core_.options.read_timeout; }

  // The timer re-arms itself at the current deadline until a wake-up finds it has passed, so
  // deadline_ can move freely.
  void watch() {
    watching_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](std::error_code) {
      if (self->phase_ == Phase::closed) return;
      if (Clock::now() < self->deadline_) return self->watch();
      if (self->phase_ == Phase::deciding) {
        self->connect(Way::tunnel);  // the client waits for the server to speak first
        return;
      }
      diag().debug("{}: timed out", self->text_);
      self->fail();
    });
  }

  void detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  void abort_pcb() {
    tcp_abort(pcb_);
    // Inside an lwIP callback the abort must be reported as ERR_ABRT, which on_recv and on_sent
    // check.
    if (in_lwip_) aborted_in_lwip_ = true;
  }

  // Resets the application's side and drops the upstream.
  void fail() {
    if (pcb_ != nullptr) {
      detach();
      abort_pcb();
      pcb_ = nullptr;
    }
    finish();
  }

  // Runs only once. Erasing from core.connections drops the owning reference, but pending handlers
  // holding shared_ptrs keep the object alive until they run and see closed.
  void finish() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    std::error_code ignored;
    upstream_.close(ignored);
    timer_.cancel();
    core_.connections.erase(this);
  }

  TunCore& core_;
  tcp_pcb* pcb_;
  TargetAddress target_;
  std::string text_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::deciding;
  bool watching_ = false;
  const TunnelServer* server_ = nullptr;
  std::optional<StreamSealer> sealer_;
  std::optional<StreamOpener> opener_;
  std::vector<std::uint8_t> up_plain_, up_wire_;
  // Plaintext bytes of the upstream write in flight.
  std::size_t in_flight_ = 0;
  bool writing_ = false, header_sent_ = false, local_eof_ = false, up_shut_ = false;
  std::vector<std::uint8_t> down_in_, down_plain_;
  // How much of down_plain_ lwIP has already taken.
  std::size_t down_off_ = 0;
  bool reading_ = false, remote_eof_ = false, fin_sent_ = false;
  bool in_lwip_ = false, aborted_in_lwip_ = false;
};

namespace {

// The argument is the TunCore set by ensure_listener. Above k_max_tcp_connections the new pcb is
// aborted, and lwIP then requires ERR_ABRT to be returned.
err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* core = static_cast<TunCore*>(arg);
  if (err != ERR_OK || pcb == nullptr || core == nullptr) return ERR_VAL;
  if (core->connections.size() >= k_max_tcp_connections) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto conn = std::make_shared<TcpConn>(*core, pcb);
  // The map holds the owning reference. start() then registers the callbacks.
  core->connections.emplace(conn.get(), conn);
  conn->start();
  return ERR_OK;
}

// lwIP listens per port; one listener on any address per destination port
// seen in a SYN answers for every destination.
bool ensure_listener(TunCore& core, std::uint16_t port) {
  if (core.listeners.contains(port)) return true;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return false;
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  // On failure tcp_listen leaves the original pcb, which is then closed here.
  tcp_pcb* listener = tcp_listen(pcb);
  if (listener == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_arg(listener, &core);
  tcp_accept(listener, on_accept);
  // The listener stays registered by port, so later SYNs to that port skip the setup.
  core.listeners.emplace(port, listener);
  return true;
}

}  // namespace

void tcp_attach(TunCore&, netif* nif) { g_nif = nif; }

// Feeds one IPv4 packet from the device straight into lwIP's TCP input, without going through
// ip4_input. A SYN without ACK first passes the pcb limit and gets a listener on its destination
// port, so that lwIP can accept it.
void tcp_input_packet(TunCore& core, const Ip4Packet& ip) {
  auto segment = ip.payload();
  if (segment.size() < 20) return;
  // The data offset is the high nibble of byte 12 in 32-bit words, so 0x50 gives 20 bytes.
  std::size_t offset = std::size_t{segment[12]} / 16 * 4;
  if (offset < 20 || offset > segment.size()) return;
  std::uint8_t flags = segment[13];
  bool syn = (flags & 0x02) != 0, ack = (flags & 0x10) != 0;
  if (syn && !ack) {
    // A flood of SYNs must not grow the stack without end.
    if (core.pcb_estimate >= k_max_tcp_pcbs) {
      evict_half_open(core);
      if (core.pcb_estimate >= k_max_tcp_pcbs) return;
    }
    // The destination port is in bytes 2 and 3 of the TCP header.
    auto port = static_cast<std::uint16_t>((segment[2] << 8) | segment[3]);
    if (port == 0 || !ensure_listener(core, port)) return;
    ++core.pcb_estimate;
  }
  // The whole packet is copied into one pbuf, so the header pointers below point into memory lwIP
  // owns.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(ip.bytes.size()), PBUF_RAM);
  if (p == nullptr) return;
  std::memcpy(p->payload, ip.bytes.data(), ip.bytes.size());
  // What ip4_input would have set before handing the segment to TCP.
  ip_data.current_netif = g_nif;
  ip_data.current_input_netif = g_nif;
  ip_data.current_ip4_header = static_cast<const ip_hdr*>(p->payload);
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(ip.header_size);
  auto src = ip.src.to_bytes(), dst = ip.dst.to_bytes();
  ip4_addr_t s, d;
  std::memcpy(&s.addr, src.data(), 4);
  std::memcpy(&d.addr, dst.data(), 4);
  ip_addr_copy_from_ip4(ip_data.current_iphdr_src, s);
  ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, d);
  // tcp_input expects the payload to start at the TCP header.
  pbuf_remove_header(p, ip.header_size);
  tcp_input(p, g_nif);
  // The globals are cleared after input so that no pointer into the consumed pbuf is left behind.
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_src);
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_dest);
}

// Recounts lwIP's active and TIME-WAIT lists, correcting the estimate that the SYN counting and
// eviction keep.
void tcp_tick(TunCore& core) { core.pcb_estimate = count(tcp_active_pcbs) + count(tcp_tw_pcbs); }

void tcp_shutdown_all(TunCore& core) {
  // A copy is iterated, because each abort ends in finish(), which erases the connection from
  // core.connections.
  auto connections = core.connections;
  for (auto& [raw, conn] : connections) conn->abort();
  for (auto& [port, listener] : core.listeners) tcp_close(listener);
  core.listeners.clear();
}

}  // namespace tenvar::companion
