// The relay executor's dispatch: permits, the request table, surfaces and
// refusals, streamed answers for a whole connection, frames for ids that are
// not open, the shutdown, and the bound on refusals waiting for room.
#include "devices/relay_exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support/relay_harness.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::http_req_text;
using test::RelayHarness;
using test::ScriptedHttpServer;
using test::ScriptedRequest;

const ExecutorPeer kPeer{"203.0.113.9", false};

// Holds every request until released, then answers 200 {}.
struct HoldingServer {
  HoldingServer()
      : server([this](const ScriptedRequest&, int fd) {
          if (server.hold(fd))
            test::write_all(fd, test::http_answer(200, {{"Content-Type", "application/json"}}, "{}"));
        }) {}
  ScriptedHttpServer server;
};

// A frame that every executor answers at once with a refusal of its own:
// whatever came before it and made no frame shows as its answer coming first.
std::string fence(const std::string& id) {
  return R"({"type":"http_req","reqId":")" + id + R"(","method":"GET","url":"/","surface":"x"})";
}
std::string fence_answer(const std::string& id, bool e2e) {
  return R"({"type":"http_res","reqId":")" + id +
         R"(","status":400,"headers":{"content-type":"application/json"},"body":"{\"error\":\")" +
         (e2e ? "surface is not allowed on the e2e channel" : "unknown surface") +
         R"(\"}","isBase64":false})";
}

TEST(RelayExecutorDispatch, The65thRequestIsRefusedAndAFreedPermitIsUsableAtOnce) {
  HoldingServer s;
  RelayHarness h({.peer = kPeer, .port = s.server.port()});
  for (int i = 1; i <= 64; ++i) h.execute(http_req_text("r" + std::to_string(i), "GET", "/x"));
  ASSERT_TRUE(test::wait_until([&] { return s.server.active() == 64; }));
  EXPECT_EQ(h.counts().permits_free, 0u);

  h.execute(http_req_text("r65", "GET", "/x"));
  EXPECT_EQ(h.next(),
            R"({"type":"http_res","reqId":"r65","status":503,"headers":{"content-type":"application/json"},"body":"{\"error\":\"too many requests in flight\"}","isBase64":false})");
  // With every permit taken, the permit test comes before the duplicate test.
  h.execute(http_req_text("r1", "GET", "/x"));
  auto dup = h.next_json();
  EXPECT_EQ(dup["reqId"], "r1");
  EXPECT_EQ(dup["status"], 503);

  s.server.release(1);
  auto done = h.next_json();
  EXPECT_EQ(done["status"], 200);
  ASSERT_TRUE(test::wait_until([&] { return h.counts().permits_free == 1; }));
  h.execute(http_req_text("r66", "GET", "/x"));
  ASSERT_TRUE(test::wait_until([&] { return s.server.active() == 64; }));
  h.execute(fence("f"));
  EXPECT_EQ(h.next(), fence_answer("f", true));
  EXPECT_EQ(h.counts().requests, 64u);
}

TEST(RelayExecutorDispatch, DuplicateReqIdAndAReqIdFreedByCancel) {
  HoldingServer s;
  RelayHarness h({.port = s.server.port()});
  h.execute(http_req_text("a", "GET", "/x"));
  ASSERT_TRUE(test::wait_until([&] { return s.server.active() == 1; }));
  h.execute(http_req_text("a", "GET", "/x"));
  EXPECT_EQ(h.next(),
            R"({"type":"http_res","reqId":"a","status":400,"headers":{"content-type":"application/json"},"body":"{\"error\":\"duplicate reqId\"}","isBase64":false})");
  EXPECT_EQ(h.counts().permits_free, 63u) << "the refused duplicate gave its permit back";

  // Cancelled: no answer, and the same id is accepted again. The cancelled
  // task, ending after the new one started, leaves the new entry alone.
  h.execute(R"({"type":"http_cancel","reqId":"a"})");
  h.execute(http_req_text("a", "GET", "/x"));
  ASSERT_TRUE(test::wait_until([&] { return s.server.requests().size() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return h.counts().permits_free == 63; }))
      << "the cancelled task ended";
  EXPECT_EQ(h.counts().requests, 1u);
  s.server.release();
  auto answer = h.next_json();
  EXPECT_EQ(answer["reqId"], "a");
  EXPECT_EQ(answer["status"], 200);
  ASSERT_TRUE(test::wait_until([&] { return h.counts().requests == 0; }));
  h.execute(fence("f"));
  EXPECT_EQ(h.next(), fence_answer("f", false)) << "the cancelled request never answered";
}

TEST(RelayExecutorDispatch, SurfacesAndTheirRefusals) {
  RelayHarness e2e({.peer = kPeer, .port = 1});
  e2e.execute(R"({"type":"http_req","reqId":"p","method":"GET","url":"/","surface":"preview"})");
  EXPECT_EQ(e2e.next(), fence_answer("p", true));
  e2e.execute(R"({"type":"ws_open","streamId":"s","url":"/","surface":"preview"})");
  EXPECT_EQ(e2e.next(),
            R"({"type":"ws_close","streamId":"s","code":1008,"reason":"surface is not allowed on the e2e channel"})");

  std::atomic<std::uint16_t> preview_port{0};
  RelayHarness tunnel({.port = 1, .preview_port_source = [&] { return preview_port.load(); }});
  tunnel.execute(R"({"type":"http_req","reqId":"P","method":"GET","url":"/","surface":"Preview"})");
  EXPECT_EQ(tunnel.next(), fence_answer("P", false));
  tunnel.execute(R"({"type":"http_req","reqId":"n","method":"GET","url":"/","surface":"preview"})");
  const std::string not_started =
      R"({"type":"http_res","reqId":"n","status":503,"headers":{"content-type":"text/plain"},"body":"preview: not started","isBase64":false})";
  EXPECT_EQ(tunnel.next(), not_started);
  tunnel.execute(R"({"type":"ws_open","streamId":"s","url":"/","surface":"Preview"})");
  EXPECT_EQ(tunnel.next(), R"({"type":"ws_close","streamId":"s","code":1008,"reason":"unknown surface"})");
  tunnel.execute(R"({"type":"ws_open","streamId":"t","url":"/","surface":"preview"})");
  EXPECT_EQ(tunnel.next(),
            R"({"type":"ws_close","streamId":"t","code":1013,"reason":"preview: not started"})");

  // Without any port source at all: the same.
  RelayHarness bare({.port = 1});
  bare.execute(R"({"type":"http_req","reqId":"n","method":"GET","url":"/","surface":"preview"})");
  EXPECT_EQ(bare.next(), not_started);

  // A running preview proxy gets the request, admin path and all.
  ScriptedHttpServer proxy([](const ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(200, {{"Content-Type", "text/plain"}}, "preview"));
  });
  preview_port = proxy.port();
  tunnel.execute(R"({"type":"http_req","reqId":"v","method":"GET","url":"/admin/x","surface":"preview","headers":{"x-forwarded-host":"dev.test:5173"}})");
  auto answer = tunnel.next_json();
  EXPECT_EQ(answer["status"], 200);
  EXPECT_EQ(answer["body"], "preview");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "/admin/x");
  EXPECT_EQ(proxy.requests()[0].header("host"), "dev.test:5173");
}

TEST(RelayExecutorDispatch, TargetRefusalsAnswerWithTheirStatus) {
  RelayHarness e2e({.peer = kPeer, .port = 1});
  e2e.execute(http_req_text("a", "GET", "/ADMIN/status"));
  EXPECT_EQ(e2e.next(),
            R"({"type":"http_res","reqId":"a","status":403,"headers":{"content-type":"application/json"},"body":"{\"error\":\"admin API is loopback-only\"}","isBase64":false})");
  e2e.execute(http_req_text("b", "GET", "x"));
  EXPECT_EQ(e2e.next_json()["body"], R"({"error":"bad url"})");
  e2e.execute(R"({"type":"ws_open","streamId":"w","url":"/E2E"})");
  EXPECT_EQ(e2e.next(), R"({"type":"ws_close","streamId":"w","code":1008,"reason":"nested e2e channel"})");
  e2e.execute(R"({"type":"ws_open","streamId":"w","url":"//x"})");
  EXPECT_EQ(e2e.next(), R"({"type":"ws_close","streamId":"w","code":1008,"reason":"bad url"})");
}

TEST(RelayExecutorDispatch, StreamAllAnswersEveryRequestInPieces) {
  ScriptedHttpServer server([](const ScriptedRequest&, int fd) {
    test::write_all(fd, test::http_answer(200, {{"Content-Type", "text/plain"}}, "hi"));
  });
  RelayHarness tunnel({.port = server.port(), .stream_all = true});
  for (const char* stream : {"", R"(,"stream":false)"}) {
    tunnel.execute(std::string(R"({"type":"http_req","reqId":"d","method":"GET","url":"/x")") +
                   stream + "}");
    auto start = tunnel.next_json();
    EXPECT_EQ(start["type"], "http_res_start");
    auto chunk = tunnel.next_json();
    EXPECT_EQ(chunk["type"], "http_res_chunk");
    EXPECT_EQ(chunk["b64"], "aGk=");
    EXPECT_EQ(tunnel.next(), R"({"type":"http_res_end","reqId":"d"})");
  }
  // A refusal before any answer head stays one http_res.
  tunnel.execute(http_req_text("r", "GET", "/admin"));
  EXPECT_EQ(tunnel.next_json()["type"], "http_res");

  // On an end-to-end executor only the frame decides.
  RelayHarness e2e({.peer = kPeer, .port = server.port()});
  e2e.execute(http_req_text("a", "GET", "/x"));
  EXPECT_EQ(e2e.next_json()["type"], "http_res");
  e2e.execute(http_req_text("b", "GET", "/x", std::nullopt, std::nullopt, true));
  EXPECT_EQ(e2e.next_json()["type"], "http_res_start");
}

TEST(RelayExecutorDispatch, FramesForIdsNotOpenAndTheShutdownSendNothing) {
  HoldingServer s;
  RelayHarness h({.peer = kPeer, .port = s.server.port()});
  h.execute(R"({"type":"http_cancel","reqId":"nope"})");
  h.execute(R"({"type":"ws_data","streamId":"nope","data":"x"})");
  h.execute(R"({"type":"ws_close","streamId":"nope","code":1000})");
  h.execute(fence("f"));
  EXPECT_EQ(h.next(), fence_answer("f", true));

  for (const char* id : {"a", "b", "c"}) h.execute(http_req_text(id, "GET", "/x"));
  ASSERT_TRUE(test::wait_until([&] { return s.server.active() == 3; }));
  h.close();
  EXPECT_EQ(h.counts().requests, 0u);
  // The request tasks end (their connections close) without a word.
  ASSERT_TRUE(test::wait_until([&] { return s.server.active() == 0; }));
  ASSERT_TRUE(test::wait_until([&] { return h.counts().permits_free == kRequestPermits; }));
  EXPECT_EQ(h.queued(), std::nullopt);
}

TEST(RelayExecutorDispatch, RefusalsWaitingForRoomAreBoundedAndNoneIsLost) {
  RelayHarness h({.peer = kPeer, .port = 1});
  std::atomic<int> dispatched{0};
  auto all = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      auto f = read_inner_frame(fence("r" + std::to_string(i)));
      h.execute(std::move(*f));
      ++dispatched;
    }
  });
  // 64 in the queue, 256 waiting for room, and the next dispatch waits:
  // the connection reads nothing more until its writer drains.
  ASSERT_TRUE(test::wait_until([&] { return h.counts().waiting_refusals == kMaxWaitingRefusals; }));
  ASSERT_TRUE(test::wait_until([&] { return dispatched.load() == 64 + 256; }));
  EXPECT_EQ(h.counts().waiting_refusals, kMaxWaitingRefusals);

  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    auto answer = h.next_json();
    ids.insert(answer["reqId"].get<std::string>());
    EXPECT_EQ(answer["status"], 400);
  }
  all.get();
  EXPECT_EQ(ids.size(), 1000u);
  // A waiting refusal counts itself out just after its frame is queued, so
  // the reader may see the frame first.
  EXPECT_TRUE(test::wait_until([&] { return h.counts().waiting_refusals == 0; }))
      << h.counts().waiting_refusals;
  EXPECT_EQ(h.queued(), std::nullopt);
}

}  // namespace
}  // namespace quarlo
