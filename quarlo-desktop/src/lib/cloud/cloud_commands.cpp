#include "quarlo-desktop/src/lib/cloud/cloud_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>

#include "foundation/cloud_link.h"
#include "lib/tcp_listen.h"
#include "quarlo-desktop/src/lib/cloud/cloud_account.h"
#include "quarlo-desktop/src/lib/cloud/cloud_token.h"
#include "quarlo-desktop/src/lib/opener.h"
#include "server/asio_blocking.h"

namespace quarlo::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

// The code traded at /api/native/token, then kept in the store.
Result<std::string, CloudCallError> exchange_and_store(const std::string& origin, const std::string& code,
                                                       const SignInValues& values) {
  auto reply = build_cloud_client().send(CloudMethod::kPost, origin + "/api/native/token", std::nullopt,
                                         token_request_body(code, values));
  if (!reply) return fail(cloud_error(kCloudNetwork, "token exchange: " + reply.error()));
  if (reply->status < 200 || reply->status > 299)
    return fail(cloud_error(kCloudAuth, "sign-in failed (HTTP " + std::to_string(reply->status) + ")"));
  auto body = json::parse_strict(reply->body);
  if (!body) return fail(cloud_internal_error(body.error()));
  auto token = json::json_text_member(*body, "access_token");
  if (!token) return fail(cloud_internal_error("no access_token in response"));
  if (auto stored = store_cloud_token(*token); !stored) return fail(stored.error());
  return std::move(*token);
}

CloudCommandResult me_or_null() {
  auto token = load_cloud_token();
  if (!token) return json::Json(nullptr);
  auto me = fetch_me(cloud_base_url(), *token);
  if (me) return std::move(*me);
  // A 401: the token is already forgotten, and no one is signed in.
  if (me.error().kind == kCloudAuth) return json::Json(nullptr);
  return fail(std::move(me).error());
}

CloudCommandResult log_out() {
  auto token = load_cloud_token();
  if (!token) {
    forget_cloud_token();
    return json::Json(nullptr);
  }
  // The cloud's answer changes nothing: the token goes either way.
  (void)build_cloud_client().send(CloudMethod::kPost, cloud_base_url() + "/api/native/logout", *token);
  forget_cloud_token();
  return json::Json(nullptr);
}

}  // namespace

asio::awaitable<CloudCommandResult> cloud_login(BlockingPool& pool, CallbackTimings timings) {
  auto listener = listen_tcp(kLoopback, 0);
  if (!listener) co_return fail(cloud_internal_error("bind loopback: " + listener.error()));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    co_return fail(cloud_internal_error(errno_text(errno)));

  const SignInValues values = make_sign_in_values(ntohs(local.sin_port));
  const std::string origin = cloud_base_url();
  auto url = authorize_url(origin, values);
  if (!url) co_return fail(std::move(url).error());

  auto opened = co_await run_blocking(pool, [&] { return std::optional<Status>(open_with_default_handler(*url)); });
  if (!*opened) co_return fail(cloud_internal_error("could not open browser: " + opened->error()));

  std::optional<Result<BrowserCallback, CloudCallError>> waited;
  std::string task_failure;
  try {
    waited = co_await run_blocking(pool, [&] {
      return std::optional<Result<BrowserCallback, CloudCallError>>(
          wait_for_callback(std::move(*listener), values.state, timings));
    });
  } catch (const std::exception& e) {
    task_failure = e.what();
  } catch (...) {
    task_failure = "unknown failure";
  }
  if (!waited) co_return fail(cloud_internal_error("callback task: " + task_failure));
  if (!*waited) co_return fail(std::move(*waited).error());
  BrowserCallback callback = std::move(**waited);

  auto token = co_await run_blocking(pool, [&] {
    return std::optional<Result<std::string, CloudCallError>>(exchange_and_store(origin, callback.code, values));
  });
  co_await run_blocking(pool, [&] {
    answer_browser(std::move(callback.connection), token->ok(), timings);
    return true;
  });
  if (!*token) co_return fail(std::move(*token).error());

  auto me = co_await run_blocking(pool, [&] {
    return std::optional<CloudCommandResult>(fetch_me(origin, **token));
  });
  co_return std::move(*me);
}

asio::awaitable<CloudCommandResult> cloud_me(BlockingPool& pool) {
  auto r = co_await run_blocking(pool, [] { return std::optional<CloudCommandResult>(me_or_null()); });
  co_return std::move(*r);
}

asio::awaitable<CloudCommandResult> cloud_logout(BlockingPool& pool) {
  auto r = co_await run_blocking(pool, [] { return std::optional<CloudCommandResult>(log_out()); });
  co_return std::move(*r);
}

}  // namespace quarlo::desktop
