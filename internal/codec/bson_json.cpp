#include "internal/codec/bson_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/codec/base64.h"
#include "internal/codec/field_values.h"
#include "internal/mongo/document.h"

namespace brivantelo::codec {
namespace detail {

// One value to write: a field of the form, or a stored member that the form
// leaves out, which is only checked.
struct TranscodeOutput {
  const FieldInfo* field = nullptr;
  std::string key;  // a comma, then the key quoted, with its colon
  // What an empty value writes after the key, by the rules; nothing at all
  // (not even the key) when `empty_omitted`, the value itself when empty.
  std::string_view empty_json;
  bool empty_omitted = false;
  // A text or an amount without rules for its empty value: written without
  // the dispatch of every kind.
  enum class Quick : uint8_t { kNone, kText, kFloat };
  Quick quick = Quick::kNone;
  // The default value's JSON, written for an absent or null stored value;
  // nothing when `default_omitted` (an empty default of a "JSON only when
  // set" field).
  std::string default_json;
  bool default_omitted = false;
  // Where the stored value is found; -1 when the decoder never fills the
  // member.
  int slot = -1;
  const TranscodePlan* inner = nullptr;  // the record, or a list's element
  std::string element_default_json;      // a list's null element
};

struct TranscodePlan {
  // False when the form asks for what this writer does not do: every
  // document goes the slow way.
  bool exact = true;
  // By slot, in the stored table's order; each ends in its NUL, as keys do
  // in BSON.
  std::vector<std::string> stored_keys;
  std::vector<TranscodeOutput> outputs;  // the form's JSON fields, in order
  std::vector<TranscodeOutput> checks;   // stored members the form leaves out
  // Slots for this record and its deepest nesting.
  size_t slots_needed = 0;
  // The form writes every stored member, in the stored order: a document
  // stored in that order is written as it is read.
  bool in_stored_order = false;
};

namespace {

constexpr unsigned kKnownRules =
    kJSONOnlyWhenSet | kStoredOnlyWhenSet | kJSONNullWhenEmpty | kJSONDate | kJSONEmptyTextWhenZero;

bool IsRecordKind(Kind kind) {
  return kind == Kind::kRecord || kind == Kind::kOptionalRecord || kind == Kind::kRecordList;
}

std::string DefaultJSON(const FieldInfo& field, const void* value, bool& omitted) {
  const bool empty = IsEmptyValue(field, value);
  omitted = (field.rules & kJSONOnlyWhenSet) != 0 && empty;
  if (omitted) return {};
  if ((field.rules & kJSONNullWhenEmpty) != 0 && empty) return "null";
  if ((field.rules & kJSONEmptyTextWhenZero) != 0 && empty) return R"("")";
  JsonWriter writer;
  WriteJSONValue(writer, field, value);
  return writer.Take();
}

// The inner plan of a record field, over the member's default (a list's
// default element, an optional's default value).
void BuildInner(TranscodeOutput& out, const RecordTable& stored, const FieldInfo& form_field,
                void* value) {
  switch (form_field.kind) {
    case Kind::kRecord:
      out.inner = BuildTranscodePlan(stored, form_field.table(), value);
      return;
    case Kind::kOptionalRecord:
      out.inner =
          BuildTranscodePlan(stored, form_field.table(), form_field.optional_emplace(value));
      return;
    case Kind::kRecordList: {
      void* element = form_field.list_append(value);
      JsonWriter writer;
      WriteJSONRecord(writer, form_field.table(), element);
      out.element_default_json = writer.Take();
      out.inner = BuildTranscodePlan(stored, form_field.table(), element);
      form_field.list_clear(value);
      return;
    }
    default:
      return;
  }
}

}  // namespace

const TranscodePlan* BuildTranscodePlan(const RecordTable& stored, const RecordTable& form,
                                        void* default_record) {
  auto* plan = new TranscodePlan;
  // The decoder gives a stored key to the first field that has it.
  std::vector<const FieldInfo*> owners;
  for (const FieldInfo& field : stored.fields) {
    if (field.stored_key.empty()) continue;
    std::string key(field.stored_key);
    key += '\0';
    if (std::find(plan->stored_keys.begin(), plan->stored_keys.end(), key) !=
        plan->stored_keys.end()) {
      continue;
    }
    plan->stored_keys.push_back(std::move(key));
    owners.push_back(&field);
  }
  std::vector<bool> written(owners.size(), false);
  // Defaults first: building inner plans changes the default record's lists
  // and optionals.
  for (const FieldInfo& field : form.fields) {
    if (field.json_key.empty()) continue;
    TranscodeOutput& out = plan->outputs.emplace_back();
    out.field = &field;
    out.key = ",";
    AppendQuoted(out.key, field.json_key);
    out.key += ':';
    out.default_json = DefaultJSON(field, field.member(default_record), out.default_omitted);
    if ((field.rules & kJSONOnlyWhenSet) != 0) {
      out.empty_omitted = true;
    } else if ((field.rules & kJSONNullWhenEmpty) != 0) {
      out.empty_json = "null";
    } else if ((field.rules & kJSONEmptyTextWhenZero) != 0) {
      out.empty_json = R"("")";
    } else if (field.kind == Kind::kText && field.json_text == nullptr) {
      out.quick = TranscodeOutput::Quick::kText;
    } else if (field.kind == Kind::kFloat) {
      out.quick = TranscodeOutput::Quick::kFloat;
    }
    if ((field.rules & ~kKnownRules) != 0) plan->exact = false;
    void* member = field.member(default_record);
    for (size_t slot = 0; slot < owners.size(); ++slot) {
      if (owners[slot]->member(default_record) != member) continue;
      if (owners[slot]->kind != field.kind) plan->exact = false;
      out.slot = static_cast<int>(slot);
      written[slot] = true;
      break;
    }
  }
  for (size_t slot = 0; slot < owners.size(); ++slot) {
    if (written[slot]) continue;
    TranscodeOutput& check = plan->checks.emplace_back();
    check.field = owners[slot];
    check.key = ",";
    check.slot = static_cast<int>(slot);
    check.default_omitted = true;
  }
  for (TranscodeOutput& out : plan->outputs) {
    if (!IsRecordKind(out.field->kind)) continue;
    const RecordTable& stored_table =
        out.slot >= 0 ? owners[static_cast<size_t>(out.slot)]->table() : out.field->table();
    BuildInner(out, stored_table, *out.field, out.field->member(default_record));
    if (!out.inner->exact) plan->exact = false;
  }
  for (TranscodeOutput& check : plan->checks) {
    if (!IsRecordKind(check.field->kind)) continue;
    BuildInner(check, check.field->table(), *check.field, check.field->member(default_record));
    if (!check.inner->exact) plan->exact = false;
  }
  size_t deepest = 0;
  for (const auto* outputs : {&plan->outputs, &plan->checks}) {
    for (const TranscodeOutput& out : *outputs) {
      if (out.inner != nullptr) deepest = std::max(deepest, out.inner->slots_needed);
    }
  }
  plan->slots_needed = plan->stored_keys.size() + deepest;
  plan->in_stored_order = plan->checks.empty() &&
                          plan->outputs.size() == plan->stored_keys.size() &&
                          std::ranges::all_of(plan->outputs, [&](const TranscodeOutput& out) {
                            return out.slot == &out - plan->outputs.data();
                          });
  return plan;
}

namespace {

uint32_t Le32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return BSON_UINT32_FROM_LE(value);
}

int64_t Le64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return static_cast<int64_t>(BSON_UINT64_FROM_LE(value));
}

double DoubleAt(const uint8_t* p) {
  uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  bits = BSON_UINT64_FROM_LE(bits);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The document at `p`, of which `available` bytes can be read, is whole:
// its length fits, leaves room for an element and ends in its terminator.
bool IsFramed(const uint8_t* p, size_t available) {
  if (available < 5) return false;
  const uint32_t length = Le32(p);
  return length >= 5 && length <= available && p[length - 1] == 0;
}

constexpr uint8_t kVariableSize = 0xfe;
constexpr uint8_t kNotRead = 0xff;
// The size of a value by its type: fixed, kVariableSize (read from the
// value) or kNotRead for types that no field reads (the decoder then
// decides).
constexpr std::array<uint8_t, 256> kValueSizes = [] {
  std::array<uint8_t, 256> sizes{};
  sizes.fill(kNotRead);
  for (const bson_type_t type :
       {BSON_TYPE_NULL, BSON_TYPE_UNDEFINED, BSON_TYPE_MINKEY, BSON_TYPE_MAXKEY}) {
    sizes[type] = 0;
  }
  sizes[BSON_TYPE_INT32] = 4;
  for (const bson_type_t type :
       {BSON_TYPE_DOUBLE, BSON_TYPE_DATE_TIME, BSON_TYPE_INT64, BSON_TYPE_TIMESTAMP}) {
    sizes[type] = 8;
  }
  sizes[BSON_TYPE_OID] = 12;
  sizes[BSON_TYPE_DECIMAL128] = 16;
  for (const bson_type_t type :
       {BSON_TYPE_BOOL, BSON_TYPE_UTF8, BSON_TYPE_DOCUMENT, BSON_TYPE_ARRAY, BSON_TYPE_BINARY}) {
    sizes[type] = kVariableSize;
  }
  return sizes;
}();

// The size of a document, list or binary value at `p` (as ValueSize).
bool NestedSize(uint8_t type, const uint8_t* p, size_t available, uint32_t& size) {
  switch (type) {
    case BSON_TYPE_BOOL:
      size = 1;
      return available >= 1 && p[0] <= 1;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      if (!IsFramed(p, available)) return false;
      size = Le32(p);
      return true;
    case BSON_TYPE_BINARY: {
      if (available < 5) return false;
      const uint32_t length = Le32(p);
      // The old binary subtype holds a second length: the decoder reads it.
      if (length > available - 5 || p[4] == BSON_SUBTYPE_BINARY_DEPRECATED) return false;
      size = 5 + length;
      return true;
    }
    default:
      return false;
  }
}

// The size of the value of `type` at `p`, where `available` bytes come
// before its document's terminator; false where libbson's iterator would
// stop at a broken value, and for types that no field reads. Every check
// here is one that libbson's iterator or bson_iter_recurse makes, or
// stricter.
[[gnu::always_inline]] inline bool ValueSize(uint8_t type, const uint8_t* p, size_t available,
                                             uint32_t& size) {
  size = kValueSizes[type];
  if (size < kVariableSize) return size <= available;
  if (type != BSON_TYPE_UTF8) return NestedSize(type, p, available, size);
  if (available < 4) return false;
  const uint32_t length = Le32(p);
  if (length == 0 || length > available - 4 || p[4 + length - 1] != 0) return false;
  size = 4 + length;
  return true;
}

// Keys are a few bytes long: compared in words, without a call.
[[gnu::always_inline]] inline bool SameBytes(const uint8_t* a, const char* b, size_t size) {
  const auto word = [](const void* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  };
  const auto half = [](const void* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    return value;
  };
  if (size >= 8) {
    for (size_t i = 0; i + 8 < size; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + size - 8) == word(b + size - 8);
  }
  if (size >= 4) return half(a) == half(b) && half(a + size - 4) == half(b + size - 4);
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != static_cast<uint8_t>(b[i])) return false;
  }
  return true;
}

// One element of a framed document, as Elements reads it.
struct Element {
  uint8_t type;
  const uint8_t* key;  // with its NUL
  size_t key_size;
  const uint8_t* value;
  uint32_t size;
  bool expected;  // the key is the one expected
};

// The elements of a framed document, from its first to its terminator.
class Elements {
 public:
  explicit Elements(const uint8_t* doc) : at_(doc + 4), end_(doc + Le32(doc) - 1) {}
  // False at the end; `broken` tells an end from a value that is not whole.
  // `expected` (with its NUL) is compared first: the key found most often
  // needs no search for its end.
  [[gnu::always_inline]] bool Next(Element& element, std::string_view expected, bool& broken) {
    if (at_ >= end_) return false;
    broken = true;
    element.type = *at_++;
    if (element.type == 0) return false;
    const size_t rest = static_cast<size_t>(end_ - at_);
    element.key = at_;
    element.expected = !expected.empty() && expected.size() <= rest &&
                       SameBytes(at_, expected.data(), expected.size());
    if (element.expected) {
      element.key_size = expected.size();
    } else {
      const void* nul = std::memchr(at_, 0, rest);
      if (nul == nullptr) return false;
      element.key_size = static_cast<size_t>(static_cast<const uint8_t*>(nul) - at_) + 1;
    }
    at_ += element.key_size;
    if (!ValueSize(element.type, at_, static_cast<size_t>(end_ - at_), element.size)) {
      return false;
    }
    element.value = at_;
    at_ += element.size;
    broken = false;
    return true;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// Appends at most `bound` bytes that `write` puts at the pointer it is
// given, returning their end: one growth check for a key and its value.
template <typename Write>
void AppendUpTo(std::string& out, size_t bound, Write&& write) {
  const size_t size = out.size();
  out.resize_and_overwrite(size + bound, [&](char* data, size_t) {
    return static_cast<size_t>(write(data + size) - data);
  });
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kZeroMillis = base::Time::kZeroUnixSeconds * 1000;

// A stored date (UTC milliseconds) as Time::AppendRFC3339 writes it, or as
// Time::FormatDate when `date_only`, between quotes. Years outside four
// digits go through Time.
void AppendDateTime(std::string& out, std::string_view key, int64_t millis, bool date_only,
                    Transcoder::LastDay& last) {
  const int64_t days = FloorDiv(millis, kMillisPerDay);
  // A record's times, and a listing's, mostly fall on a few days.
  if (days != last.days) last = {days, base::CivilFromDays(days)};
  const base::CivilDate date = last.date;
  if (date.year < 0 || date.year > 9999) {
    out += key;
    out += '"';
    const base::Time time = mongo::FromDateTime(millis);
    if (date_only) {
      out += time.FormatDate();
    } else {
      time.AppendRFC3339(out);
    }
    out += '"';
    return;
  }
  AppendUpTo(out, key.size() + 32, [&](char* p) {
    p = WriteBytes(p, key);
    *p++ = '"';
    p = WriteTwoDigits(p, date.year / 100);
    p = WriteTwoDigits(p, date.year % 100);
    *p++ = '-';
    p = WriteTwoDigits(p, date.month);
    *p++ = '-';
    p = WriteTwoDigits(p, date.day);
    if (!date_only) {
      const int64_t of_day = millis - days * kMillisPerDay;
      const int64_t seconds = of_day / 1000;
      *p++ = 'T';
      p = WriteTwoDigits(p, seconds / 3600);
      *p++ = ':';
      p = WriteTwoDigits(p, seconds / 60 % 60);
      *p++ = ':';
      p = WriteTwoDigits(p, seconds % 60);
      if (const int64_t fraction = of_day % 1000; fraction != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + fraction / 100);
        if (fraction % 100 != 0) {
          *p++ = static_cast<char>('0' + fraction / 10 % 10);
          if (fraction % 10 != 0) *p++ = static_cast<char>('0' + fraction % 10);
        }
      }
      *p++ = 'Z';
    }
    *p++ = '"';
    return p;
  });
}

// The value of an integer field as the decoder reads it; false where it
// would refuse it.
bool IntegerOf(const uint8_t* value, uint8_t type, int64_t& number) {
  if (type == BSON_TYPE_INT32) {
    number = static_cast<int32_t>(Le32(value));
    return true;
  }
  if (type == BSON_TYPE_INT64) {
    number = Le64(value);
    return true;
  }
  if (type != BSON_TYPE_DOUBLE) return false;
  const double stored = DoubleAt(value);
  // 2^63 itself is out of range; every double below it converts.
  if (std::trunc(stored) != stored || stored < -9223372036854775808.0 ||
      stored >= 9223372036854775808.0) {
    return false;
  }
  number = static_cast<int64_t>(stored);
  return true;
}

bool IsNumberType(uint8_t type) {
  return type == BSON_TYPE_DOUBLE || type == BSON_TYPE_INT32 || type == BSON_TYPE_INT64;
}

// The type that the decoder takes for a scalar kind.
bool IsTypeOf(Kind kind, uint8_t type, const uint8_t* value) {
  switch (kind) {
    case Kind::kText:
      return type == BSON_TYPE_UTF8;
    case Kind::kFloat:
      return IsNumberType(type);
    case Kind::kInt64:
    case Kind::kInt: {
      int64_t number = 0;
      return IntegerOf(value, type, number);
    }
    case Kind::kBool:
      return type == BSON_TYPE_BOOL;
    case Kind::kTime:
      return type == BSON_TYPE_DATE_TIME;
    case Kind::kObjectID:
      return type == BSON_TYPE_OID;
    case Kind::kBytes:
      return type == BSON_TYPE_BINARY;
    case Kind::kRawJSONList:
      return true;
    case Kind::kRecord:
    case Kind::kOptionalRecord:
    case Kind::kRecordList:
      return false;
  }
  return false;
}

// The plan's member that `element` is: `next` when it came where expected,
// else looked up by its key; the member count for a key the plan lacks.
size_t MemberOf(const TranscodePlan& plan, const Element& element, size_t next) {
  if (element.expected) return next;
  const std::string_view key(reinterpret_cast<const char*>(element.key), element.key_size);
  size_t index = 0;
  while (index < plan.stored_keys.size() && plan.stored_keys[index] != key) ++index;
  return index;
}

}  // namespace

bool Transcoder::Append(std::string& out, const bson_t& doc) {
  if (!plan_.exact) return false;
  const uint8_t* data = bson_get_data(&doc);
  if (!IsFramed(data, doc.len) || Le32(data) != doc.len) return false;
  used_ = 0;
  if (slots_.size() < plan_.slots_needed) slots_.resize(plan_.slots_needed, Slot{nullptr, 0, 0});
  return Record(out, data, plan_);
}

bool Transcoder::Value(std::string& out, bool& first, const TranscodeOutput& field,
                       const Slot* slot) {
  using Quick = TranscodeOutput::Quick;
  if (slot == nullptr || field.quick == Quick::kNone) return Field(out, first, field, slot);
  std::string_view key = field.key;
  if (first) key.remove_prefix(1);
  const uint8_t* value = slot->value;
  if (field.quick == Quick::kText && slot->type == BSON_TYPE_UTF8) {
    first = false;
    const std::string_view text(reinterpret_cast<const char*>(value) + 4, Le32(value) - 1);
    if (!IsPlainText(text)) {
      AppendQuotedAfter(out, key, text);
      return true;
    }
    AppendUpTo(out, key.size() + text.size() + 2, [&](char* p) {
      p = WriteBytes(p, key);
      *p++ = '"';
      p = WriteBytes(p, text);
      *p++ = '"';
      return p;
    });
    return true;
  }
  if (field.quick == Quick::kFloat && slot->type == BSON_TYPE_DOUBLE) {
    first = false;
    const double number = DoubleAt(value);
    AppendUpTo(out, key.size() + kMaxNumberLength,
               [&](char* p) { return WriteNumber(WriteBytes(p, key), number); });
    return true;
  }
  return Field(out, first, field, slot);
}

Transcoder::Streamed Transcoder::Stream(std::string& out, const uint8_t* doc,
                                        const TranscodePlan& plan) {
  const size_t count = plan.stored_keys.size();
  out += '{';
  bool first = true;
  size_t next = 0;  // the next member to write
  Elements elements(doc);
  Element element;
  bool broken = false;
  while (
      elements.Next(element, next < count ? plan.stored_keys[next] : std::string_view(), broken)) {
    const size_t index = MemberOf(plan, element, next);
    if (index == count) continue;
    if (!element.expected) {
      // A member already written or passed: out of order, or repeated.
      if (index < next) return Streamed::kOutOfOrder;
      for (; next < index; ++next) {
        if (!Field(out, first, plan.outputs[next], nullptr)) return Streamed::kFailed;
      }
    }
    const Slot slot{element.value, element.type, 0};
    if (!Value(out, first, plan.outputs[index], &slot)) return Streamed::kFailed;
    next = index + 1;
  }
  if (broken) return Streamed::kFailed;
  for (; next < count; ++next) {
    if (!Field(out, first, plan.outputs[next], nullptr)) return Streamed::kFailed;
  }
  out += '}';
  return Streamed::kWritten;
}

bool Transcoder::Record(std::string& out, const uint8_t* doc, const TranscodePlan& plan) {
  if (plan.in_stored_order) {
    const size_t mark = out.size();
    const Streamed streamed = Stream(out, doc, plan);
    if (streamed != Streamed::kOutOfOrder) return streamed == Streamed::kWritten;
    out.resize(mark);
  }
  const size_t base = used_;
  const size_t count = plan.stored_keys.size();
  const uint64_t stamp = ++stamp_;
  used_ += count;
  // Append sized the slots for the deepest nesting: none move meanwhile.
  Slot* const slots = slots_.data() + base;
  // Documents are mostly stored in table order: the key after the last one
  // found is tried first.
  size_t next = 0;
  Elements elements(doc);
  Element element;
  bool broken = false;
  while (
      elements.Next(element, next < count ? plan.stored_keys[next] : std::string_view(), broken)) {
    const size_t index = MemberOf(plan, element, next);
    if (index == count) continue;
    next = index + 1;
    Slot& slot = slots[index];
    // The decoder merges a repeated nested record: repeats are left to it.
    if (slot.stamp == stamp) return false;
    slot = Slot{element.value, element.type, stamp};
  }
  if (broken) return false;
  for (const TranscodeOutput& check : plan.checks) {
    const Slot& slot = slots[static_cast<size_t>(check.slot)];
    if (slot.stamp != stamp || slot.type == BSON_TYPE_NULL || slot.type == BSON_TYPE_UNDEFINED) {
      continue;
    }
    if (check.inner == nullptr) {
      if (!IsTypeOf(check.field->kind, slot.type, slot.value)) return false;
      continue;
    }
    bool first = true;
    unwritten_.clear();
    if (!Field(unwritten_, first, check, &slot)) return false;
  }
  out += '{';
  bool first = true;
  for (const TranscodeOutput& field : plan.outputs) {
    const Slot* slot = nullptr;
    if (field.slot >= 0 && slots[static_cast<size_t>(field.slot)].stamp == stamp) {
      slot = &slots[static_cast<size_t>(field.slot)];
    }
    if (!Value(out, first, field, slot)) return false;
  }
  out += '}';
  used_ = base;
  return true;
}

bool Transcoder::Field(std::string& out, bool& first, const TranscodeOutput& field,
                       const Slot* slot) {
  const uint8_t type = slot != nullptr ? slot->type : static_cast<uint8_t>(BSON_TYPE_EOD);
  std::string_view key = field.key;
  if (first) key.remove_prefix(1);
  if (type == BSON_TYPE_EOD || type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED ||
      field.field->kind == Kind::kRawJSONList) {
    if (field.default_omitted) return true;
    first = false;
    AppendUpTo(out, key.size() + field.default_json.size(),
               [&](char* p) { return WriteBytes(WriteBytes(p, key), field.default_json); });
    return true;
  }
  // Writes the key and what the rules write for an empty value; false when
  // the value is still to be written.
  const auto empty = [&] {
    if (field.empty_omitted) return true;
    if (field.empty_json.empty()) return false;
    first = false;
    out += key;
    out += field.empty_json;
    return true;
  };
  const uint8_t* value = slot->value;
  switch (field.field->kind) {
    case Kind::kText: {
      if (type != BSON_TYPE_UTF8) return false;
      const std::string_view stored(reinterpret_cast<const char*>(value) + 4, Le32(value) - 1);
      if (stored.empty() && empty()) return true;
      first = false;
      const FieldInfo& how = *field.field;
      AppendQuotedAfter(out, key, how.json_text != nullptr ? how.json_text(stored) : stored);
      return true;
    }
    case Kind::kFloat: {
      double number = 0;
      if (type == BSON_TYPE_DOUBLE) {
        number = DoubleAt(value);
      } else if (type == BSON_TYPE_INT32) {
        number = static_cast<int32_t>(Le32(value));
      } else if (type == BSON_TYPE_INT64) {
        number = static_cast<double>(Le64(value));
      } else {
        return false;
      }
      if (number == 0 && empty()) return true;
      first = false;
      AppendUpTo(out, key.size() + kMaxNumberLength,
                 [&](char* p) { return WriteNumber(WriteBytes(p, key), number); });
      return true;
    }
    case Kind::kInt64:
    case Kind::kInt: {
      int64_t number = 0;
      if (!IntegerOf(value, type, number)) return false;
      if (number == 0 && empty()) return true;
      first = false;
      AppendUpTo(out, key.size() + 24, [&](char* p) {
        p = WriteBytes(p, key);
        return std::to_chars(p, p + 24, number).ptr;
      });
      return true;
    }
    case Kind::kBool: {
      if (type != BSON_TYPE_BOOL) return false;
      const bool flag = value[0] != 0;
      if (!flag && empty()) return true;
      first = false;
      AppendUpTo(out, key.size() + 5,
                 [&](char* p) { return WriteBytes(WriteBytes(p, key), flag ? "true" : "false"); });
      return true;
    }
    case Kind::kTime: {
      if (type != BSON_TYPE_DATE_TIME) return false;
      const int64_t millis = Le64(value);
      if (millis == kZeroMillis && empty()) return true;
      first = false;
      AppendDateTime(out, key, millis, (field.field->rules & kJSONDate) != 0, last_day_);
      return true;
    }
    case Kind::kObjectID: {
      if (type != BSON_TYPE_OID) return false;
      const bool zero = std::all_of(value, value + 12, [](uint8_t b) { return b == 0; });
      if (zero && empty()) return true;
      first = false;
      AppendUpTo(out, key.size() + 26, [&](char* p) {
        static constexpr char kDigits[] = "0123456789abcdef";
        p = WriteBytes(p, key);
        *p++ = '"';
        for (size_t i = 0; i < 12; ++i) {
          *p++ = kDigits[value[i] >> 4];
          *p++ = kDigits[value[i] & 0xf];
        }
        *p++ = '"';
        return p;
      });
      return true;
    }
    case Kind::kBytes: {
      if (type != BSON_TYPE_BINARY) return false;
      const std::string_view data(reinterpret_cast<const char*>(value) + 5, Le32(value));
      if (data.empty() && empty()) return true;
      first = false;
      out += key;
      out += '"';
      out += EncodeBase64(data);
      out += '"';
      return true;
    }
    case Kind::kRecord:
    case Kind::kOptionalRecord:
      if (type != BSON_TYPE_DOCUMENT) return false;
      first = false;
      out += key;
      return Record(out, value, *field.inner);
    case Kind::kRecordList:
      if (type != BSON_TYPE_ARRAY) return false;
      return List(out, first, key, field, value);
    case Kind::kRawJSONList:
      return true;
  }
  return true;
}

bool Transcoder::List(std::string& out, bool& first, std::string_view key,
                      const TranscodeOutput& field, const uint8_t* array) {
  Elements items(array);
  Element item;
  bool broken = false;
  bool more = items.Next(item, {}, broken);
  if (broken) return false;
  if (!more) {
    if (field.empty_omitted) return true;
    first = false;
    out += key;
    out += field.empty_json.empty() ? std::string_view("[]") : field.empty_json;
    return true;
  }
  first = false;
  out += key;
  out += '[';
  for (bool first_item = true; more; more = items.Next(item, {}, broken), first_item = false) {
    if (!first_item) out += ',';
    if (item.type == BSON_TYPE_NULL) {
      out += field.element_default_json;
      continue;
    }
    if (item.type != BSON_TYPE_DOCUMENT) return false;
    if (!Record(out, item.value, *field.inner)) return false;
  }
  if (broken) return false;
  out += ']';
  return true;
}

}  // namespace detail
}  // namespace brivantelo::codec
