#include "internal/services/budget_service.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace brivantelo::services {
namespace {

TEST(FirstFreeSequenceTest, FillsTheLowestGap) {
  struct Row {
    std::string name;
    std::vector<int64_t> used;
    int64_t next;
  };
  const Row rows[] = {
      {"none used", {}, 1},
      {"a gap in the middle", {1, 2, 4}, 3},
      {"the first number free", {2, 3}, 1},
      {"repeats count once", {1, 1, 2}, 3},
      {"no gap", {1, 2, 3}, 4},
      {"far above", {7, 100}, 1},
      {"gap after repeats", {1, 2, 2, 2, 5}, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FirstFreeSequence(row.used), row.next);
  }
}

TEST(BudgetSeriesTest, PrefixesTheInvoiceSeriesOrTheLocalYear) {
  EXPECT_EQ(budgetSeries("F"), "PRES-F");
  EXPECT_EQ(budgetSeries("F-2025"), "PRES-F-2025");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(budgetSeries(""), "PRES-" + std::to_string(local.tm_year + 1900));
}

domain::Budget ValidBudget() {
  domain::Budget budget;
  budget.Client = {.Name = "Cliente SL",
                   .Address = "Calle Mayor 1",
                   .City = "Madrid",
                   .PostalCode = "28001",
                   .Country = "España"};
  budget.Lines = {{.Description = "Diseño", .Quantity = 2, .UnitPrice = 50, .VAT = 21}};
  return budget;
}

TEST(ValidateBudgetInputTest, InvoiceRulesFirstThenTheStatus) {
  struct Row {
    std::string name;
    std::string status;
    bool clear_lines;
    std::string error;  // empty: accepted
  };
  const std::string status_error =
      "budget status must be draft, sent, accepted, rejected or converted";
  const Row rows[] = {
      {"no status", "", false, ""},
      {"draft", "draft", false, ""},
      {"sent", "sent", false, ""},
      {"accepted", "accepted", false, ""},
      {"rejected", "rejected", false, ""},
      {"converted", "converted", false, ""},
      {"unknown status", "pending", false, status_error},
      {"statuses are case-sensitive", "Draft", false, status_error},
      {"line rules are checked before the status", "pending", true,
       "invoice must have at least one line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    domain::Budget budget = ValidBudget();
    budget.Status = row.status;
    if (row.clear_lines) budget.Lines.clear();
    auto status = validateBudgetInput(budget);
    if (row.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), row.error);
  }

  domain::Budget service = ValidBudget();
  service.BillingUnit = "service";
  service.Lines[0].Quantity = 0;
  ASSERT_TRUE(validateBudgetInput(service));
  EXPECT_EQ(service.Lines[0].Quantity, 1);
}

}  // namespace
}  // namespace brivantelo::services
