#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace quarlo::test {
namespace {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::optional<std::size_t> content_length(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

TestCertificate make_test_certificate(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!key || !x) throw std::runtime_error("test certificate: cannot make a key");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("test certificate: cannot sign");
  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), x.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  const TestCertificate cert = make_test_certificate(options_.common_name);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  std::unique_ptr<BIO, BioFree> cb(BIO_new_mem_buf(cert.cert_pem.data(), -1));
  std::unique_ptr<BIO, BioFree> kb(BIO_new_mem_buf(cert.key_pem.data(), -1));
  std::unique_ptr<X509, X509Free> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!ctx || !x || !key || SSL_CTX_use_certificate(ctx, x.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
    throw std::runtime_error("tls test server: cannot set up");
  ctx_ = ctx;

  auto listening = listen_on_loopback("tls test server", options_.port);
  listener_ = std::move(listening.fd);
  port_ = listening.port;
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> TlsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TlsTestServer::stop_listening() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
}

void TlsTestServer::accept_loop() {
  accept_connections(listener_.get(), wake_.get(), [this](UniqueFd conn) {
    ++connections_;
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    open_fds_.push_back(conn.get());
    threads_.emplace_back([this, fd = conn.release()] { serve(UniqueFd(fd)); });
    return true;
  });
  listener_.reset();
}

void TlsTestServer::serve(UniqueFd conn) {
  const int fd = conn.get();
  auto forget = [&] {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
  };
  unsigned char first = 0;
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) {
    forget();
    return;
  }
  if (first != 0x16) {
    // Plain bytes: read the request head, then answer as an HTTPS port does.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (options_.plain_answer) {
      const std::string& a = *options_.plain_answer;
      (void)!::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    }
    forget();
    ::shutdown(fd, SHUT_WR);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    std::string pending;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      const std::size_t body = content_length(head).value_or(0);
      while (pending.size() < body) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      pending.erase(0, body);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      const std::string answer = options_.answer ? options_.answer(head) : std::string();
      if (answer.empty()) break;
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
    }
  done:
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  forget();
}

}  // namespace quarlo::test
