#include "server/router.h"

#include <cassert>
#include <exception>
#include <stdexcept>

#include "lib/encoding.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace quarlo {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(std::string_view segment) { return segment.size() > 1 && segment.front() == ':'; }

// The route a path matches, if any. Where a fixed segment and a parameter
// both fit, the fixed one wins (so "/sessions/seen" is never an id).
const Router::Route* find_route(const std::vector<Router::Route>& routes,
                                const std::vector<std::string_view>& parts) {
  const Router::Route* best = nullptr;
  for (const auto& r : routes) {
    if (r.segments.size() != parts.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < parts.size() && fits; ++i) {
      if (is_param(r.segments[i]))
        fits = !parts[i].empty();
      else
        fits = r.segments[i] == parts[i];
    }
    if (!fits) continue;
    if (!best) {
      best = &r;
      continue;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      bool a = is_param(r.segments[i]), b = is_param(best->segments[i]);
      if (a == b) continue;
      if (!a) best = &r;
      break;
    }
  }
  return best;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string allow_header(const Router::Route& r) {
  std::string out;
  for (const auto& m : r.methods) {
    if (!out.empty()) out += ",";
    out += method_name(m.method);
    if (m.method == HttpMethod::kGet) out += ",HEAD";
  }
  return out;
}

}  // namespace

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::kGet: return "GET";
    case HttpMethod::kPost: return "POST";
    case HttpMethod::kPut: return "PUT";
    case HttpMethod::kPatch: return "PATCH";
    case HttpMethod::kDelete: return "DELETE";
  }
  return "GET";
}

std::string_view route_auth_name(RouteAuth a) {
  switch (a) {
    case RouteAuth::kNone: return "none";
    case RouteAuth::kDevice: return "device";
    case RouteAuth::kAdmin: return "admin";
    case RouteAuth::kInBand: return "in-band";
    case RouteAuth::kPairingCode: return "pairing code";
  }
  return "none";
}

BodySpec json_body(JsonShape shape, std::size_t limit) {
  return BodySpec{BodyKind::kJson, limit, std::move(shape)};
}

BodySpec bytes_body(std::size_t limit) { return BodySpec{BodyKind::kBytes, limit, {}}; }

const std::string& PathParams::get(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [n, v] : items_)
    if (n == name) return v;
  return kNone;
}

HttpResponse::HttpResponse(const ErrorReply& e)
    : status(e.status), content_type(kErrorReplyContentType), body(e.body_text()) {}

namespace {
HttpResponse json_response(unsigned status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(text);
  return r;
}
}  // namespace

HttpResponse HttpResponse::json(unsigned status, const json::Json& body) {
  return json_response(status, json::dump(body));
}

HttpResponse HttpResponse::json(unsigned status, const json::OrderedJson& body) {
  return json_response(status, json::dump(body));
}

HttpResponse HttpResponse::json_text(unsigned status, std::string text) {
  return json_response(status, std::move(text));
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  auto want = ascii_lower(name);
  if (want == "content-type" && !content_type.empty()) return content_type;
  for (const auto& [n, v] : headers)
    if (ascii_lower(n) == want) return v;
  return std::nullopt;
}

HandlerRef make_handler(std::string name, HandlerFn fn) {
  return std::make_shared<const Handler>(Handler{std::move(name), std::move(fn)});
}

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  auto v = *value;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  auto mime = ascii_lower(trim_space(v));
  auto slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  auto sub = std::string_view(mime).substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

void split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
  auto q = target.find('?');
  path = std::string(target.substr(0, q));
  if (q == std::string_view::npos)
    query.reset();
  else
    query = std::string(target.substr(q + 1));
}

Router::Router(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

Router& Router::add(std::string_view pattern, HttpMethod method, RouteAuth auth, HandlerRef handler,
                    BodySpec body) {
  Route* route = nullptr;
  for (auto& r : routes_)
    if (r.pattern == pattern) route = &r;
  if (!route) {
    Route r;
    r.pattern = std::string(pattern);
    for (auto s : split_segments(pattern)) r.segments.emplace_back(s);
    routes_.push_back(std::move(r));
    route = &routes_.back();
  }
  for (const auto& m : route->methods)
    if (m.method == method)
      throw std::logic_error("route registered twice: " + std::string(method_name(method)) + " " +
                             std::string(pattern));
  route->methods.push_back(MethodRoute{method, auth, std::move(handler), std::move(body)});
  return *this;
}

std::size_t Router::handler_count() const {
  std::size_t n = 0;
  for (const auto& r : routes_) n += r.methods.size();
  return n;
}

Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match m;
  if (!raw_path.starts_with('/')) return m;
  auto parts = split_segments(raw_path);
  m.route = find_route(routes_, parts);
  if (!m.route) return m;
  const std::string_view served = method == "HEAD" ? std::string_view("GET") : method;
  for (const auto& e : m.route->methods)
    if (method_name(e.method) == served) m.entry = &e;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    m.route_path += '/';
    const auto& seg = m.route->segments[i];
    if (is_param(seg)) {
      auto value = percent_decode(parts[i]);
      m.route_path += value;
      m.params.add(seg.substr(1), std::move(value));
    } else {
      m.route_path += seg;
    }
  }
  return m;
}

Router::BodyPlan Router::plan_body(const Match& m, const Request& req,
                                   std::optional<std::uint64_t> content_length) const {
  BodyPlan plan;
  if (!m.entry || m.entry->body.kind == BodyKind::kNone) return plan;
  const auto& rules = m.entry->body;
  if (rules.kind == BodyKind::kJson && !is_json_content_type(req.headers.first("content-type"))) {
    plan.refusal = BodyRefusal::kUnsupportedType;
    return plan;
  }
  if (content_length && *content_length > rules.limit) {
    plan.refusal = BodyRefusal::kTooLarge;
    return plan;
  }
  plan.read = true;
  plan.limit = rules.limit;
  return plan;
}

HttpResponse Router::respond(Request& req, const Match& m, BodyRefusal refusal) const {
  if (!gate_) return dispatch(req, m, refusal);
  return gate_(*state_, req, [&] { return dispatch(req, m, refusal); });
}

HttpResponse Router::dispatch(Request& req, const Match& m, BodyRefusal refusal) const {
  if (!m.route) return HttpResponse::empty(404);
  if (!m.entry) {
    auto r = HttpResponse::empty(405);
    r.headers.emplace_back("allow", allow_header(*m.route));
    return r;
  }
  req.params = m.params;
  req.route_path = m.route_path;
  for (const auto& [name, value] : req.params.items())
    if (!is_valid_utf8(value)) return bad_request_reply("the path is not valid UTF-8 text");

  switch (refusal) {
    case BodyRefusal::kUnsupportedType:
      return HttpResponse::text(415, std::string(kUnsupportedJsonTypeText));
    case BodyRefusal::kTooLarge: {
      auto r = HttpResponse::text(413, std::string(kBodyTooLargeText));
      r.close = true;  // the rest of the body was never read
      return r;
    }
    case BodyRefusal::kNone: break;
  }

  const auto& rules = m.entry->body;
  if (rules.kind == BodyKind::kJson) {
    auto parsed = json::parse_strict(req.body);
    if (!parsed) {
      // A repeated member is a matter of shape, not of syntax.
      const auto& msg = parsed.error();
      unsigned status = msg.starts_with("duplicate field") ? 422 : 400;
      return HttpResponse::text(
          status, std::string(status == 422 ? kJsonShapePrefix : kJsonSyntaxPrefix) + msg);
    }
    if (rules.shape) {
      try {
        req.value = rules.shape(*parsed);
      } catch (const json::DecodeError& e) {
        return HttpResponse::text(422, std::string(kJsonShapePrefix) + e.what());
      } catch (const nlohmann::json::exception& e) {
        return HttpResponse::text(422, std::string(kJsonShapePrefix) + e.what());
      }
    } else {
      req.value = std::move(*parsed);
    }
  }

  const auto& handler = *m.entry->handler;
  try {
    return handler.fn(*state_, req);
  } catch (const std::exception& e) {
    // A bug in one handler must not take the daemon (and its sessions) down.
    log_err("server: " + handler.name + " failed: " + e.what());
  } catch (...) {
    log_err("server: " + handler.name + " failed");
  }
  return error_reply(500, "internal error");
}

HttpResponse Router::handle(Request& req) const {
  if (req.path.empty()) split_target(req.target, req.path, req.query);
  auto m = match(req.method, req.path);
  auto plan = plan_body(m, req, req.body.size());
  if (!plan.read) req.body.clear();
  auto res = respond(req, m, plan.refusal);
  if (req.method == "HEAD") {
    res.body.clear();
    res.bytes.reset();
  }
  return res;
}

}  // namespace quarlo
