#include "internal/codec/bson_json.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/codec/bson.h"
#include "internal/codec/json.h"
#include "internal/codec/json_memo.h"
#include "internal/codec/tables.h"
#include "internal/mongo/document.h"

namespace brivantelo::codec::transcode_test {

struct Part {
  std::string Name;
  double Amount = 0;
  std::string Unit = "h";
};

// Every field kind and rule, and defaults that are not zero.
struct Sample {
  std::string Text;
  std::string Renamed;
  double Float = 0;
  int64_t Big = 0;
  int64_t Small = 0;
  bool Flag = false;
  base::Time When;
  base::ObjectID ID;
  std::string Bytes;
  std::vector<std::string> Raw;
  Part One;
  std::vector<Part> Parts;
  std::optional<Part> Maybe;
  std::string Hidden;
  std::string Computed;
  std::string Sparse;
  std::vector<Part> Nullable;
  std::optional<Part> SparseMaybe;
  std::string Currency = "EUR";
  int64_t Interval = 1;
};

const RecordTable& TableFor(Tag<Part>) {
  static const RecordTable table{"Part",
                                 {
                                     Field<&Part::Name>("name"),
                                     Field<&Part::Amount>("amount"),
                                     Field<&Part::Unit>("unit", kJSONOnlyWhenSet),
                                 }};
  return table;
}

const RecordTable& TableFor(Tag<Sample>) {
  static const RecordTable table{"Sample",
                                 {
                                     StoredOnly<&Sample::Hidden>("hidden"),
                                     Field<&Sample::ID>("id", "_id", kStoredOnlyWhenSet),
                                     Field<&Sample::Text>("text"),
                                     Field<&Sample::Renamed>("renamed", "stored_name"),
                                     Field<&Sample::Float>("float"),
                                     Field<&Sample::Big>("big"),
                                     IntField<&Sample::Small>("small", "small"),
                                     Field<&Sample::Flag>("flag"),
                                     Field<&Sample::When>("when"),
                                     BytesField<&Sample::Bytes>("bytes", "bytes"),
                                     JSONOnly<&Sample::Raw>("raw"),
                                     Field<&Sample::One>("one"),
                                     Field<&Sample::Parts>("parts"),
                                     Field<&Sample::Maybe>("maybe"),
                                     JSONOnly<&Sample::Computed>("computed"),
                                     Field<&Sample::Sparse>("sparse", kJSONOnlyWhenSet),
                                     Field<&Sample::Nullable>("nullable", kJSONNullWhenEmpty),
                                     Field<&Sample::SparseMaybe>("sparseMaybe", kJSONOnlyWhenSet),
                                     Field<&Sample::Currency>("currency"),
                                     IntField<&Sample::Interval>("interval", "interval"),
                                 }};
  return table;
}

// Another form of the same record, as an answer would be: its own order and
// keys, some fields left out, a nested record in a form of its own.
const RecordTable& PartAnswerForm() {
  static const RecordTable table{"PartAnswer",
                                 {
                                     Field<&Part::Unit>("unit"),
                                     Field<&Part::Name>("label"),
                                 }};
  return table;
}
std::string_view Known(std::string_view text) { return text == "t" ? "known" : "other"; }
const RecordTable& AnswerForm() {
  static const RecordTable table{
      "SampleAnswer",
      {
          Field<&Sample::ID>("id"),
          InForm<&Sample::Parts>("items", "parts", Form<Part>{&PartAnswerForm}),
          Field<&Sample::Renamed>("renamed"),
          MappedText<&Sample::Text>("text", "text", &Known),
          Field<&Sample::Currency>("currency", kJSONOnlyWhenSet),
          Field<&Sample::When>("when", kJSONDate | kJSONEmptyTextWhenZero),
          JSONOnly<&Sample::Big>("big", kJSONEmptyTextWhenZero),
      }};
  return table;
}
constexpr Form<Sample> kAnswer{&AnswerForm};

namespace {

mongo::Document FromJSON(std::string_view json) {
  auto doc = mongo::Document::FromJSON(json);
  EXPECT_TRUE(doc) << json;
  return doc ? std::move(*doc) : mongo::Document();
}

// The transcoded JSON of two copies of `doc` in an array, and what decoding
// and writing gives; or both errors. `fast`: whether the transcoder writes it
// without the full decode, when that matters.
template <typename T>
void ExpectAsDecoded(const bson_t& doc, std::optional<Form<T>> form, std::optional<bool> fast) {
  const RecordTable& table = form ? form->table() : detail::RecordTableOf<T>();
  std::string expected = "[";
  T record{};
  const base::Status decoded = FromBSON(doc, record);
  if (decoded) {
    JsonWriter slow;
    detail::WriteJSONRecord(slow, table, &record);
    expected += slow.str() + "," + slow.str() + "]";
  }
  JsonWriter writer;
  writer.BeginArray();
  BSONToJSON<T> transcoder = form ? BSONToJSON<T>(*form) : BSONToJSON<T>();
  const base::Status first = transcoder.Append(writer, doc);
  const base::Status second = transcoder.Append(writer, doc);
  writer.EndArray();
  if (!decoded) {
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), decoded.error().message());
  } else {
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    EXPECT_EQ(writer.str(), expected);
  }
  // Kept, then copied from the memo: the same bytes, or the same failure.
  JsonMemo memo(1 << 20);
  BSONToJSON<T> keeping = form ? BSONToJSON<T>(*form) : BSONToJSON<T>();
  keeping.KeepIn(memo, 1 << 20);
  JsonWriter kept;
  kept.BeginArray();
  for (int i = 0; i < 2; ++i) {
    const base::Status appended = keeping.Append(kept, doc);
    ASSERT_EQ(bool(appended), bool(decoded));
    if (!decoded) {
      EXPECT_EQ(appended.error().message(), decoded.error().message());
    }
  }
  kept.EndArray();
  if (decoded) {
    EXPECT_EQ(kept.str(), expected);
  }
  if (!fast) return;
  std::string direct;
  EXPECT_EQ(detail::Transcoder(detail::TranscodePlanOf<T>(table)).Append(direct, doc), *fast);
}

Sample Filled() {
  Sample s;
  s.Hidden = "secret";
  s.ID = *base::ObjectID::FromHex("65f0c0ffee0000000000000a");
  s.Text = "Peña \"Ñandú\" \\ tab\t nl\n ctl\x01 del\x7f €😀";
  s.Renamed = "otro";
  s.Float = 445.2;
  s.Big = 9'007'199'254'740'993;
  s.Small = 3'000'000'000;
  s.Flag = true;
  s.When = base::Time::FromUnixMilli(1'700'000'000'123);
  s.Bytes = std::string("%PDF\0\xff", 6);
  s.Raw = {"1"};
  s.One = {"uno", 0.1, ""};
  s.Parts = {{"a", 1e21, "d"}, {"", -0.0, "h"}, {"c", 1.5e-7, ""}};
  s.Maybe = Part{"m", 2, "x"};
  s.Computed = "never stored";
  s.Sparse = "set";
  s.Nullable = {{"n", 3, "h"}};
  s.SparseMaybe = Part{};
  s.Currency = "";
  s.Interval = 0;
  return s;
}

TEST(BSONToJSONTest, WritesWhatDecodingAndWritingWrites) {
  struct Row {
    const char* name;
    mongo::Document doc;
    bool fast;  // written without the full decode
  };
  const Row rows[] = {
      {"a stored record", ToBSON(Filled()), true},
      {"a default record", ToBSON(Sample{}), true},
      {"an empty document: the defaults", FromJSON("{}"), true},
      {"keys out of order, unknown keys",
       FromJSON(R"({"zzz": 1, "interval": {"$numberInt": "7"}, "one": {"unit": "",
          "other": [1], "name": "x"}, "text": "t", "_id": {"$oid": "65f0c0ffee00000000000001"},
          "stored_name": "s", "renamed": "not the stored key"})"),
       true},
      {"null and undefined are the defaults",
       FromJSON(R"({"text": null, "one": null, "parts": null, "maybe": null, "currency": null,
          "interval": {"$undefined": true}, "when": null, "_id": null})"),
       true},
      {"numbers of other types",
       FromJSON(R"({"float": {"$numberInt": "-3"}, "big": {"$numberDouble": "-4.0"},
          "small": {"$numberLong": "5"}, "interval": {"$numberDouble": "1e18"},
          "one": {"amount": {"$numberLong": "9007199254740993"}},
          "parts": [{"amount": {"$numberDouble": "-0.0"}}, {"amount": {"$numberDouble": "5e-324"}},
                    {"amount": {"$numberDouble": "Infinity"}}, {"amount": {"$numberDouble": "123456789012345680000"}}]})"),
       true},
      {"empty values of the rules",
       FromJSON(R"({"sparse": "", "nullable": [], "sparseMaybe": null, "parts": [],
          "currency": "", "one": {}})"),
       true},
      {"null and empty list elements",
       FromJSON(R"({"parts": [null, {}, {"name": "z", "unit": "u"}], "nullable": [null]})"), true},
      {"zero time and zero id", FromJSON(R"({"when": {"$date": {"$numberLong": "-62135596800000"}},
          "_id": {"$oid": "000000000000000000000000"}})"),
       true},
      {"times outside four-digit years and on fractions",
       FromJSON(R"({"when": {"$date": {"$numberLong": "253402300800010"}},
          "parts": [], "one": {"name": "\u0000 nul"}})"),
       true},
      {"a stored raw list is not read", FromJSON(R"({"raw": ["x", 1]})"), true},
      {"binary of another subtype",
       FromJSON(R"({"bytes": {"$binary": {"base64": "AAEC", "subType": "80"}}})"), true},
      {"a nested record missing a member between two",
       FromJSON(R"({"one": {"name": "n", "unit": "u"}, "parts": [{"unit": "u", "zzz": 0}]})"),
       true},
      {"a repeated member of a nested record",
       FromJSON(R"({"one": {"name": "a", "amount": 1, "name": "b"}})"), false},
      {"a repeated nested record is merged",
       FromJSON(R"({"one": {"name": "a"}, "one": {"amount": 2}})"), false},
      {"a repeated value", FromJSON(R"({"text": "a", "text": "b"})"), false},
      {"a fraction in an integer", FromJSON(R"({"parts": [], "big": 1.5})"), false},
      {"a double out of an integer's range", FromJSON(R"({"big": 9.3e18})"), false},
      {"a text of another type", FromJSON(R"({"one": {"name": 1}})"), false},
      {"a list element that is not a document", FromJSON(R"({"parts": [{}, "x"]})"), false},
      {"a record that is a list", FromJSON(R"({"maybe": []})"), false},
      {"a time that is text", FromJSON(R"({"when": "2025-01-01"})"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectAsDecoded<Sample>(*row.doc, std::nullopt, row.fast);
    ExpectAsDecoded<Sample>(*row.doc, kAnswer, row.fast);
  }
}

// Stored bytes are read in place: a document whose frame is whole but whose
// values are not (cut short, or any byte changed) must be written as the
// decoder reads it, never read past its end (the sanitizer build checks).
TEST(BSONToJSONTest, BrokenDocumentsAreWrittenAsDecoded) {
  Sample sample = Filled();
  sample.Flag = true;
  const mongo::Document stored = ToBSON(sample);
  const std::string bytes(reinterpret_cast<const char*>(bson_get_data(stored.get())),
                          stored.get()->len);
  // Keeps the frame whole: the length in front, the terminator at the end.
  const auto check = [](std::string broken) {
    const uint32_t length = static_cast<uint32_t>(broken.size());
    std::memcpy(broken.data(), &length, sizeof length);
    broken.back() = '\0';
    bson_t doc;
    ASSERT_TRUE(bson_init_static(&doc, reinterpret_cast<const uint8_t*>(broken.data()), length));
    ExpectAsDecoded<Sample>(doc, std::nullopt, std::nullopt);
    ExpectAsDecoded<Sample>(doc, kAnswer, std::nullopt);
  };
  for (size_t size = 5; size < bytes.size(); ++size) {
    SCOPED_TRACE("cut to " + std::to_string(size));
    check(bytes.substr(0, size));
  }
  for (size_t at = 4; at + 1 < bytes.size(); ++at) {
    for (const int change : {0x00, 0x01, 0x02, 0x7f, 0xff}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(change));
      std::string broken = bytes;
      broken[at] = static_cast<char>(change);
      check(broken);
    }
  }
}

TEST(BSONToJSONTest, TextThatIsNotUTF8IsWrittenAsDecoded) {
  mongo::Document doc;
  const std::string bad = "a\xff\xfe b\xc3 \xed\xa0\x80";
  bson_append_utf8(doc.get(), "text", -1, bad.data(), static_cast<int>(bad.size()));
  ExpectAsDecoded<Sample>(*doc, std::nullopt, true);
  ExpectAsDecoded<Sample>(*doc, kAnswer, true);
}

TEST(BSONToJSONTest, StoredRecordsAnswerAsDecoded) {
  domain::Invoice invoice;
  ASSERT_TRUE(DecodeJSON(R"({"id": "65f0c0ffee0000000000000f", "number": "F-1",
      "issueDate": "2025-03-07", "emitter": {"name": "Ana Pérez", "defaultVat": 21},
      "client": {"id": "c1", "name": "Cliente SL"}, "lines": [{"description": "Diseño",
      "quantity": 10.5, "unitPrice": 40, "vat": 21, "lineTotal": 508.2}],
      "grandTotal": 508.2, "corrects": {"invoiceId": "x", "reason": "error"}})",
                         invoice));
  invoice.OriginalPDF = domain::BackupAsset{"invoice-pdf", "r", "F-1.pdf", "", "pdf"};
  ExpectAsDecoded<domain::Invoice>(*ToBSON(invoice), std::nullopt, true);
  ExpectAsDecoded<domain::Invoice>(*ToBSON(invoice), kInvoiceAnswer, true);
  // A status that the answer reads as another, no due date, a date in
  // another offset.
  invoice.Status = "overdue";
  invoice.Corrects.reset();
  ASSERT_TRUE(DecodeJSON(R"({"issueDate": "2025-03-07T23:30:00-02:00", "dueDate": ""})", invoice));
  ExpectAsDecoded<domain::Invoice>(*ToBSON(invoice), kInvoiceAnswer, true);
  invoice.Status = "paid";
  ExpectAsDecoded<domain::Invoice>(*ToBSON(invoice), kInvoiceAnswer, true);

  domain::InvoiceSchedule schedule;
  ASSERT_TRUE(DecodeJSON(R"({"name": "Mensual", "interval": 2, "dueDays": 30,
      "startDate": "2025-01-31T00:00:00Z", "active": true})",
                         schedule));
  ExpectAsDecoded<domain::InvoiceSchedule>(*ToBSON(schedule), std::nullopt, true);
  ExpectAsDecoded<domain::Budget>(*ToBSON(domain::Budget{}), std::nullopt, true);
  ExpectAsDecoded<domain::Profile>(*ToBSON(domain::Profile{}), std::nullopt, true);
}

// What the memo gives back is found by the document's whole bytes and the
// form: any other state of the document, or another form, is written anew.
TEST(JsonMemoTest, GivesBackOnlyWhatWasKeptForTheSameBytesAndForm) {
  const mongo::Document stored = ToBSON(Filled());
  // The same length, one byte changed at either end of its values.
  const auto changed = [&](size_t at) {
    std::string bytes(reinterpret_cast<const char*>(bson_get_data(stored.get())),
                      stored.get()->len);
    bytes[at] ^= 1;
    return bytes;
  };
  const std::string first = changed(5), last = changed(stored.get()->len - 2);
  bson_t first_doc, last_doc;
  ASSERT_TRUE(
      bson_init_static(&first_doc, reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  ASSERT_TRUE(
      bson_init_static(&last_doc, reinterpret_cast<const uint8_t*>(last.data()), last.size()));
  const int form = 0, other_form = 0;

  JsonMemo memo(1 << 20);
  memo.Keep(JsonMemo::KeyOf(&form, *stored), "{\"kept\":1}");
  const JsonMemo::Key same = JsonMemo::KeyOf(&form, *stored);
  JsonMemo::Key colliding = JsonMemo::KeyOf(&form, last_doc);
  colliding.hash = same.hash;
  struct Row {
    const char* name;
    JsonMemo::Key key;
    const char* given;  // null: nothing kept
  };
  const Row rows[] = {
      {"the same bytes and form", same, "{\"kept\":1}"},
      {"another form", JsonMemo::KeyOf(&other_form, *stored), nullptr},
      {"a byte changed near the start", JsonMemo::KeyOf(&form, first_doc), nullptr},
      {"a byte changed near the end", JsonMemo::KeyOf(&form, last_doc), nullptr},
      {"other bytes under the same hash", colliding, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "[";
    EXPECT_EQ(memo.AppendKept(out, row.key), row.given != nullptr);
    EXPECT_EQ(out, std::string("[") + (row.given != nullptr ? row.given : ""));
  }

  // Bounded: keeping far more than it holds drops the older entries.
  JsonMemo small(64 * 4096);
  const std::string json(1000, 'x');
  std::vector<mongo::Document> docs;
  for (int i = 0; i < 2000; ++i) {
    Sample sample;
    sample.Big = i;
    docs.push_back(ToBSON(sample));
    small.Keep(JsonMemo::KeyOf(&form, *docs.back()), json);
  }
  std::string out;
  EXPECT_FALSE(small.AppendKept(out, JsonMemo::KeyOf(&form, *docs.front())));
  EXPECT_TRUE(small.AppendKept(out, JsonMemo::KeyOf(&form, *docs.back())));
  size_t kept = 0;
  for (const mongo::Document& doc : docs)
    kept += small.AppendKept(out, JsonMemo::KeyOf(&form, *doc));
  EXPECT_LE(kept * json.size(), size_t{64 * 4096});

  // A listing keeps its first documents up to its budget, and no more.
  JsonWriter one;
  ASSERT_TRUE(BSONToJSON<Sample>().Append(one, *docs[0]));
  JsonMemo listed(1 << 20);
  BSONToJSON<Sample> transcoder;
  transcoder.KeepIn(listed, 2 * (docs[0].get()->len + one.str().size()));
  JsonWriter writer;
  writer.BeginArray();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(transcoder.Append(writer, *docs[i]));
  for (int i = 0; i < 10; ++i) {
    std::string again;
    EXPECT_EQ(listed.AppendKept(again, JsonMemo::KeyOf(&detail::RecordTableOf<Sample>(), *docs[i])),
              i < 2)
        << i;
  }
}

}  // namespace
}  // namespace brivantelo::codec::transcode_test
