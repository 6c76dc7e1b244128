#include "internal/base/object_id.h"

#include <gtest/gtest.h>

#include <set>

namespace brivantelo::base {
namespace {

TEST(ObjectIDTest, HexRoundTripAndErrors) {
  auto id = ObjectID::FromHex("65A1B2C3D4E5F60718293A4B");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Hex(), "65a1b2c3d4e5f60718293a4b");
  EXPECT_EQ(ObjectID().Hex(), "000000000000000000000000");
  EXPECT_TRUE(ObjectID().IsZero());

  auto short_id = ObjectID::FromHex("abc");
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().message(), "the provided hex string is not a valid ObjectID");
  EXPECT_TRUE(Is(short_id.error(), ErrInvalidObjectID));

  auto bad_char = ObjectID::FromHex("65a1b2c3d4e5f60718293a4g");
  ASSERT_FALSE(bad_char);
  EXPECT_EQ(bad_char.error().message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_TRUE(Is(bad_char.error(), ErrInvalidHexByte));
}

TEST(ObjectIDTest, GeneratedIdsAreDistinctAndCarryTheTime) {
  std::set<ObjectID> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(ObjectID::Generate());
  EXPECT_EQ(ids.size(), 1000u);
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(now - ids.begin()->TimestampSeconds(), 2u);
}

}  // namespace
}  // namespace brivantelo::base
