// quarlo-fake-cloud, driven the way a Python test drives it: the listening
// line, scripted answers per method and path with 404 elsewhere, one JSON
// line per request, and the end when its standard input closes.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quarlo {
namespace {

constexpr const char* kDriver = R"PY(
import json, subprocess, sys, tempfile, urllib.request, urllib.error
script = {"routes": [{"method": "POST", "path": "/api/x",
                      "answers": [{"status": 201, "body": "{\"n\":1}"}, {"status": 500, "body": "oops"}]}]}
with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
    json.dump(script, f)
p = subprocess.Popen([sys.argv[1], f.name], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
first = p.stdout.readline()
print(first.strip())
port = int(first.rsplit(":", 1)[1])
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def call(method, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method,
                                 headers={"Authorization": "Bearer t"})
    try:
        with direct.open(req) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
for method, path, body in [("POST", "/api/x", b"{}"), ("POST", "/api/x?q=1", None), ("POST", "/api/x", None),
                           ("GET", "/api/x", None)]:
    print(*call(method, path, body))
seen = [json.loads(p.stdout.readline()) for _ in range(4)]
print(seen[0]["method"], seen[0]["target"], seen[0]["headers"]["authorization"], seen[0]["body"])
print(seen[1]["target"], seen[3]["method"])
p.stdin.close()
print("exit", p.wait(timeout=20))
)PY";

TEST(FakeCloudProgram, AnswersFromItsScriptAndEndsWithItsInput) {
  auto r = test::run_process({"/usr/bin/python3", "-c", kDriver, test::fake_cloud_bin()}, {}, "",
                             std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  const auto port_at = r.out.find("fake cloud listening on 127.0.0.1:");
  ASSERT_EQ(port_at, 0u) << r.out;
  const std::string rest = r.out.substr(r.out.find('\n') + 1);
  EXPECT_EQ(rest,
            "201 {\"n\":1}\n"
            "500 oops\n"
            "500 oops\n"
            "404 {\"error\":\"not_found\"}\n"
            "POST /api/x Bearer t {}\n"
            "/api/x?q=1 GET\n"
            "exit 0\n");
}

}  // namespace
}  // namespace quarlo
