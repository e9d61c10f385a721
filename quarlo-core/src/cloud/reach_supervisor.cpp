#include "cloud/reach_supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/home.h"
#include "lib/fd.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace quarlo {

namespace {

bool same_report(const RemoteStatusReport& a, const RemoteStatusReport& b) {
  return a.state == b.state && a.reason == b.reason && a.hostname == b.hostname && a.pid == b.pid;
}

}  // namespace

RemoteStatusReport build_remote_report(const RemoteTarget& target, bool connected,
                                       std::uint32_t pid) {
  RemoteStatusReport r;
  r.pid = pid;
  if (const auto* off = std::get_if<TargetOff>(&target)) {
    r.state = "off";
    r.reason = off->reason;
  } else if (const auto* t = std::get_if<TargetTunnel>(&target); t && connected) {
    r.state = "on";
    r.hostname = t->hostname;
  } else {
    r.state = "retrying";
  }
  return r;
}

PassPlan plan_pass(const SupervisorState& state, const RemoteTarget& resolved,
                   const RelayView& relay, const SupervisorOptions& options, std::uint32_t pid) {
  PassPlan plan{resolved};
  plan.next = state;
  bool running = relay.tunnel.has_value();
  if (running && relay.finished) {
    plan.drop_finished = true;
    if (relay.end == RelayEnd::LinkRefused) plan.next.rejected = *relay.tunnel;
    running = false;
  }
  if (const auto* t = std::get_if<TargetTunnel>(&plan.target)) {
    if (plan.next.rejected && *plan.next.rejected == *t) {
      plan.target = TargetOff{"link_invalid"};
    } else {
      plan.next.rejected.reset();
    }
  }

  bool connected = false;
  if (std::holds_alternative<TargetOff>(plan.target)) {
    plan.next.retry_delay = options.first_retry;
    plan.stop_relay = running;
    plan.wait = options.poll;
  } else if (std::holds_alternative<TargetRetry>(plan.target)) {
    plan.stop_relay = running;
    plan.wait = plan.next.retry_delay;
    plan.next.retry_delay = std::min(2 * plan.next.retry_delay, options.max_retry);
  } else {
    const auto& t = std::get<TargetTunnel>(plan.target);
    plan.next.retry_delay = options.first_retry;
    if (running && *relay.tunnel == t) {
      connected = relay.connected;
    } else {
      plan.stop_relay = running;
      plan.start = t;
    }
    plan.wait = options.poll;
  }

  auto report = build_remote_report(plan.target, connected, pid);
  if (!plan.next.last_report || !same_report(*plan.next.last_report, report)) {
    plan.store = report;
    plan.next.last_report = report;
  }
  return plan;
}

std::string remote_report_json(const RemoteStatusReport& report) {
  nlohmann::ordered_json j;
  j["state"] = report.state;
  if (report.reason) j["reason"] = *report.reason;
  if (report.hostname) j["hostname"] = *report.hostname;
  j["pid"] = report.pid;
  return j.dump();
}

void store_remote_report(const RemoteStatusReport& report) {
  if (report.state == "on") {
    log_out("remote access on: https://" + report.hostname.value_or(""));
  } else if (report.state == "retrying") {
    log_out("remote access: waiting for the cloud, retrying");
  } else {
    log_out("remote access off (" + report.reason.value_or("off") + ")");
  }
  const std::string path = remote_status_path();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), 0777)) return;
  const std::string tmp = path + "." + std::to_string(report.pid) + ".tmp";
  const std::string bytes = remote_report_json(report);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), bytes.data(), bytes.size())) {
      if (fd) ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

Result<TunnelClaim> read_tunnel_claim(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Invalid JSON from tunnel claim: ") + e.what());
  }
  auto text = [&](const char* name) -> std::optional<std::string> {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  TunnelClaim c;
  auto hostname = text("hostname");
  if (!hostname) return fail("No hostname in tunnel claim response");
  auto public_url = text("publicUrl");
  if (!public_url) return fail("No publicUrl in tunnel claim response");
  auto token = text("token");
  if (!token) return fail("No token in tunnel claim response");
  c.hostname = std::move(*hostname);
  c.publicUrl = std::move(*public_url);
  c.token = std::move(*token);
  c.relayUrl = text("relayUrl");
  return c;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string claim_refused_text(long status, std::string_view body) {
  constexpr std::size_t kMaxChars = 200;
  const std::string valid = utf8_lossy(body);
  std::string shown;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < valid.size() && chars < kMaxChars) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    if (len == 2) {
      cp = ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3Fu);
    }
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      shown += ' ';
    } else {
      shown.append(valid, i, len);
    }
    i += len;
    ++chars;
  }
  if (i < valid.size()) shown += "…";
  return "Tunnel claim refused (" + std::to_string(status) + " " +
         std::string(http_reason_phrase(status)) + "): " + shown;
}

}  // namespace quarlo
