// A fresh service as clients see it across requests:
// nothing captured, no child to stop, and a refused start that changes
// nothing. Each step uses a new connection, so all share one service.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "child_helpers.h"
#include "http_client.h"
#include "service_fixture.h"

namespace bb {
namespace {

using FreshServiceTest = ServiceTest;

TEST_F(FreshServiceTest, FreshServiceHasNothingCapturedAndNoChildAndARefusedStartChangesNothing) {
  const std::string digest(allowed_digest());
  const std::string refused = refusal("");
  struct Step {
    std::string_view name;
    std::string request;
    Reply reply;
  };
  const Step steps[] = {
      {"logs before anything was captured", request("GET", "/logs"), {200, "text/plain", ""}},
      {"ping", request("GET", "/ping"), {200, kUtf8Text, digest}},
      {"stop with no child", request("POST", "/stop"), {200, kUtf8Text, ""}},
      {"stop again", request("POST", "/stop"), {200, kUtf8Text, ""}},
      {"start refused",
       request("POST", "/start", {}, R"(["/qz-blackbox-no-such-file","-v"])"),
       {200, kUtf8Text, refused}},
      {"ping after the refused start", request("GET", "/ping"), {200, kUtf8Text, digest}},
      {"logs after the refused start", request("GET", "/logs"), {200, "text/plain", ""}},
      {"stop after the refused start", request("POST", "/stop"), {200, kUtf8Text, ""}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(canonical(round_trip(step.request)), canonical(step.reply));
  }
}

}  // namespace
}  // namespace bb
