// The budget store against a real docstore.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/object_id.h"
#include "internal/domain/records.h"
#include "internal/mongo/client.h"
#include "internal/mongo/document.h"
#include "internal/repositories/mongo_budget_repository.h"
#include "tests/support/fixtures/store_fixtures.h"

namespace brivantelo::repositories {
namespace {

const std::string kOwner = "65f0c0ffee000000000000a1";
const std::string kOther = "65f0c0ffee000000000000b2";

domain::Budget NewBudget(std::string owner, std::string series, int64_t sequence) {
  domain::Budget budget;
  budget.ProfileID = std::move(owner);
  budget.Series = std::move(series);
  budget.Sequence = sequence;
  budget.Number = budget.Series + "-" + std::to_string(sequence);
  budget.Status = "draft";
  budget.Client.Name = "Cliente SL";
  budget.Lines = {{.Description = "Diseño", .Quantity = 1, .UnitPrice = 10}};
  return budget;
}

class BudgetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collection_ = std::make_unique<mongo::Collection>(
        testing::FreshDatabase("budget_store").collection(std::string(domain::kBudgetsCollection)));
    store_ = std::make_unique<MongoBudgetRepository>(*collection_);
  }

  domain::Budget Stored(domain::Budget budget) {
    auto created = store_->Create(ctx_, budget);
    EXPECT_TRUE(created) << created.error().message();
    return budget;
  }

  base::Context ctx_ = base::Context::Background().WithTimeout(std::chrono::seconds(20));
  std::unique_ptr<mongo::Collection> collection_;
  std::unique_ptr<MongoBudgetRepository> store_;
};

TEST_F(BudgetStoreTest, CreateGivesAFreshIdAndReadsBackEqual) {
  domain::Budget sent = NewBudget(kOwner, "PRES-F", 1);
  const base::ObjectID carried = base::ObjectID::Generate();
  sent.ID = carried;
  ASSERT_TRUE(store_->Create(ctx_, sent));
  EXPECT_NE(sent.ID, carried);
  EXPECT_FALSE(sent.CreatedAt.IsZero());
  EXPECT_EQ(sent.CreatedAt, sent.UpdatedAt);

  auto read = store_->GetByID(ctx_, kOwner, sent.ID.Hex());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sent);

  auto theirs = store_->GetByID(ctx_, kOther, sent.ID.Hex());
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(base::Is(theirs.error(), ErrBudgetNotFound));
  EXPECT_EQ(theirs.error().message(), "budget not found");

  auto short_id = store_->GetByID(ctx_, kOwner, "abc");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "the provided hex string is not a valid ObjectID");
  auto not_hex = store_->Delete(ctx_, kOwner, "zzf0c0ffee000000000000a1");
  ASSERT_FALSE(not_hex);
  EXPECT_TRUE(base::Is(not_hex.error(), base::ErrInvalidHexByte));
}

TEST_F(BudgetStoreTest, UsedSequencesAreTheSeriesPositiveNumbersAscending) {
  Stored(NewBudget(kOwner, "PRES-F", 4));
  Stored(NewBudget(kOwner, "PRES-F", 1));
  Stored(NewBudget(kOwner, "PRES-F", 2));
  Stored(NewBudget(kOwner, "PRES-F", 2));
  Stored(NewBudget(kOwner, "PRES-G", 3));
  Stored(NewBudget(kOther, "PRES-F", 9));
  // Written by hand or by older versions: other number types, none, or none positive.
  for (std::string_view sequence :
       {R"(, "sequence": {"$numberInt": "7"})", R"(, "sequence": 6.0)", "", R"(, "sequence": 0)",
        R"(, "sequence": -3)", R"(, "sequence": "5")"}) {
    auto doc = mongo::Document::FromJSON(
        fmt::format(R"({{"profileId": "{}", "series": "PRES-F"{}}})", kOwner, sequence));
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_TRUE(collection_->InsertOne(ctx_, *doc));
  }

  auto mine = store_->GetUsedSequencesBySeries(ctx_, kOwner, "PRES-F");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(*mine, (std::vector<int64_t>{1, 2, 2, 4, 6, 7}));

  auto everyone = store_->GetUsedSequencesBySeries(ctx_, "", "PRES-F");
  ASSERT_TRUE(everyone) << everyone.error().message();
  EXPECT_EQ(*everyone, (std::vector<int64_t>{1, 2, 2, 4, 6, 7, 9}));

  auto unused = store_->GetUsedSequencesBySeries(ctx_, kOwner, "PRES-H");
  ASSERT_TRUE(unused);
  EXPECT_TRUE(unused->empty());
}

TEST_F(BudgetStoreTest, WritesAreConfinedToTheOwner) {
  domain::Budget mine = Stored(NewBudget(kOwner, "PRES-F", 1));
  const domain::Budget theirs = Stored(NewBudget(kOther, "PRES-F", 1));

  domain::Budget changed = mine;
  changed.Notes = "Nuevas condiciones";
  changed.ConvertedInvoiceID = "65f0c0ffee0000000000000f";
  ASSERT_TRUE(store_->Update(ctx_, mine.ID.Hex(), changed));
  EXPECT_GE(changed.UpdatedAt, mine.UpdatedAt);
  EXPECT_EQ(changed.CreatedAt, mine.CreatedAt);
  auto read = store_->GetByID(ctx_, kOwner, mine.ID.Hex());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, changed);

  // The record names the owner: another profile's budget is not reached.
  domain::Budget hijack = theirs;
  hijack.ProfileID = kOwner;
  auto refused = store_->Update(ctx_, theirs.ID.Hex(), hijack);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "budget not found");
  auto refused_delete = store_->Delete(ctx_, kOwner, theirs.ID.Hex());
  ASSERT_FALSE(refused_delete);
  EXPECT_EQ(refused_delete.error().message(), "budget not found");

  auto all = store_->GetAll(ctx_, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  ASSERT_TRUE(store_->Delete(ctx_, kOwner, mine.ID.Hex()));
  EXPECT_FALSE(store_->Delete(ctx_, kOwner, mine.ID.Hex()));
  auto none = store_->GetAll(ctx_, kOwner);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  EXPECT_FALSE(store_->DeleteAll(ctx_, "not-a-profile"));
  ASSERT_TRUE(store_->DeleteAll(ctx_, kOther));
  auto rest = store_->GetAll(ctx_, "");
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

}  // namespace
}  // namespace brivantelo::repositories
