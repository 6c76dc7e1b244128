#include "internal/handlers/profile_context.h"

#include <gtest/gtest.h>

#include "internal/handlers/respond.h"

namespace brivantelo::handlers {
namespace {

TEST(ProfileContextTest, HeaderFirstThenQueryBothTrimmed) {
  struct Row {
    const char* name;
    const char* header;  // nullptr: no header
    const char* target;
    const char* want;
  };
  const std::vector<Row> rows = {
      {"header wins over query", "  aaa  ", "/x?profileId=bbb", "aaa"},
      {"blank header falls back to query", " \t ", "/x?profileId=%20bbb%20", "bbb"},
      {"Unicode blanks count as blanks", "\u00a0\u3000", "/x?profileId=bbb", "bbb"},
      {"query only", nullptr, "/x?profileId=bbb", "bbb"},
      {"neither", nullptr, "/x", ""},
      {"blank query", nullptr, "/x?profileId=+", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Headers headers;
    if (row.header != nullptr) headers.Add("x-profile-id", row.header);
    auto req = http::Request::Make("GET", row.target, std::move(headers), nullptr);
    ASSERT_TRUE(req);
    EXPECT_EQ(getProfileID(*req), row.want);
  }
}

TEST(RespondTest, StatusFollowsTheOperationKind) {
  struct Row {
    Operation op;
    int error_status;
    int success_status;
  };
  const std::vector<Row> rows = {
      {Operation::kCreate, 400, 201}, {Operation::kReadOne, 404, 200},
      {Operation::kList, 500, 200},   {Operation::kUpdate, 400, 200},
      {Operation::kDelete, 404, 200}, {Operation::kAction, 400, 201},
      {Operation::kReset, 500, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.op));
    http::Response failed;
    RespondError(failed, row.op, base::Error("client not found"));
    EXPECT_EQ(failed.Status(), row.error_status);
    EXPECT_EQ(failed.body(), R"({"error":"client not found"})");
    http::Response done;
    RespondJSON(done, row.op, "[]");
    EXPECT_EQ(done.Status(), row.success_status);
    EXPECT_EQ(done.headers().Get("Content-Type"), http::kJSONContentType);
  }
}

TEST(RespondTest, UnreadableBodyAnswers400WithTheReadersText) {
  auto req = http::Request::Make("POST", "/x", {}, http::StringBody(std::string(11, 'a')));
  ASSERT_TRUE(req);
  req->LimitBody(10);
  http::Response res;
  EXPECT_FALSE(ReadBody(*req, res));
  EXPECT_EQ(res.Status(), 400);
  EXPECT_EQ(res.body(), R"({"error":"request body too large"})");
}

}  // namespace
}  // namespace brivantelo::handlers
