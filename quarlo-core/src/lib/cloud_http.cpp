#include "lib/cloud_http.h"

// The calls go through pointers loaded at run time; libcurl's compile-time
// option checks wrap the function names in macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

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

// The proxy libcurl would take from the environment, taken from the
// overlay instead (curl reads http_proxy only in lower case).
struct ProxySetting {
  std::string proxy;
  std::string no_proxy;
};

ProxySetting proxy_for(const std::string& url) {
  bool https = url.rfind("https:", 0) == 0;
  auto proxy = https ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                     : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
  // Loopback stays on this machine whatever the proxy variables say.
  return {url_host_is_loopback(url) ? "" : proxy.value_or(""),
          first_set({"no_proxy", "NO_PROXY"}).value_or("")};
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_library()->easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_library()->slist_free_all(l); }
};

struct Download {
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
  bool sized = false;
  CURL* handle = nullptr;
};

// Counts the body as it comes and stops the transfer past the cap, so a
// hostile answer cannot grow this process. A declared length is reserved
// once, so a large body is not copied while it grows.
std::size_t collect_capped(char* data, std::size_t size, std::size_t n, void* out) {
  auto* d = static_cast<Download*>(out);
  std::size_t len = size * n;
  if (!d->sized) {
    d->sized = true;
    curl_off_t declared = -1;
    curl_library()->easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > d->cap) {
      d->too_large = true;
      return 0;
    }
    if (declared > 0) d->body.reserve(static_cast<std::size_t>(declared));
  }
  if (len > d->cap - d->body.size()) {
    d->too_large = true;
    return 0;
  }
  d->body.append(data, len);
  return len;
}

// libcurl's progress callback: a nonzero answer ends the transfer.
int give_up_when_asked(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(abandon))() ? 1 : 0;
}

}  // namespace

HttpFailureKind http_failure_kind(int code, bool through_proxy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case 97:  // CURLE_PROXY, newer than some headers
      return HttpFailureKind::kProxy;
    case CURLE_COULDNT_CONNECT:
      return through_proxy ? HttpFailureKind::kProxy : HttpFailureKind::kConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return through_proxy ? HttpFailureKind::kProxy : HttpFailureKind::kNameResolution;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HttpFailureKind::kSecureConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::kTimeout;
    default:
      return HttpFailureKind::kBrokeOff;
  }
}

Result<CloudReply, HttpFailure> http_get(const std::string& url, const HttpGetOptions& options) {
  const auto& lib = curl_library();
  if (!lib) return fail(HttpFailure{HttpFailureKind::kBrokeOff, lib.error(), false});
  const Curl& api = *lib;
  const auto curl_easy_setopt = api.easy_setopt;

  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
  if (!curl) return fail(HttpFailure{HttpFailureKind::kBrokeOff, "could not start an HTTP client"});
  CURL* c = curl.get();

  ProxySetting proxy = proxy_for(url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  Download download;
  download.cap = options.max_body;
  download.handle = c;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
  if (options.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_capped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &download);

  CURLcode rc = api.easy_perform(c);
  long status = 0;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    HttpFailure f;
    f.text = api.easy_strerror(rc);
    // A transfer that failed after a 2xx status line broke off while reading.
    f.answered = status >= 200 && status <= 299;
    f.kind = download.too_large ? HttpFailureKind::kTooLarge
                                : http_failure_kind(rc, !proxy.proxy.empty());
    return fail(std::move(f));
  }
  CloudReply reply;
  reply.status = status;
  reply.body = std::move(download.body);
  return reply;
}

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

Result<CloudReply> cloud_request(const CloudRequest& request) {
  const auto& lib = curl_library();
  if (!lib) return fail(lib.error());
  const Curl& api = *lib;
  const auto curl_easy_setopt = api.easy_setopt;
  const auto curl_slist_append = api.slist_append;

  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init());
  if (!curl) return fail("could not start an HTTP client");
  CURL* c = curl.get();

  ProxySetting proxy = proxy_for(request.url);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  // libcurl gives a POST a form content type and a large one an
  // "Expect: 100-continue" unless told otherwise: an empty value drops them.
  std::vector<std::string> lines;
  lines.push_back(request.json_body ? "Content-Type: application/json" : "Content-Type:");
  lines.push_back("Expect:");
  if (request.bearer) lines.push_back("Authorization: Bearer " + *request.bearer);
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return fail("could not start an HTTP client");
    if (!headers) headers.reset(grown);
  }

  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  switch (request.method) {
    case CloudMethod::kGet:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case CloudMethod::kPost:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      break;
    case CloudMethod::kDelete:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (request.method != CloudMethod::kGet) {
    const std::string_view sent = request.json_body ? std::string_view(*request.json_body) : "";
    if (request.json_body || request.method == CloudMethod::kPost) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    }
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (request.abandon) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, give_up_when_asked);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.abandon);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) return fail(std::string(api.easy_strerror(rc)));
  CloudReply reply;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body);
  return reply;
}

Result<CloudReply> cloud_post_json(const std::string& url,
                                   const std::optional<std::string_view>& bearer_token,
                                   std::string_view json_body, std::chrono::milliseconds timeout) {
  CloudRequest request;
  request.method = CloudMethod::kPost;
  request.url = url;
  if (bearer_token) request.bearer = std::string(*bearer_token);
  request.json_body = std::string(json_body);
  request.timeout = timeout;
  return cloud_request(request);
}

}  // namespace quarlo
