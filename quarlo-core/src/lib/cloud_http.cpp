#include "lib/cloud_http.h"

// The calls go through pointers loaded at run time; libcurl's compile-time
// option checks wrap the function names in macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>

#include "lib/env.h"

namespace quarlo {
namespace {

// libcurl is loaded on first use, not linked: the one `quarlo` program is
// also every session host, and a host that never talks to the cloud should
// not map and relocate libcurl and the dozen libraries it pulls in (about a
// third of an idle host's private memory).
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library's functions, or the loader's error text. Loaded once.
const Result<Curl>& curl_library() {
  static const Result<Curl> loaded = []() -> Result<Curl> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail(std::string("could not load libcurl: ") + (why ? why : "unknown error"));
    }
    Curl c{};
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    bind(c.global_init, "curl_global_init");
    bind(c.easy_init, "curl_easy_init");
    bind(c.easy_cleanup, "curl_easy_cleanup");
    bind(c.easy_setopt, "curl_easy_setopt");
    bind(c.easy_perform, "curl_easy_perform");
    bind(c.easy_strerror, "curl_easy_strerror");
    bind(c.easy_getinfo, "curl_easy_getinfo");
    bind(c.slist_append, "curl_slist_append");
    bind(c.slist_free_all, "curl_slist_free_all");
    if (!ok) return fail(std::string("could not load libcurl: a function is missing"));
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return loaded;
}

// Replies are small JSON objects; anything bigger is cut off.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<std::string*>(out);
  std::size_t len = size * n;
  if (body->size() < kMaxReplyBytes) body->append(data, std::min(len, kMaxReplyBytes - body->size()));
  return len;
}

std::optional<std::string> first_set(std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (auto v = env_get_nonempty(n)) return v;
  return std::nullopt;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_library()->easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_library()->slist_free_all(l); }
};

}  // namespace

bool url_host_is_loopback(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(1, close - 1);
    return host == "::1";
  }
  host = rest.substr(0, rest.find(':'));
  std::string lower(host);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "localhost") return true;
  // 127.x.y.z: four decimal parts of at most three digits, the first 127.
  if (!lower.starts_with("127.")) return false;
  int parts = 0;
  std::size_t digits = 0;
  for (char c : lower) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

Result<CloudReply> cloud_post_json(const std::string& url,
                                   const std::optional<std::string_view>& bearer_token,
                                   std::string_view json_body, std::chrono::milliseconds timeout) {
  const auto& lib = curl_library();
  if (!lib) return fail(lib.error());
  const Curl& api = *lib;
  const auto curl_easy_setopt = api.easy_setopt;
  const auto curl_slist_append = api.slist_append;

  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
  if (!curl) return fail("could not start an HTTP client");
  CURL* c = curl.get();

  // The proxy libcurl would take from the environment, taken from the
  // overlay instead (curl reads http_proxy only in lower case).
  bool https = url.rfind("https:", 0) == 0;
  auto proxy = https ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                     : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
  // Loopback stays on this machine whatever the proxy variables say.
  std::string proxy_text = url_host_is_loopback(url) ? "" : proxy.value_or("");
  std::string no_proxy = first_set({"no_proxy", "NO_PROXY"}).value_or("");
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_text.c_str());
  if (!no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return fail("could not start an HTTP client");
  if (bearer_token) {
    std::string auth = "Authorization: Bearer " + std::string(*bearer_token);
    if (!curl_slist_append(headers.get(), auth.c_str())) return fail("could not start an HTTP client");
  }

  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) return fail(std::string(api.easy_strerror(rc)));
  CloudReply reply;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body);
  return reply;
}

}  // namespace quarlo
