#pragma once

// The JSON form of stored documents written straight from their BSON, without
// decoding each into a record first (listings answer thousands of them).
//
// BSONToJSON<T>(form).Append(writer, doc) writes exactly what
//   T record; FromBSON(doc, record); AppendJSON(writer, record, form);
// writes (json.h; without a form, T's own), byte for byte, and fails where that decoding fails,
// with its message: keys in the form's order, each value read where T's table stores its member
// wherever it stands in the document, absent and null values as T's defaults, the same omission
// rules, numbers and escaping. Members that the form leaves out are still checked as the decoder
// checks them. The values are read from the stored bytes in place, each checked at least as
// strictly as libbson's iterator checks it. A document this writer cannot vouch for (a type
// that the decoder converts or refuses, a repeated key, bytes that are not whole) is decoded
// and written the slow way.
//
// A BSONToJSON is cheap to make (the plan of a form is built once and kept);
// one per answer, not thread-safe.

#include <bson/bson.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/bson.h"
#include "internal/codec/json.h"
#include "internal/codec/json_memo.h"
#include "internal/codec/table.h"

namespace brivantelo::codec {

namespace detail {

struct TranscodePlan;
struct TranscodeOutput;

// The plan for writing `form` from documents stored with `stored`, both
// tables of the record type of `default_record`, whose values are those of
// absent keys. Built once per form and never freed.
const TranscodePlan* BuildTranscodePlan(const RecordTable& stored, const RecordTable& form,
                                        void* default_record);

class Transcoder {
 public:
  explicit Transcoder(const TranscodePlan& plan) : plan_(plan) {}
  // Appends the JSON of `doc` to `out`; false, with `out` as it may have been
  // left, when the document needs the full decode.
  bool Append(std::string& out, const bson_t& doc);

  // The calendar day of the last time written.
  struct LastDay {
    int64_t days = INT64_MIN;
    base::CivilDate date{};
  };

 private:
  // A stored value found in the document, its bytes checked as libbson's
  // iterator checks them; it belongs to the record being written when its
  // stamp is that record's, so slots need no clearing.
  struct Slot {
    const uint8_t* value;
    uint8_t type;
    uint64_t stamp;
  };
  // `doc` is a document whose frame (length and terminator) is checked.
  bool Record(std::string& out, const uint8_t* doc, const TranscodePlan& plan);
  // A record whose form writes its stored members in their order, written
  // in one pass while its document keeps that order.
  enum class Streamed { kWritten, kFailed, kOutOfOrder };
  Streamed Stream(std::string& out, const uint8_t* doc, const TranscodePlan& plan);
  // Writes a value of the form (`slot` null when absent); false when the
  // document needs the full decode.
  [[gnu::always_inline]] inline bool Value(std::string& out, bool& first,
                                           const TranscodeOutput& field, const Slot* slot);
  bool Field(std::string& out, bool& first, const TranscodeOutput& field, const Slot* slot);
  bool List(std::string& out, bool& first, std::string_view key, const TranscodeOutput& field,
            const uint8_t* array);

  const TranscodePlan& plan_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  uint64_t stamp_ = 0;
  std::string unwritten_;
  LastDay last_day_;
};

template <typename T>
const TranscodePlan& TranscodePlanOf(const RecordTable& form) {
  static std::mutex mu;
  // Never destroyed, so that no answer written while the process exits
  // finds its plan gone.
  static auto* plans = new std::map<const RecordTable*, const TranscodePlan*>;
  const std::lock_guard lock(mu);
  const TranscodePlan*& plan = (*plans)[&form];
  if (plan == nullptr) {
    T defaults{};
    plan = BuildTranscodePlan(RecordTableOf<T>(), form, &defaults);
  }
  return *plan;
}

}  // namespace detail

template <typename T>
class BSONToJSON {
 public:
  // T's own JSON form, or another (json.h's AppendJSON with a form).
  BSONToJSON() : BSONToJSON(detail::RecordTableOf<T>()) {}
  explicit BSONToJSON(Form<T> form) : BSONToJSON(form.table()) {}

  // From here on, what is kept in `memo` is copied, and what is written is
  // kept there up to `budget` bytes: a listing larger than the memo keeps
  // its first documents instead of pushing out, one by one, all it kept.
  void KeepIn(JsonMemo& memo, size_t budget) {
    memo_ = &memo;
    budget_ = budget;
  }

  // Writes `doc` as the writer's next value. Fails only where FromBSON does.
  base::Status Append(JsonWriter& writer, const bson_t& doc) {
    std::string& out = writer.ValueBuffer();
    const size_t mark = out.size();
    JsonMemo::Key key;
    if (memo_ != nullptr) {
      key = JsonMemo::KeyOf(&form_, doc);
      if (memo_->AppendKept(out, key)) return {};
    }
    if (!transcoder_.Append(out, doc)) {
      out.resize(mark);
      T record{};
      RETURN_IF_ERROR(FromBSON(doc, record));
      JsonWriter slow;
      detail::WriteJSONRecord(slow, form_, &record);
      out += slow.str();
    }
    if (memo_ != nullptr) {
      const std::string_view json = std::string_view(out).substr(mark);
      const size_t size = key.bytes.size() + json.size();
      if (size <= budget_) {
        budget_ -= size;
        memo_->Keep(key, json);
      }
    }
    return {};
  }

 private:
  explicit BSONToJSON(const RecordTable& form)
      : form_(form), transcoder_(detail::TranscodePlanOf<T>(form)) {}

  const RecordTable& form_;
  detail::Transcoder transcoder_;
  JsonMemo* memo_ = nullptr;
  size_t budget_ = 0;
};

}  // namespace brivantelo::codec
