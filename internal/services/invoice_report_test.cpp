#include "internal/services/invoice_report.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brivantelo::services {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(ParseReportFilterTest, AcceptsEachParameterOnceInItsForm) {
  struct Row {
    std::string name;
    Query query;
    bool valid;
  };
  const std::string long_client(250, 'x');
  std::string long_accented;
  for (int i = 0; i < 250; ++i) long_accented += "ñ";  // 500 bytes, 250 characters
  const Row rows[] = {
      {"nothing", {}, true},
      {"all",
       {{"from", "2025-01-01"},
        {"to", "2025-12-31"},
        {"status", "overdue"},
        {"client", " Ana "},
        {"min", "-0.5"}},
       true},
      {"same day", {{"from", "2025-02-01"}, {"to", "2025-02-01"}}, true},
      {"from after to", {{"from", "2025-02-01"}, {"to", "2025-01-01"}}, false},
      {"leap day", {{"from", "2024-02-29"}}, true},
      {"no such day", {{"from", "2025-02-29"}}, false},
      {"month 13", {{"to", "2025-13-01"}}, false},
      {"one-digit month", {{"from", "2025-1-01"}}, false},
      {"a timestamp", {{"from", "2025-01-01T00:00:00Z"}}, false},
      {"repeated", {{"status", "paid"}, {"status", "paid"}}, false},
      {"empty value", {{"client", ""}}, false},
      {"blank value", {{"client", " \u00a0"}}, false},
      {"unknown status", {{"status", "draft"}}, false},
      {"status is case-sensitive", {{"status", "Paid"}}, false},
      {"unknown name", {{"profileId", "0123456789abcdef01234567"}}, false},
      {"250 characters", {{"client", long_client}}, true},
      {"251 characters", {{"client", long_client + "y"}}, false},
      {"250 two-byte characters", {{"client", long_accented}}, true},
      {"invalid UTF-8", {{"client", "a\xff"}}, false},
      {"min with two decimals", {{"min", "12.34"}}, true},
      {"min with three decimals", {{"min", "12.345"}}, false},
      {"min with a bare point", {{"min", "12."}}, false},
      {"min without digits", {{"min", "-.5"}}, false},
      {"min of 15 digits", {{"min", "123456789012345"}}, false},
      {"min with a plus", {{"min", "+1"}}, false},
      {"min with an exponent", {{"min", "1e3"}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseReportFilter(row.query).has_value(), row.valid);
  }
}

TEST(ParseReportFilterTest, KeepsTheValuesTheReportUses) {
  const auto filter =
      parseReportFilter({{"client", "  Ana López\t"}, {"status", "paid"}, {"from", "2025-01-01"}});
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->Client, "Ana López");
  EXPECT_EQ(filter->Status, "paid");
  EXPECT_EQ(filter->From, "2025-01-01");
  EXPECT_EQ(filter->To, "");
  EXPECT_FALSE(filter->MinCents);

  struct Row {
    std::string min;
    int64_t cents;
  };
  for (const Row& row : {Row{"12", 1200}, Row{"12.5", 1250}, Row{"-0.5", -50}, Row{"0.05", 5},
                         Row{"99999999999999.99", 9'999'999'999'999'999}}) {
    SCOPED_TRACE(row.min);
    const auto parsed = parseReportFilter({{"min", row.min}});
    ASSERT_TRUE(parsed && parsed->MinCents);
    EXPECT_EQ(*parsed->MinCents, row.cents);
  }
}

TEST(ReportClientKeyTest, PrefersTaxIDThenIDThenName) {
  struct Row {
    std::string name;
    domain::ClientData client;
    std::string key;
  };
  const Row rows[] = {
      {"tax id normalised",
       {.ID = "c1", .Name = "A", .TaxID = " b-12.345\u00a0678 "},
       "tax:B12345678"},
      {"id without tax id", {.ID = "c1", .Name = "A", .TaxID = " .- "}, "id:c1"},
      {"name collapsed and lower-cased", {.Name = "  ÁNGEL \t  Pérez "}, "name:ángel pérez"},
      {"nothing", {}, "name:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(reportClientKey(row.client), row.key);
  }
}

TEST(ReportTotalTest, AddStaysWithinTheExactRangeOfADouble) {
  ReportTotal total;
  EXPECT_TRUE(total.add(10));
  EXPECT_TRUE(total.add(20));
  EXPECT_EQ(total.Count, 2);
  EXPECT_EQ(total.Cents, 30);
  EXPECT_EQ(total.Amount, 0.3);  // 30 / 100, not 0.1 + 0.2
  EXPECT_TRUE(total.add(kLargestReportCents - 30));
  EXPECT_FALSE(total.add(1));

  ReportTotal negative;
  EXPECT_TRUE(negative.add(-kLargestReportCents));
  EXPECT_FALSE(negative.add(-1));
}

}  // namespace
}  // namespace brivantelo::services
