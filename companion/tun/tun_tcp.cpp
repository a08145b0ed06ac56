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
#include "counted_report.hpp"
#include "descriptor_shortage.hpp"
#include "diag.hpp"
#include "tls_client_hello.hpp"
#include "tun_core.hpp"

namespace tenvar::companion {
namespace {

using asio::ip::tcp;
constexpr auto k_use = asio::use_awaitable;
constexpr std::size_t k_read_size = 32 * 1024;
constexpr auto k_hello_wait = std::chrono::milliseconds(300);
constexpr std::size_t k_max_hello = 5 + k_max_tls_record;

netif* g_nif = nullptr;

void drop_pcb(TunCore& core, tcp_pcb* pcb);

// At the limit, the oldest quarter of the entries that carry no connection
// (those in TIME-WAIT: a SYN for the same four-tuple would end one anyway,
// and the device's local link carries no old duplicates) make room. Only
// when there are none do the oldest quarter of the handshakes in progress
// give way, so that a flood of SYNs costs the flood, not every new
// connection. Nothing is sent meanwhile: the SYN being let in has not been
// checked yet, and the stack's sum for a segment the kernel vouches for
// goes to the first sum of its size (an evicted handshake's next segment is
// answered with a reset by the stack anyway).
void make_room(TunCore& core) {
  std::vector<tcp_pcb*> oldest;
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) oldest.push_back(pcb);
  const bool handshakes = oldest.empty();
  if (handshakes)
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next)
      if (pcb->state == SYN_RCVD) oldest.push_back(pcb);
  auto oldest_first = [](tcp_pcb* a, tcp_pcb* b) { return a->tmr < b->tmr; };
  std::size_t n = std::max<std::size_t>(1, oldest.size() / 4);
  if (oldest.size() > n)
    std::nth_element(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(n), oldest.end(),
                     oldest_first);
  n = std::min(n, oldest.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (handshakes)
      tcp_abandon(oldest[i], 0);  // no relay yet: the listener's argument is the core
    else
      drop_pcb(core, oldest[i]);  // in TIME-WAIT: no reset either
  }
  core.pcb_estimate -= std::min(core.pcb_estimate, n);
}

std::size_t count(tcp_pcb* list) {
  std::size_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

asio::ip::address from_lwip(const ip_addr_t& a) {
  asio::ip::address_v4::bytes_type b{};
  std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
  return asio::ip::address_v4(b);
}

}  // namespace

// One connection that lwIP accepted, relayed like a SOCKS5 CONNECT. Its
// steps: lwIP's callbacks hand over what the application sends; the way out
// is chosen (from the TLS server name when bypassed names are known) and the
// upstream connected; then the two directions run on their own, upward from
// the application and downward back to it, each ending with a half-close;
// the teardown follows when both have ended, or at once on a failure.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  TcpConn(TunCore& core, tcp_pcb* pcb);
  void start();
  void abort() {
    auto keep = shared_from_this();
    fail();
  }
  // The connection went into TIME-WAIT, where the stack frees it after
  // 2 MSL without calling back. Both ends have sent their FIN by then, so
  // the pcb has nothing left to carry; what the relay still holds goes on
  // upstream without it.
  void let_go_of_time_wait() {
    detach();
    pcb_ = nullptr;
  }

 private:
  using Way = TunCore::Way;
  enum class Phase { deciding, connecting, relaying, closed };

  // lwIP's side.
  static err_t on_recv(void* arg, tcp_pcb*, pbuf* p, err_t);
  static err_t on_sent(void* arg, tcp_pcb*, u16_t);
  static void on_err(void* arg, err_t);
  template <class Step>
  err_t in_lwip(Step step);
  void received(pbuf* p);

  // The way out and the upstream connection.
  void decide();
  void connect(Way way);
  static asio::awaitable<void> connect_upstream(std::shared_ptr<TcpConn> self, Way way);
  asio::awaitable<std::error_code> connect_direct(Way way);
  asio::awaitable<std::error_code> connect_tunnel();
  void connected(const std::error_code& ec);

  // Upward: application to upstream.
  void flush_up();
  void seal_up();
  void wrote_up(const std::error_code& ec);
  void window_back(std::size_t n);
  void end_upward();

  // Downward: upstream to application.
  void pump_down();
  void read_down();
  void got_down(const std::error_code& ec, std::size_t n);
  bool write_to_stack();
  void end_downward();

  // Deadlines.
  void touch();
  void watch();

  // Teardown.
  void maybe_done();
  void detach();
  void abort_pcb();
  void fail();
  void finish();

  TunCore& core_;
  tcp_pcb* pcb_;
  TargetAddress target_;
  std::string text_;
  tcp::socket upstream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::deciding;
  bool watching_ = false;
  std::optional<StreamSealer> sealer_;
  struct Upward {
    std::vector<std::uint8_t> plain, wire;  // received from lwIP; being written upstream
    std::size_t in_flight = 0;              // plain bytes in `wire`
    bool writing = false, header_sent = false, eof = false, shut = false;
  } up_;
  struct Downward {
    std::optional<StreamReader> reader;  // the tunnel's stream
    std::vector<std::uint8_t> in;        // a direct stream's last read
    // Read and not yet taken by lwIP: pieces of `reader`'s buffer or of `in`,
    // handed on from pending[next] at `off`.
    std::vector<std::span<const std::uint8_t>> pending;
    std::size_t next = 0, off = 0;
    bool reading = false, eof = false, fin_sent = false;
  } down_;
  bool in_lwip_ = false, aborted_in_lwip_ = false;
};

TcpConn::TcpConn(TunCore& core, tcp_pcb* pcb)
    : core_(core), pcb_(pcb), upstream_(core.io), timer_(core.io) {
  target_.host = from_lwip(pcb->local_ip);
  target_.port = pcb->local_port;
  text_ = target_.text();
}

void TcpConn::start() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpConn::on_recv);
  tcp_sent(pcb_, &TcpConn::on_sent);
  tcp_err(pcb_, &TcpConn::on_err);
  tcp_nagle_disable(pcb_);
  auto way = core_.way_to(std::get<asio::ip::address>(target_.host));
  if (way == Way::tunnel && core_.options.sni_bypass && core_.options.bypass.has_domains()) {
    deadline_ = Clock::now() + k_hello_wait;
    watch();
    return;  // decided when the ClientHello (or anything else) arrives
  }
  connect(way);
}

// Runs `step` for one of lwIP's callbacks, the connection kept alive until
// it returns. A pcb aborted meanwhile is gone, and lwIP must hear so.
template <class Step>
err_t TcpConn::in_lwip(Step step) {
  auto keep = shared_from_this();
  in_lwip_ = true;
  step();
  in_lwip_ = false;
  return aborted_in_lwip_ ? ERR_ABRT : ERR_OK;
}

err_t TcpConn::on_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (self == nullptr) {
    if (p != nullptr) pbuf_free(p);
    return ERR_OK;
  }
  return self->in_lwip([self, p] { self->received(p); });
}

err_t TcpConn::on_sent(void* arg, tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (self == nullptr) return ERR_OK;
  return self->in_lwip([self] { self->pump_down(); });
}

void TcpConn::on_err(void* arg, err_t) {
  auto* self = static_cast<TcpConn*>(arg);
  if (self == nullptr) return;
  auto keep = self->shared_from_this();
  self->pcb_ = nullptr;  // lwIP has freed it
  self->finish();
}

void TcpConn::received(pbuf* p) {
  if (p == nullptr) {
    up_.eof = true;
  } else {
    std::size_t at = up_.plain.size();
    up_.plain.resize(at + p->tot_len);
    pbuf_copy_partial(p, up_.plain.data() + at, p->tot_len, 0);
    pbuf_free(p);
  }
  if (phase_ == Phase::deciding)
    decide();
  else if (phase_ == Phase::relaying)
    flush_up();
}

void TcpConn::decide() {
  auto hello = parse_client_hello_sni(up_.plain);
  if (hello.status == ClientHelloSni::Status::need_more && up_.plain.size() < k_max_hello &&
      !up_.eof)
    return;
  Way way = Way::tunnel;
  if (hello.status == ClientHelloSni::Status::found) {
    way = core_.way_for_name(hello.name);
    diag().debug("{}: TLS for {}", text_, hello.name);
  }
  connect(way);
}

void TcpConn::connect(Way way) {
  phase_ = Phase::connecting;
  deadline_ = Clock::now() + core_.options.connect_timeout;
  if (!watching_) watch();
  asio::co_spawn(core_.io, connect_upstream(shared_from_this(), way), [](std::exception_ptr) {});
}

asio::awaitable<void> TcpConn::connect_upstream(std::shared_ptr<TcpConn> self, Way way) {
  std::error_code ec;
  if (way != Way::tunnel)
    ec = co_await self->connect_direct(way);
  else
    ec = co_await self->connect_tunnel();
  if (self->phase_ == Phase::closed) co_return;
  self->connected(ec);
}

asio::awaitable<std::error_code> TcpConn::connect_direct(Way way) {
  diag().debug("{}: direct", text_);
  up_.header_sent = true;  // nothing goes in front of a direct stream
  tcp::endpoint endpoint(std::get<asio::ip::address>(target_.host), target_.port);
  std::error_code ec;
  upstream_.open(endpoint.protocol(), ec);
  if (!ec && way == Way::direct_bound && !core_.bind_egress(upstream_.native_handle()))
    ec = asio::error::network_unreachable;
  if (!ec) co_await upstream_.async_connect(endpoint, asio::redirect_error(k_use, ec));
  co_return ec;
}

// The first tunnel server that accepts, retried until the connect deadline.
asio::awaitable<std::error_code> TcpConn::connect_tunnel() {
  const auto& options = core_.options;
  std::error_code ec = asio::error::host_unreachable;
  for (;;) {
    for (const TunnelServer& server : options.servers) {
      tcp::resolver resolver(core_.io);
      auto endpoints = co_await resolver.async_resolve(server.host, std::to_string(server.port),
                                                       asio::redirect_error(k_use, ec));
      if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
      if (!ec) co_await asio::async_connect(upstream_, endpoints, asio::redirect_error(k_use, ec));
      if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
      if (!ec) {
        sealer_.emplace(server.master);
        down_.reader.emplace(server.master, k_read_size);
        co_return ec;
      }
      report_unreachable(server, ec);
      std::error_code ignored;
      upstream_.close(ignored);
    }
    if (Clock::now() + options.retry_interval >= deadline_) co_return ec;
    asio::steady_timer pause(core_.io, options.retry_interval);
    co_await pause.async_wait(asio::redirect_error(k_use, ec));
    if (phase_ == Phase::closed) co_return asio::error::operation_aborted;
  }
}

// Starts both directions, or resets the application's side.
void TcpConn::connected(const std::error_code& ec) {
  if (ec) {
    if (is_descriptor_shortage(ec))
      report_descriptor_shortage("device connection", ec);
    else if (auto earlier = report_due("connect failed: " + ec.message()))
      diag().info("{}: connect failed: {}{}", text_, ec.message(), more_such(*earlier));
    return fail();
  }
  std::error_code ignored;
  upstream_.set_option(tcp::no_delay(true), ignored);
  phase_ = Phase::relaying;
  touch();
  flush_up();
  pump_down();
}

// One write at a time; lwIP's window opens only as far as written.
void TcpConn::flush_up() {
  if (phase_ != Phase::relaying || up_.writing) return;
  if (up_.plain.empty() && up_.header_sent) {
    if (up_.eof) end_upward();
    return;
  }
  seal_up();
  up_.writing = true;
  asio::async_write(
      upstream_, asio::buffer(up_.wire),
      [self = shared_from_this()](std::error_code ec, std::size_t) { self->wrote_up(ec); });
}

// Moves what the application sent to the wire: sealed for the tunnel, the
// target address in front of the first chunk, or as it is.
void TcpConn::seal_up() {
  up_.wire.clear();
  up_.in_flight = up_.plain.size();
  if (sealer_) {
    if (!up_.header_sent) {
      std::vector<std::uint8_t> first;
      target_.append_to(first);
      first.insert(first.end(), up_.plain.begin(), up_.plain.end());
      sealer_->seal(first, up_.wire);
    } else {
      sealer_->seal(up_.plain, up_.wire);
    }
  } else {
    up_.wire.swap(up_.plain);
  }
  up_.header_sent = true;
  up_.plain.clear();
}

void TcpConn::wrote_up(const std::error_code& ec) {
  up_.writing = false;
  if (phase_ == Phase::closed) return;
  if (ec) return fail();
  core_.totals.up += up_.in_flight;
  window_back(up_.in_flight);
  touch();
  flush_up();
}

void TcpConn::window_back(std::size_t n) {
  while (pcb_ != nullptr && n > 0) {
    auto k = static_cast<u16_t>(std::min<std::size_t>(n, 0xFFFF));
    tcp_recved(pcb_, k);
    n -= k;
  }
}

// The application's FIN, passed on once everything before it was written.
void TcpConn::end_upward() {
  if (up_.shut) return;
  std::error_code ignored;
  upstream_.shutdown(tcp::socket::shutdown_send, ignored);
  up_.shut = true;
  maybe_done();
}

// What was read goes to lwIP as far as its send buffer takes it (the sent
// callback resumes); the next read waits until lwIP took it all.
void TcpConn::pump_down() {
  if (pcb_ == nullptr || phase_ != Phase::relaying) return;
  if (!write_to_stack() || down_.next < down_.pending.size()) return;
  if (down_.eof) return end_downward();
  read_down();
}

// The tunnel's stream is read into its reader and opened in place.
void TcpConn::read_down() {
  if (down_.reading) return;
  down_.reading = true;
  std::span<std::uint8_t> room;
  if (down_.reader) {
    room = down_.reader->space();
  } else {
    if (down_.in.empty()) down_.in.resize(k_read_size);
    room = down_.in;
  }
  upstream_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](std::error_code ec, std::size_t n) { self->got_down(ec, n); });
}

void TcpConn::got_down(const std::error_code& ec, std::size_t n) {
  down_.reading = false;
  if (phase_ == Phase::closed) return;
  down_.pending.clear();
  down_.next = down_.off = 0;
  if (ec) {
    if (ec == asio::error::eof && !(down_.reader && down_.reader->has_partial())) {
      down_.eof = true;
      pump_down();
    } else {
      fail();
    }
    return;
  }
  touch();
  if (!down_.reader) {
    down_.pending.emplace_back(down_.in.data(), n);
  } else if (auto error = down_.reader->received(n)) {
    diag().warn("{}: {}", text_, *error);
    return fail();
  } else {
    const auto& payloads = down_.reader->payloads();
    down_.pending.assign(payloads.begin(), payloads.end());
  }
  pump_down();
  core_.take_answer();  // after this connection's own work: the answer may end it
}

// False when lwIP refused the data and the connection was reset.
bool TcpConn::write_to_stack() {
  bool wrote = false;
  while (down_.next < down_.pending.size()) {
    std::size_t room = tcp_sndbuf(pcb_);
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN) break;
    auto piece = down_.pending[down_.next].subspan(down_.off);
    auto n = static_cast<u16_t>(std::min({piece.size(), room, std::size_t{0xFFFF}}));
    // More to come: no PSH on any piece but the read's last.
    bool last = n == piece.size() && down_.next + 1 == down_.pending.size();
    err_t err =
        tcp_write(pcb_, piece.data(), n, TCP_WRITE_FLAG_COPY | (last ? 0 : TCP_WRITE_FLAG_MORE));
    if (err == ERR_MEM) break;
    if (err != ERR_OK) {
      fail();
      return false;
    }
    down_.off += n;
    if (down_.off == down_.pending[down_.next].size()) {
      ++down_.next;
      down_.off = 0;
    }
    core_.totals.down += n;
    wrote = true;
  }
  if (!wrote) return true;
  if (in_lwip_) {
    tcp_output(pcb_);  // flushed after the turn, with the answers to its other packets
    return true;
  }
  // Outside lwIP (mostly a read of the tunnel's stream): the segments leave
  // now, in one frame, and the next read starts after them. Left to the
  // flush at the end of the turn they cost a pass of the loop (one more
  // epoll_wait) per read, and the next read came too early to find anything.
  core_.flush_by_caller = true;
  tcp_output(pcb_);
  core_.flush_by_caller = false;
  if (!core_.batch.empty()) core_.answer_due = true;
  core_.flush_segments();
  return true;
}

// The upstream's FIN, passed on once lwIP took everything before it.
void TcpConn::end_downward() {
  if (down_.fin_sent) return;
  down_.fin_sent = true;
  tcp_shutdown(pcb_, 0, 1);
  maybe_done();
}

void TcpConn::touch() { deadline_ = Clock::now() + core_.options.read_timeout; }

void TcpConn::watch() {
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

// A clean close once both directions have ended.
void TcpConn::maybe_done() {
  if (!down_.fin_sent || !up_.shut) return;
  if (pcb_ != nullptr) {
    detach();
    if (tcp_close(pcb_) != ERR_OK) abort_pcb();
    pcb_ = nullptr;
  }
  finish();
}

void TcpConn::detach() {
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
}

void TcpConn::abort_pcb() {
  tcp_abort(pcb_);
  if (in_lwip_) aborted_in_lwip_ = true;
}

// Resets the application's side and drops the upstream.
void TcpConn::fail() {
  if (pcb_ != nullptr) {
    detach();
    abort_pcb();
    pcb_ = nullptr;
  }
  finish();
}

void TcpConn::finish() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  std::error_code ignored;
  upstream_.close(ignored);
  timer_.cancel();
  core_.connections.erase(this);
}

namespace {

// Aborts `pcb`, through its relay when one is still attached.
void drop_pcb(TunCore& core, tcp_pcb* pcb) {
  auto attached = core.connections.find(static_cast<TcpConn*>(pcb->callback_arg));
  if (attached != core.connections.end())
    attached->second->abort();
  else
    tcp_abort(pcb);
}

err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* core = static_cast<TunCore*>(arg);
  if (err != ERR_OK || pcb == nullptr || core == nullptr) return ERR_VAL;
  if (core->connections.size() >= k_max_tcp_connections) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto conn = std::make_shared<TcpConn>(*core, pcb);
  core->connections.emplace(conn.get(), conn);
  conn->start();
  return ERR_OK;
}

// A SYN for a four-tuple that lwIP still holds in TIME-WAIT would only be
// answered for the old connection until the 2 MSL run out, so a client that
// reuses its source port could not connect for two minutes. As the kernel's
// stack does, the new SYN ends the old connection's TIME-WAIT: the device's
// link is a local one that carries no old duplicates.
void end_time_wait(TunCore& core, const Ip4Packet& ip, std::uint16_t src_port,
                   std::uint16_t dst_port) {
  std::uint32_t src = 0, dst = 0;
  auto s = ip.src.to_bytes(), d = ip.dst.to_bytes();
  std::memcpy(&src, s.data(), 4);
  std::memcpy(&dst, d.data(), 4);
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->remote_port != src_port || pcb->local_port != dst_port ||
        ip_2_ip4(&pcb->remote_ip)->addr != src || ip_2_ip4(&pcb->local_ip)->addr != dst)
      continue;
    drop_pcb(core, pcb);
    core.pcb_estimate -= std::min<std::size_t>(core.pcb_estimate, 1);
    return;
  }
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
  tcp_pcb* listener = tcp_listen(pcb);
  if (listener == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_arg(listener, &core);
  tcp_accept(listener, on_accept);
  core.listeners.emplace(port, listener);
  return true;
}

}  // namespace

void tcp_attach(TunCore&, netif* nif) { g_nif = nif; }

void tcp_input_packet(TunCore& core, const Ip4Packet& ip) {
  auto segment = ip.payload();
  if (segment.size() < 20) return;
  std::size_t offset = std::size_t{segment[12]} / 16 * 4;
  if (offset < 20 || offset > segment.size()) return;
  std::uint8_t flags = segment[13];
  bool syn = (flags & 0x02) != 0, ack = (flags & 0x10) != 0;
  if (syn && !ack) {
    // A flood of SYNs must not grow the stack without end.
    if (core.pcb_estimate >= k_max_tcp_pcbs) {
      make_room(core);
      if (core.pcb_estimate >= k_max_tcp_pcbs) return;
    }
    auto port = static_cast<std::uint16_t>((segment[2] << 8) | segment[3]);
    if (port == 0 || !ensure_listener(core, port)) return;
    end_time_wait(core, ip, static_cast<std::uint16_t>((segment[0] << 8) | segment[1]), port);
    ++core.pcb_estimate;
  }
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
  pbuf_remove_header(p, ip.header_size);
  tcp_input(p, g_nif);
  // A pcb that enters TIME-WAIT goes to the head of the stack's list of
  // them (TCP_REG), and one segment moves one pcb: a relay still on the head
  // lets go of it here.
  if (tcp_tw_pcbs != nullptr && tcp_tw_pcbs->callback_arg != nullptr) {
    auto attached = core.connections.find(static_cast<TcpConn*>(tcp_tw_pcbs->callback_arg));
    if (attached != core.connections.end()) attached->second->let_go_of_time_wait();
  }
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_src);
  ip_addr_set_zero_ip4(&ip_data.current_iphdr_dest);
}

void tcp_tick(TunCore& core) { core.pcb_estimate = count(tcp_active_pcbs) + count(tcp_tw_pcbs); }

void tcp_shutdown_all(TunCore& core) {
  auto connections = core.connections;
  for (auto& [raw, conn] : connections) conn->abort();
  for (auto& [port, listener] : core.listeners) tcp_close(listener);
  core.listeners.clear();
}

}  // namespace tenvar::companion
