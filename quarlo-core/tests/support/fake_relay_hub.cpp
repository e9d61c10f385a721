#include "support/fake_relay_hub.h"

#include "lib/encoding.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

// Values that need destruction stay out of co_await expressions: GCC 12
// destroys some such temporaries twice.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarlo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::optional<std::string> HubUpgrade::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Shared between the hub's loop and the test's thread.
struct Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
};

template <class Ws>
class ConnImpl : public FakeRelayHub::Connection,
                 public std::enable_shared_from_this<ConnImpl<Ws>> {
 public:
  // `asked`: when the upgrade request arrived, surely before the client
  // counts its connection as open (after the accept it may not be).
  ConnImpl(asio::io_context& io, std::unique_ptr<Ws> ws, Clock::time_point asked = Clock::now())
      : io_(io), ws_(std::move(ws)), wake_(io), read_go_(io), opened_(asked) {}

  void start() {
    auto self = this->shared_from_this();
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(s_.mu);
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      s_.cv.notify_all();
    });
    asio::co_spawn(io_, read_loop(self), asio::detached);
    asio::co_spawn(io_, write_loop(self), asio::detached);
  }

  std::optional<std::string> next_message(std::chrono::milliseconds limit) override {
    std::unique_lock lock(s_.mu);
    s_.cv.wait_for(lock, limit, [&] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    auto m = std::move(messages_.front());
    messages_.pop_front();
    return m;
  }

  void send_text(std::string text) override {
    enqueue([text = std::move(text)](Ws& ws) -> awaitable<void> {
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), tuple_awaitable);
    });
  }
  void send_binary(std::string bytes) override {
    enqueue([bytes = std::move(bytes)](Ws& ws) -> awaitable<void> {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(bytes), tuple_awaitable);
    });
  }
  void send_ping(std::string payload) override {
    enqueue([payload = std::move(payload)](Ws& ws) -> awaitable<void> {
      const websocket::ping_data data(payload);
      co_await ws.async_ping(data, tuple_awaitable);
    });
  }
  void close(std::optional<std::uint16_t> code) override {
    enqueue([code](Ws& ws) -> awaitable<void> {
      websocket::close_reason reason;
      if (code) reason.code = *code;
      co_await ws.async_close(reason, tuple_awaitable);
    });
  }
  void send_large_text(std::size_t total, std::size_t piece) override {
    enqueue([total, piece](Ws& ws) -> awaitable<void> {
      std::string buffer(piece, 'a');
      ws.text(true);
      std::size_t sent = 0;
      while (sent < total) {
        const std::size_t n = std::min(piece, total - sent);
        sent += n;
        auto [ec, w] = co_await ws.async_write_some(sent == total, asio::buffer(buffer.data(), n),
                                                    tuple_awaitable);
        if (ec) break;
      }
    });
  }
  void go_silent() override {
    auto self = this->shared_from_this();
    asio::post(io_, [self] {
      self->silent_ = true;
      boost::system::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().cancel(ec);
      self->wake_.cancel();
    });
  }
  void stop_reading() override {
    auto self = this->shared_from_this();
    asio::post(io_, [self] { self->reading_stopped_ = true; });
  }
  void drop() override {
    auto self = this->shared_from_this();
    asio::post(io_, [self] {
      boost::system::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }
  std::size_t pings() const override {
    std::lock_guard lock(s_.mu);
    return pings_;
  }
  std::vector<std::string> pongs() const override {
    std::lock_guard lock(s_.mu);
    return pongs_;
  }
  bool ended() const override {
    std::lock_guard lock(s_.mu);
    return ended_;
  }
  bool wait_ended(std::chrono::milliseconds limit) const override {
    std::unique_lock lock(s_.mu);
    return s_.cv.wait_for(lock, limit, [&] { return ended_; });
  }
  Clock::time_point opened_at() const override { return opened_; }
  Clock::time_point ended_at() const override {
    std::lock_guard lock(s_.mu);
    return ended_at_;
  }

  // Set before start() by a bridging hub; both run on the hub's loop.
  // With on_message set, messages are not kept for next_message().
  std::function<void(std::string text, bool binary)> on_message;
  // The close code the other side sent, if any.
  std::function<void(std::optional<std::uint16_t> code)> on_end;

  // Ends everything at the hub's end.
  void shut() {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
    stopping_ = true;
    wake_.cancel();
    read_go_.cancel();
  }

 private:
  using Op = std::function<awaitable<void>(Ws&)>;

  void enqueue(Op op) {
    auto self = this->shared_from_this();
    asio::post(io_, [self, op = std::move(op)]() mutable {
      self->ops_.push_back(std::move(op));
      self->wake_.cancel();
    });
  }

  static awaitable<void> read_loop(std::shared_ptr<ConnImpl> self) {
    beast::flat_buffer buffer;
    std::optional<std::uint16_t> close_code;
    for (;;) {
      while (self->reading_stopped_ && !self->stopping_) {
        self->read_go_.expires_at(Clock::time_point::max());
        co_await self->read_go_.async_wait(tuple_awaitable);
      }
      if (self->stopping_) break;
      auto [ec, n] = co_await self->ws_->async_read(buffer, tuple_awaitable);
      if (ec) {
        if (ec == websocket::error::closed && self->ws_->reason().code != websocket::close_code::none)
          close_code = self->ws_->reason().code;
        break;
      }
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (self->on_message) {
        self->on_message(std::move(text), !self->ws_->got_text());
        continue;
      }
      std::lock_guard lock(self->s_.mu);
      self->messages_.push_back(std::move(text));
      self->s_.cv.notify_all();
    }
    if (self->silent_) co_await raw_loop(self);
    {
      std::lock_guard lock(self->s_.mu);
      self->ended_ = true;
      self->ended_at_ = Clock::now();
      self->s_.cv.notify_all();
    }
    self->stopping_ = true;
    self->wake_.cancel();
    if (self->on_end) self->on_end(close_code);
  }

  // A silent hub still sees what arrives, below the WebSocket layer, so
  // that nothing answers the client's pings: it counts them from the raw
  // frames (client frames are masked) until the client goes.
  static awaitable<void> raw_loop(const std::shared_ptr<ConnImpl>& self) {
    std::string pending;
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await self->ws_->next_layer().async_read_some(
          asio::buffer(chunk), tuple_awaitable);
      if (ec) co_return;
      pending.append(chunk, n);
      for (;;) {
        if (pending.size() < 2) break;
        const auto b0 = static_cast<unsigned char>(pending[0]);
        const auto b1 = static_cast<unsigned char>(pending[1]);
        std::size_t len = b1 & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (pending.size() < 4) break;
          len = (static_cast<unsigned char>(pending[2]) << 8) | static_cast<unsigned char>(pending[3]);
          head = 4;
        } else if (len == 127) {
          if (pending.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[2 + i]);
          head = 10;
        }
        if (b1 & 0x80) head += 4;
        if (pending.size() < head + len) break;
        if ((b0 & 0x0f) == 0x9) {
          std::lock_guard lock(self->s_.mu);
          ++self->pings_;
          self->s_.cv.notify_all();
        }
        pending.erase(0, head + len);
      }
    }
  }

  static awaitable<void> write_loop(std::shared_ptr<ConnImpl> self) {
    while (!self->stopping_) {
      if (self->ops_.empty() || self->silent_) {
        self->wake_.expires_at(Clock::time_point::max());
        co_await self->wake_.async_wait(tuple_awaitable);
        continue;
      }
      auto op = std::move(self->ops_.front());
      self->ops_.pop_front();
      co_await op(*self->ws_);
    }
  }

  asio::io_context& io_;
  std::unique_ptr<Ws> ws_;
  asio::steady_timer wake_;
  std::deque<Op> ops_;
  asio::steady_timer read_go_;
  bool silent_ = false;
  bool reading_stopped_ = false;
  bool stopping_ = false;
  Clock::time_point opened_;

  Shared s_;
  std::deque<std::string> messages_;
  std::size_t pings_ = 0;
  std::vector<std::string> pongs_;
  bool ended_ = false;
  Clock::time_point ended_at_{};
};

}  // namespace

struct FakeRelayHub::Impl {
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;

  Shared s;
  std::size_t accepted = 0;
  std::size_t held_dropped = 0;
  std::vector<HubUpgrade> upgrades;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::function<void()>> shutters;  // on the loop
  std::vector<std::shared_ptr<tcp::socket>> held;

  // The phone bridge; touched on the loop only.
  struct PhoneAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool done = false;
    std::unique_ptr<asio::steady_timer> wake;
  };
  std::shared_ptr<Connection> tunnel;
  std::map<std::string, std::shared_ptr<Connection>> phones;  // by stream id
  std::map<std::string, std::shared_ptr<PhoneAnswer>> answers;  // by request id
  std::uint64_t next_id = 0;

  void to_tunnel(const nlohmann::json& frame) {
    if (tunnel) tunnel->send_text(frame.dump());
  }

  static std::string unbase64(const std::string& text) {
    auto bytes = base64_decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  void finish(const std::string& req_id) {
    auto it = answers.find(req_id);
    if (it == answers.end()) return;
    it->second->done = true;
    it->second->wake->cancel();
    answers.erase(it);
  }

  // A frame from the daemon: the hub's own greeting, or what goes on to a
  // phone.
  void from_tunnel(const std::string& text) {
    const auto frame = nlohmann::json::parse(text, nullptr, false);
    if (!frame.is_object()) return;
    try {
      bridge_frame(frame);
    } catch (const nlohmann::json::exception&) {
      // A member of the wrong type: the frame is dropped, as a hub would.
    }
  }

  void bridge_frame(const nlohmann::json& frame) {
    const std::string type = frame.value("type", "");
    if (type == "hello") {
      to_tunnel({{"type", "hello_ack"}, {"caps", {"stream"}}});
      to_tunnel({{"type", "ready"}});
    } else if (type == "ws_data" || type == "ws_close") {
      auto it = phones.find(frame.value("streamId", ""));
      if (it == phones.end()) return;
      if (type == "ws_data") {
        const std::string data = frame.value("data", "");
        if (frame.value("isBinary", false))
          it->second->send_binary(unbase64(data));
        else
          it->second->send_text(data);
      } else {
        auto code = frame.value("code", 1000u);
        it->second->close(static_cast<std::uint16_t>(code >= 1000 && code <= 4999 ? code : 1000));
        phones.erase(it);
      }
    } else if (type.starts_with("http_res")) {
      auto it = answers.find(frame.value("reqId", ""));
      if (it == answers.end()) return;
      PhoneAnswer& a = *it->second;
      if (type == "http_res" || type == "http_res_start") {
        a.status = frame.value("status", 502u);
        const auto headers = frame.value("headers", nlohmann::json::object());
        for (const auto& [name, value] : headers.items()) {
          if (value.is_array())
            for (const auto& v : value) a.headers.emplace_back(name, v.get<std::string>());
          else
            a.headers.emplace_back(name, value.get<std::string>());
        }
      }
      if (type == "http_res")
        a.body = frame.value("isBase64", false) ? unbase64(frame.value("body", ""))
                                                : frame.value("body", "");
      if (type == "http_res_chunk") a.body += unbase64(frame.value("b64", ""));
      if (type == "http_res" || type == "http_res_end") finish(it->first);
    }
  }

  void tunnel_ended(const std::shared_ptr<Connection>& conn) {
    if (tunnel != conn) return;
    tunnel.reset();
    for (auto& [id, phone] : phones) phone->close(1001);
    phones.clear();
    while (!answers.empty()) finish(answers.begin()->first);
  }

  static nlohmann::json phone_headers(const http::request<http::string_body>& req) {
    auto headers = nlohmann::json::object();
    for (const auto& f : req) {
      const std::string name = lower(f.name_string());
      if (name == "host" || name == "connection" || name == "upgrade" ||
          name == "content-length" || name == "transfer-encoding" || name.starts_with("sec-websocket-"))
        continue;
      headers[name] = std::string(f.value());
    }
    return headers;
  }

  template <class Stream>
  awaitable<void> bridge_socket(std::unique_ptr<websocket::stream<Stream>> ws,
                                const http::request<http::string_body>& req) {
    if (!tunnel) co_return;
    auto [aec] = co_await ws->async_accept(req, tuple_awaitable);
    if (aec) co_return;
    const std::string id = "s" + std::to_string(++next_id);
    auto phone = std::make_shared<ConnImpl<websocket::stream<Stream>>>(io, std::move(ws));
    phone->on_message = [this, id](std::string data, bool binary) {
      nlohmann::json f = {{"type", "ws_data"}, {"streamId", id}};
      f["data"] = binary ? base64_encode(data) : data;
      if (binary) f["isBinary"] = true;
      to_tunnel(f);
    };
    phone->on_end = [this, id](std::optional<std::uint16_t> code) {
      if (phones.erase(id) == 0) return;  // the daemon closed it
      nlohmann::json f = {{"type", "ws_close"}, {"streamId", id}};
      if (code) f["code"] = *code;
      to_tunnel(f);
    };
    phones[id] = phone;
    const std::string url = std::string(req.target()).substr(std::string_view("/phone").size());
    to_tunnel({{"type", "ws_open"}, {"streamId", id}, {"url", url}, {"headers", phone_headers(req)}});
    phone->start();
  }

  template <class Stream>
  awaitable<void> bridge_request(Stream& stream, const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::bad_gateway, 11};
    if (tunnel) {
      const std::string id = "r" + std::to_string(++next_id);
      auto answer = std::make_shared<PhoneAnswer>();
      answer->wake = std::make_unique<asio::steady_timer>(io, std::chrono::seconds(60));
      answers[id] = answer;
      nlohmann::json f = {{"type", "http_req"},
                          {"reqId", id},
                          {"method", std::string(req.method_string())},
                          {"url", std::string(req.target()).substr(std::string_view("/phone-http").size())},
                          {"headers", phone_headers(req)}};
      if (!req.body().empty()) {
        f["body"] = base64_encode(req.body());
        f["isBase64"] = true;
      }
      to_tunnel(f);
      co_await answer->wake->async_wait(tuple_awaitable);
      answers.erase(id);
      if (answer->done && answer->status != 0) {
        res.result(answer->status);
        for (const auto& [name, value] : answer->headers)
          if (name != "content-length" && name != "transfer-encoding" && name != "connection")
            res.insert(name, value);
        res.body() = std::move(answer->body);
      }
    }
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, tuple_awaitable);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      {
        std::lock_guard lock(s.mu);
        ++accepted;
        s.cv.notify_all();
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  awaitable<void> upgrade(std::unique_ptr<websocket::stream<Stream>>& ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(ws->next_layer(), buffer, req, tuple_awaitable);
    if (ec) co_return;
    HubUpgrade up;
    up.target = std::string(req.target());
    for (const auto& f : req) up.headers[lower(f.name_string())] = std::string(f.value());
    {
      std::lock_guard lock(s.mu);
      upgrades.push_back(up);
      s.cv.notify_all();
    }
    if (options.hold_upgrade) {
      // Waits for the client to give up.
      char byte;
      for (;;) {
        auto [rec, rn] = co_await beast::get_lowest_layer(*ws).socket().async_read_some(
            asio::buffer(&byte, 1), tuple_awaitable);
        if (rec) break;
      }
      std::lock_guard lock(s.mu);
      ++held_dropped;
      s.cv.notify_all();
      co_return;
    }
    if (options.bridge && up.target.starts_with("/phone/") && websocket::is_upgrade(req)) {
      co_await bridge_socket(std::move(ws), req);
      co_return;
    }
    if (options.bridge && up.target.starts_with("/phone-http/")) {
      co_await bridge_request(ws->next_layer(), req);
      co_return;
    }
    if (options.refuse_status != 0 || up.target != "/api/relay/tunnel" ||
        !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{
          static_cast<http::status>(options.refuse_status ? options.refuse_status : 404), 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(ws->next_layer(), res, tuple_awaitable);
      co_return;
    }
    const auto asked = Clock::now();
    auto [aec] = co_await ws->async_accept(req, tuple_awaitable);
    if (aec) co_return;
    auto conn = std::make_shared<ConnImpl<websocket::stream<Stream>>>(io, std::move(ws), asked);
    if (options.bridge) {
      conn->on_message = [this](std::string text, bool) { from_tunnel(text); };
      std::weak_ptr<Connection> weak = conn;
      conn->on_end = [this, weak](std::optional<std::uint16_t>) {
        if (auto c = weak.lock()) tunnel_ended(c);
      };
      tunnel = conn;
    }
    conn->start();
    std::lock_guard lock(s.mu);
    connections.push_back(conn);
    shutters.push_back([conn] { conn->shut(); });
    s.cv.notify_all();
  }

  awaitable<void> serve(tcp::socket socket) {
    if (options.tls) {
      using Stream = beast::ssl_stream<beast::tcp_stream>;
      auto ws = std::make_unique<websocket::stream<Stream>>(beast::tcp_stream(std::move(socket)),
                                                            *options.tls);
      auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server,
                                                            tuple_awaitable);
      if (ec) co_return;
      co_await upgrade(ws);
    } else {
      auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
      co_await upgrade(ws);
    }
  }
};

FakeRelayHub::FakeRelayHub(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  tls_ = impl_->options.tls != nullptr;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

FakeRelayHub::~FakeRelayHub() {
  auto impl = impl_;
  asio::post(impl->io, [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    for (auto& f : impl->shutters) f();
    impl->io.stop();
  });
  impl->thread.join();
}

std::string FakeRelayHub::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::size_t FakeRelayHub::accepted() const {
  std::lock_guard lock(impl_->s.mu);
  return impl_->accepted;
}

std::vector<HubUpgrade> FakeRelayHub::upgrades() const {
  std::lock_guard lock(impl_->s.mu);
  return impl_->upgrades;
}

std::shared_ptr<FakeRelayHub::Connection> FakeRelayHub::connection(std::size_t n,
                                                                   std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->s.mu);
  impl_->s.cv.wait_for(lock, limit, [&] { return impl_->connections.size() > n; });
  if (impl_->connections.size() <= n) return nullptr;
  return impl_->connections[n];
}

std::size_t FakeRelayHub::connection_count() const {
  std::lock_guard lock(impl_->s.mu);
  return impl_->connections.size();
}

bool FakeRelayHub::wait_accepted(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->s.mu);
  return impl_->s.cv.wait_for(lock, limit, [&] { return impl_->accepted >= n; });
}

std::size_t FakeRelayHub::held_dropped() const {
  std::lock_guard lock(impl_->s.mu);
  return impl_->held_dropped;
}

// ---- test certificates ----

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey new_key() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki::TestPki() {
  Pkey key = new_key();
  Cert ca = new_cert(key.get(), "Quarlo test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("CA signing failed");
  ca_pem = pem_of(ca.get());
  ca_key_pem = pem_of(key.get());
}

std::shared_ptr<ssl::context> TestPki::server_context(const std::vector<std::string>& names) const {
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  Cert ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  bio = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
  Pkey ca_key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);

  Pkey key = new_key();
  static std::atomic<long> serial{100};
  Cert cert = new_cert(key.get(), names.empty() ? "none" : names.front(), serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
  add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  const std::string cert_pem = pem_of(cert.get());
  const std::string key_pem = pem_of(key.get());
  ctx->use_certificate_chain(asio::buffer(cert_pem));
  ctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  return ctx;
}

std::shared_ptr<ssl::context> TestPki::client_context() const {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->add_certificate_authority(asio::buffer(ca_pem));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace quarlo::test
