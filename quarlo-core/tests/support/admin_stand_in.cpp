#include "support/admin_stand_in.h"

namespace quarlo::test {

AdminStandIn::AdminStandIn(std::function<CannedAnswer(const ScriptedRequest&)> answer)
    : server_([this, answer = std::move(answer)](const ScriptedRequest& request, int fd) {
        const CannedAnswer a = answer(request);
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Content-Type", "application/json"}, {"Connection", "close"}};
        switch (a.shape) {
          case CannedAnswer::Shape::kWhole:
            write_all(fd, http_answer(a.status, headers, a.body));
            return;
          case CannedAnswer::Shape::kHeadThenStall: {
            // One byte more promised than sent.
            std::string head = http_answer(a.status, headers, a.body + " ");
            head.pop_back();
            write_all(fd, head);
            server_.hold(fd);
            return;
          }
          case CannedAnswer::Shape::kSilent:
            server_.hold(fd);
            return;
        }
      }) {}

}  // namespace quarlo::test
