#include "internal/services/finance_record.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/object_id.h"

namespace brivantelo::services {
namespace {

constexpr std::string_view kID = "65f1a2b3c4d5e6f708192a3b";

TEST(ParseRecordTest, RefusalsInOrder) {
  struct Row {
    std::string name;
    std::string collection;
    std::string raw;
    std::string error;  // "" for acceptance
  };
  const std::string id = std::string(kID);
  const Row rows[] = {
      {"expense", "expenses",
       R"({"id":")" + id +
           R"(","currency":"EUR","amount":12.5,"expenseDate":"2024-05-06T00:00:00Z"})",
       ""},
      {"zero amount, keys in any case", "expenses",
       R"({"ID":")" + id + R"(","CURRENCY":"eur","Amount":0,"expensedate":"2024-02-29"})", ""},
      {"bank movement", "bank_movements",
       R"({"id":")" + id +
           R"(","currency":"EUR","totalCents":100,"amountCents":-5,"date":"2024-05-06"})",
       ""},
      {"amount as text", "expenses",
       R"({"id":")" + id + R"(","currency":"EUR","amount":"12","expenseDate":"2024-05-06"})",
       R"(invalid value for "amount": expected a number, found a string)"},
      {"cents with a fraction", "bank_movements",
       R"({"id":")" + id +
           R"(","currency":"EUR","totalCents":1.5,"amountCents":1,"date":"2024-05-06"})",
       R"(invalid value for "totalCents": number 1.5 is not a whole number in range)"},
      {"short id", "expenses", R"({"id":"abc","currency":"EUR"})",
       "the provided hex string is not a valid ObjectID"},
      {"id with a non-hex digit", "expenses",
       R"({"id":"65f1a2b3c4d5e6f708192a3g","currency":"EUR"})",
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"four-letter currency", "expenses", R"({"id":")" + id + R"(","currency":"EURO"})",
       "moneda no válida"},
      {"digit in currency", "expenses", R"({"id":")" + id + R"(","currency":"E1R"})",
       "moneda no válida"},
      {"null amount", "expenses",
       R"({"id":")" + id + R"(","currency":"EUR","amount":null,"expenseDate":"2024-05-06"})",
       "falta la fecha o el importe del gasto"},
      {"later null clears the amount", "expenses",
       R"({"id":")" + id +
           R"(","currency":"EUR","amount":1,"AMOUNT":null,"expenseDate":"2024-05-06"})",
       "falta la fecha o el importe del gasto"},
      {"short expense date", "expenses",
       R"({"id":")" + id + R"(","currency":"EUR","amount":1,"expenseDate":"2024-05"})",
       "falta la fecha o el importe del gasto"},
      {"movement without amount cents", "bank_movements",
       R"({"id":")" + id + R"(","currency":"EUR","totalCents":1,"date":"2024-05-06"})",
       "falta el importe del movimiento"},
      {"day past the month", "expenses",
       R"({"id":")" + id + R"(","currency":"EUR","amount":1,"expenseDate":"2024-02-30"})",
       R"(parsing time "2024-02-30": day out of range)"},
      {"29 February of a common year", "bank_movements",
       R"({"id":")" + id +
           R"(","currency":"EUR","totalCents":1,"amountCents":1,"date":"2023-02-29"})",
       R"(parsing time "2023-02-29": day out of range)"},
      {"one-digit month", "bank_movements",
       R"({"id":")" + id +
           R"(","currency":"EUR","totalCents":1,"amountCents":1,"date":"2024-2-3"})",
       R"(parsing time "2024-2-3" as "2006-01-02": cannot parse "2-3" as "01")"},
      {"day first", "bank_movements",
       R"({"id":")" + id +
           R"(","currency":"EUR","totalCents":1,"amountCents":1,"date":"06/05/2024"})",
       R"(parsing time "06/05/2024" as "2006-01-02": cannot parse "06/05/2024" as "2006")"},
      {"not an object", "expenses", "[]", "expected an object, found an array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = ParseRecord(row.raw, row.collection);
    if (row.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->Raw, row.raw);
      EXPECT_EQ(parsed->ID, id);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
  EXPECT_TRUE(base::Is(ParseRecord(R"({"id":"x"})", "expenses").error(), base::ErrInvalidObjectID));
}

TEST(RecordObjectTest, KeepsValuesVerbatimAndSortsKeys) {
  auto members = DecodeRecordObject(
      "{ \"z\" : [1, 2.50, {\"a\" : \"x y\"}], \"a\\u0062\": 1e2, \"id\": 1, \"id\": \"last\" } "
      "trailing");
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(EncodeRecordObject(*members), R"({"ab":1e2,"id":"last","z":[1,2.50,{"a":"x y"}]})");

  for (const char* body : {"[]", "null", "", "{\"a\":", "\"text\""}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeRecordObject(body));
  }
}

}  // namespace
}  // namespace brivantelo::services
