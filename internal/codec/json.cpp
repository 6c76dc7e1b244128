#include "internal/codec/json.h"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/codec/field_values.h"

namespace brivantelo::codec {

const base::Error ErrDecodedTooLarge =
    base::Error::Sentinel("el archivo es demasiado grande para leerlo");

namespace {

void WriteRecord(JsonWriter& writer, const RecordTable& table, const void* record) {
  writer.BeginObject();
  for (const FieldInfo& field : table.fields) {
    if (field.json_key.empty()) continue;
    const void* value = field.MemberOf(record);
    if ((field.rules & kJSONOnlyWhenSet) != 0 && IsEmptyValue(field, value)) continue;
    writer.PlainKey(field.json_key);
    if ((field.rules & (kJSONNullWhenEmpty | kJSONEmptyTextWhenZero)) != 0 &&
        IsEmptyValue(field, value)) {
      if ((field.rules & kJSONNullWhenEmpty) != 0) {
        writer.Null();
      } else {
        writer.String("");
      }
      continue;
    }
    detail::WriteJSONValue(writer, field, value);
  }
  writer.EndObject();
}

// Times are read in every form the API writes them: RFC 3339, a date alone
// (dates without time are answered so, as midnight UTC), and the empty text
// that stands for no date.
base::Result<base::Time> ParseTime(std::string_view text) {
  if (text.empty()) return base::Time();
  if (text.size() == 10) return base::Time::ParseDate(text);
  return base::Time::ParseRFC3339(text);
}

std::string_view Expected(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kFloat:
      return "a number";
    case Kind::kInt64:
    case Kind::kInt:
      return "an integer";
    case Kind::kBool:
      return "a boolean";
    case Kind::kTime:
      return "an RFC 3339 time string";
    case Kind::kObjectID:
      return "an object id string";
    case Kind::kBytes:
      return "a Base64 string";
    case Kind::kRawJSONList:
    case Kind::kRecordList:
      return "an array";
    case Kind::kRecord:
    case Kind::kOptionalRecord:
      return "an object";
  }
  return "a value";
}

// Hands the parser one byte at a time and records how many it has taken, so
// that each parser event can be placed in the input.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* start, size_t* consumed)
      : at_(at), start_(start), consumed_(consumed) {}
  // Ends the input early once the parser has read more than `limit` bytes
  // since the event that ended at *event_end (one value too long to hold),
  // setting *cut.
  void Bound(const size_t* event_end, size_t limit, bool* cut) {
    event_end_ = event_end;
    limit_ = limit;
    cut_ = cut;
  }

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<size_t>(at_ - start_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    if (a.at_ == b.at_) return true;
    if (a.limit_ != 0 && *a.consumed_ - *a.event_end_ > a.limit_) {
      *a.cut_ = true;
      return true;
    }
    return false;
  }

 private:
  const char* at_;
  const char* start_;
  size_t* consumed_;
  const size_t* event_end_ = nullptr;
  size_t limit_ = 0;
  bool* cut_ = nullptr;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser quotes the token it stopped in ("last read: '…'"), which for a
// file cut inside a long string is most of the file: keep its first bytes.
// The message still names the line and column.
std::string ShortenLastRead(std::string_view message) {
  constexpr std::string_view kMarker = "last read: '";
  constexpr size_t kKept = 40;
  const size_t start = message.find(kMarker);
  if (start == std::string_view::npos) return std::string(message);
  const size_t token = start + kMarker.size();
  size_t end = message.find("'; expected", token);
  if (end == std::string_view::npos) end = message.rfind('\'');
  if (end == std::string_view::npos || end < token || end - token <= kKept) {
    return std::string(message);
  }
  size_t cut = token + kKept;
  // Not inside a UTF-8 sequence.
  while (cut > token && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  std::string shortened(message.substr(0, cut));
  shortened += "…";
  shortened += message.substr(end);
  return shortened;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One scalar event of the parser.
struct Scalar {
  enum class Type : uint8_t { kNull, kBool, kInteger, kUnsigned, kFloat, kString };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double number = 0;
  std::string* text = nullptr;  // kString: the decoded text; kFloat: the literal

  bool IsNumber() const {
    return type == Type::kInteger || type == Type::kUnsigned || type == Type::kFloat;
  }
};

std::string_view Describe(Scalar::Type type) {
  switch (type) {
    case Scalar::Type::kNull:
      return "null";
    case Scalar::Type::kBool:
      return "a boolean";
    case Scalar::Type::kInteger:
    case Scalar::Type::kUnsigned:
    case Scalar::Type::kFloat:
      return "a number";
    case Scalar::Type::kString:
      return "a string";
  }
  return "a value";
}

// Decodes while the parser reads: no tree of the document is built, values
// that no field takes are skipped, and raw JSON is cut out of the input by
// byte positions. Faults of syntax stop the parser and win; the first fault of
// a value (wrong type, unknown key in strict mode) is kept while the parser
// goes on checking the syntax of the rest of the value.
class Decoder {
 public:
  using Json = nlohmann::json;

  Decoder(std::string_view input, const FieldInfo& top, void* target, bool strict)
      : input_(input), top_(top), target_(target), strict_(strict) {}

  size_t* consumed() { return &consumed_; }
  const size_t* event_end() const { return &last_event_end_; }
  bool* cut() { return &cut_; }

  void Stream(ElementSink& sink, const StreamLimits& limits) {
    sink_ = &sink;
    limits_ = limits;
  }

  base::Status Finish(bool parsed) {
    if (stop_error_) return base::Fail(std::move(*stop_error_));
    if (cut_) {
      return base::Fail(base::Error::Wrapping(
          fmt::format("{} (a value of more than {} bytes at byte {})", ErrDecodedTooLarge.message(),
                      limits_.value_bytes, last_event_end_),
          ErrDecodedTooLarge));
    }
    if (!parsed || !syntax_error_.empty()) {
      return base::Fail(syntax_error_.empty() ? std::string("invalid JSON") : syntax_error_);
    }
    if (value_error_) return base::Fail(std::move(*value_error_));
    return {};
  }

  bool null() { return OnScalar(Scalar{.type = Scalar::Type::kNull}); }
  bool boolean(bool value) {
    return OnScalar(Scalar{.type = Scalar::Type::kBool, .boolean = value});
  }
  bool number_integer(Json::number_integer_t value) {
    return OnScalar(Scalar{.type = Scalar::Type::kInteger, .integer = value});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      return OnScalar(
          Scalar{.type = Scalar::Type::kInteger, .integer = static_cast<int64_t>(value)});
    }
    return OnScalar(Scalar{.type = Scalar::Type::kUnsigned, .unsigned_integer = value});
  }
  bool number_float(Json::number_float_t value, const Json::string_t& literal) {
    std::string text = literal;
    return OnScalar(Scalar{.type = Scalar::Type::kFloat, .number = value, .text = &text});
  }
  bool string(Json::string_t& value) {
    return OnScalar(Scalar{.type = Scalar::Type::kString, .text = &value});
  }
  bool binary(Json::binary_t&) { return SyntaxError("binary values are not JSON"); }

  bool start_object(std::size_t) { return OnStart(/*object=*/true); }
  bool start_array(std::size_t) { return OnStart(/*object=*/false); }
  bool end_object() { return OnEnd(); }
  bool end_array() { return OnEnd(); }

  bool key(Json::string_t& key) {
    last_event_end_ = consumed_;
    Frame& frame = frames_.back();
    if (frame.kind != FrameKind::kRecord) return true;
    frame.pending = Find(*frame.table, key);
    if (frame.pending == nullptr && strict_) ValueError(fmt::format("unknown field \"{}\"", key));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return SyntaxError(ex.what());
  }

  bool SyntaxError(std::string_view message) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (message.starts_with("[json.exception.")) {
      if (size_t close = message.find("] "); close != std::string_view::npos) {
        message.remove_prefix(close + 2);
      }
    }
    syntax_error_ = ShortenLastRead(message);
    return false;
  }

 private:
  enum class FrameKind : uint8_t {
    kRecord,      // an object decoded into `target` by `table`
    kRecordList,  // an array of records appended to `target` by `field`
    kRawList,     // an array whose elements are kept as raw JSON
    kRawValue,    // a container inside a raw list, kept whole once it ends
    kSkip,        // a container no field takes
  };
  struct Frame {
    FrameKind kind;
    const FieldInfo* field = nullptr;
    void* target = nullptr;
    const RecordTable* table = nullptr;
    const FieldInfo* pending = nullptr;  // kRecord: the field of the last key
    size_t path_mark = 0;                // path length before this frame's segment
    size_t index = 0;                    // lists: the next element's index
    size_t begin = 0;                    // kRawValue: where the value started
    size_t depth = 1;                    // kRawValue, kSkip: open containers
  };

  // Where the next value goes: a field and its storage, or nowhere.
  struct Slot {
    const FieldInfo* field = nullptr;
    void* target = nullptr;
  };

  // A scalar starts after the previous event's bytes, white space and one
  // separator; it ends where the parser stopped, except that a number is
  // recognised only once the byte after it has been read.
  std::string_view ScalarText(const Scalar& scalar) const {
    size_t begin = last_event_end_;
    while (begin < input_.size() && IsSpace(input_[begin])) ++begin;
    if (begin < input_.size() && (input_[begin] == ',' || input_[begin] == ':')) ++begin;
    while (begin < input_.size() && IsSpace(input_[begin])) ++begin;
    size_t end = consumed_;
    if (scalar.IsNumber() && end > begin && !IsDigit(input_[end - 1])) --end;
    return input_.substr(begin, end - begin);
  }

  bool OnScalar(const Scalar& scalar) {
    if (frames_.empty()) {
      Assign(scalar, top_, target_);
    } else {
      Frame& frame = frames_.back();
      switch (frame.kind) {
        case FrameKind::kSkip:
        case FrameKind::kRawValue:
          break;
        case FrameKind::kRawList:
          AppendRaw(frame, ScalarText(scalar));
          if (!EmitIfTopLevel(ScalarText(scalar))) return false;
          break;
        case FrameKind::kRecordList: {
          const size_t mark = PushIndex(frame);
          frame.field->list_append(frame.target);
          Count(frame.field->element_size);
          if (scalar.type != Scalar::Type::kNull) {
            ValueError(fmt::format("expected an object, found {}", Describe(scalar.type)));
          }
          path_.resize(mark);
          if (!EmitIfTopLevel(ScalarText(scalar))) return false;
          break;
        }
        case FrameKind::kRecord:
          if (frame.pending != nullptr) {
            const size_t mark = PushKey(*frame.pending);
            Assign(scalar, *frame.pending, frame.pending->member(frame.target));
            path_.resize(mark);
          }
          break;
      }
    }
    last_event_end_ = consumed_;
    return !stop_error_;
  }

  bool OnStart(bool object) {
    const size_t begin = consumed_ - 1;
    last_event_end_ = consumed_;
    if (frames_.empty()) {
      Open(object, top_, target_, path_.size());
      return true;
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case FrameKind::kSkip:
      case FrameKind::kRawValue:
        ++frame.depth;
        return true;
      case FrameKind::kRawList:
        frames_.push_back(Frame{.kind = FrameKind::kRawValue,
                                .field = frame.field,
                                .target = frame.target,
                                .path_mark = path_.size(),
                                .begin = begin});
        return true;
      case FrameKind::kRecordList: {
        const size_t mark = PushIndex(frame);
        void* element = frame.field->list_append(frame.target);
        Count(frame.field->element_size);
        if (!object) {
          ValueError("expected an object, found an array");
          frames_.push_back(Frame{.kind = FrameKind::kSkip, .path_mark = mark});
          return true;
        }
        frames_.push_back(Frame{.kind = FrameKind::kRecord,
                                .target = element,
                                .table = &frame.field->table(),
                                .path_mark = mark,
                                .begin = begin});
        return !stop_error_;
      }
      case FrameKind::kRecord: {
        const FieldInfo* field = frame.pending;
        if (field == nullptr) {
          frames_.push_back(Frame{.kind = FrameKind::kSkip, .path_mark = path_.size()});
          return true;
        }
        const size_t mark = PushKey(*field);
        Open(object, *field, field->member(frame.target), mark);
        return true;
      }
    }
    return true;
  }

  // A container starts where `field` expects a value.
  void Open(bool object, const FieldInfo& field, void* target, size_t mark) {
    if (object && (field.kind == Kind::kRecord || field.kind == Kind::kOptionalRecord)) {
      void* record = field.kind == Kind::kRecord ? target : field.optional_emplace(target);
      frames_.push_back(Frame{.kind = FrameKind::kRecord,
                              .target = record,
                              .table = &field.table(),
                              .path_mark = mark});
      return;
    }
    if (!object && (field.kind == Kind::kRecordList || field.kind == Kind::kRawJSONList)) {
      field.list_clear(target);
      frames_.push_back(Frame{
          .kind = field.kind == Kind::kRecordList ? FrameKind::kRecordList : FrameKind::kRawList,
          .field = &field,
          .target = target,
          .path_mark = mark});
      return;
    }
    ValueError(fmt::format("expected {}, found {}", Expected(field.kind),
                           object ? "an object" : "an array"));
    frames_.push_back(Frame{.kind = FrameKind::kSkip, .path_mark = mark});
  }

  bool OnEnd() {
    last_event_end_ = consumed_;
    Frame& frame = frames_.back();
    if ((frame.kind == FrameKind::kSkip || frame.kind == FrameKind::kRawValue) &&
        --frame.depth > 0) {
      return true;
    }
    const Frame done = frame;
    frames_.pop_back();
    path_.resize(done.path_mark);
    const std::string_view text = input_.substr(done.begin, consumed_ - done.begin);
    if (done.kind == FrameKind::kRawValue) {
      AppendRaw(frames_.back(), text);
      return EmitIfTopLevel(text);
    }
    if (done.kind == FrameKind::kRecord && !frames_.empty() &&
        frames_.back().kind == FrameKind::kRecordList) {
      return EmitIfTopLevel(text);
    }
    if (done.kind == FrameKind::kSkip && frames_.size() == 2 &&
        frames_.back().kind == FrameKind::kRecordList) {
      return EmitIfTopLevel(text);
    }
    return !stop_error_;
  }

  void AppendRaw(Frame& list, std::string_view text) {
    *static_cast<std::string*>(list.field->list_append(list.target)) = std::string(text);
    ++list.index;
    Count(text.size());
  }

  // Streaming: an element of a list of the outermost object is complete.
  bool EmitIfTopLevel(std::string_view text) {
    if (sink_ == nullptr || frames_.size() != 2 || stop_error_) return !stop_error_;
    Frame& list = frames_.back();
    if (list.kind != FrameKind::kRecordList && list.kind != FrameKind::kRawList) return true;
    if (!value_error_) {
      void* element = list.field->list_at(list.target, list.field->list_size(list.target) - 1);
      if (auto taken = sink_->Element(*list.field, list.index - 1, text, element); !taken) {
        stop_error_ = std::move(taken.error());
      }
    }
    list.field->list_clear(list.target);
    decoded_ = 0;
    return !stop_error_;
  }

  // Streaming: the decoded cost of the current element.
  void Count(size_t bytes) {
    if (sink_ == nullptr || stop_error_) return;
    decoded_ += bytes;
    if (decoded_ > limits_.element_bytes) {
      stop_error_ = base::Error::Wrapping(
          fmt::format("{} (a record of more than {} bytes once read, at byte {})",
                      ErrDecodedTooLarge.message(), limits_.element_bytes, consumed_),
          ErrDecodedTooLarge);
    }
  }

  size_t PushKey(const FieldInfo& field) {
    const size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += field.json_key;
    return mark;
  }
  size_t PushIndex(Frame& list) {
    const size_t mark = path_.size();
    path_ += fmt::format("[{}]", list.index++);
    return mark;
  }

  static const FieldInfo* Find(const RecordTable& table, std::string_view key) {
    for (const FieldInfo& field : table.fields) {
      if (!field.json_key.empty() && field.json_key == key) return &field;
    }
    for (const FieldInfo& field : table.fields) {
      if (!field.json_key.empty() && base::EqualFold(field.json_key, key)) return &field;
    }
    return nullptr;
  }

  void Assign(const Scalar& scalar, const FieldInfo& field, void* out) {
    using Type = Scalar::Type;
    if (scalar.type == Type::kNull) return;
    switch (field.kind) {
      case Kind::kText:
        if (scalar.type != Type::kString) return WrongType(scalar, field);
        Count(scalar.text->size());
        *static_cast<std::string*>(out) = std::move(*scalar.text);
        return;
      case Kind::kFloat:
        if (!scalar.IsNumber()) return WrongType(scalar, field);
        *static_cast<double*>(out) =
            scalar.type == Type::kInteger    ? static_cast<double>(scalar.integer)
            : scalar.type == Type::kUnsigned ? static_cast<double>(scalar.unsigned_integer)
                                             : scalar.number;
        return;
      case Kind::kInt64:
      case Kind::kInt:
        if (!scalar.IsNumber()) return WrongType(scalar, field);
        if (scalar.type == Type::kUnsigned) {
          return ValueError(fmt::format("number {} is out of range", scalar.unsigned_integer));
        }
        if (scalar.type == Type::kFloat) {
          const bool fraction = scalar.text->find_first_of(".eE") != std::string::npos;
          return ValueError(fmt::format("number {} {}", *scalar.text,
                                        fraction ? "is not an integer" : "is out of range"));
        }
        *static_cast<int64_t*>(out) = scalar.integer;
        return;
      case Kind::kBool:
        if (scalar.type != Type::kBool) return WrongType(scalar, field);
        *static_cast<bool*>(out) = scalar.boolean;
        return;
      case Kind::kTime: {
        if (scalar.type != Type::kString) return WrongType(scalar, field);
        auto time = ParseTime(*scalar.text);
        if (!time) return ValueError(std::move(time.error()));
        *static_cast<base::Time*>(out) = *time;
        return;
      }
      case Kind::kObjectID: {
        if (scalar.type != Type::kString) return WrongType(scalar, field);
        if (scalar.text->empty()) {
          *static_cast<base::ObjectID*>(out) = base::ObjectID();
          return;
        }
        auto id = base::ObjectID::FromHex(*scalar.text);
        if (!id) return ValueError(std::move(id.error()));
        *static_cast<base::ObjectID*>(out) = *id;
        return;
      }
      case Kind::kBytes: {
        if (scalar.type != Type::kString) return WrongType(scalar, field);
        auto bytes = DecodeBase64(*scalar.text);
        if (!bytes) return ValueError(std::move(bytes.error()));
        Count(bytes->size());
        *static_cast<std::string*>(out) = std::move(*bytes);
        return;
      }
      case Kind::kRawJSONList:
      case Kind::kRecord:
      case Kind::kRecordList:
      case Kind::kOptionalRecord:
        return WrongType(scalar, field);
    }
  }

  void WrongType(const Scalar& scalar, const FieldInfo& field) {
    ValueError(fmt::format("expected {}, found {}", Expected(field.kind), Describe(scalar.type)));
  }

  void ValueError(std::string message) {
    if (value_error_) return;
    value_error_ = path_.empty()
                       ? base::Error(std::move(message))
                       : base::Error(fmt::format("invalid value for \"{}\": {}", path_, message));
  }
  void ValueError(base::Error cause) {
    if (value_error_) return;
    value_error_ = path_.empty() ? std::move(cause)
                                 : base::Wrap(std::move(cause),
                                              fmt::format("invalid value for \"{}\"", path_));
  }

  std::string_view input_;
  const FieldInfo& top_;
  void* target_;
  bool strict_;
  size_t consumed_ = 0;
  size_t last_event_end_ = 0;
  std::vector<Frame> frames_;
  std::string path_;
  std::string syntax_error_;
  std::optional<base::Error> value_error_;
  // Streaming only.
  ElementSink* sink_ = nullptr;
  StreamLimits limits_{};
  size_t decoded_ = 0;
  bool cut_ = false;
  std::optional<base::Error> stop_error_;
};

}  // namespace

namespace detail {

void WriteJSONRecord(JsonWriter& writer, const RecordTable& table, const void* record) {
  WriteRecord(writer, table, record);
}

void WriteJSONValue(JsonWriter& writer, const FieldInfo& how, const void* value) {
  switch (how.kind) {
    case Kind::kText: {
      const std::string& text = *static_cast<const std::string*>(value);
      writer.String(how.json_text != nullptr ? how.json_text(text) : std::string_view(text));
      return;
    }
    case Kind::kFloat:
      writer.Number(*static_cast<const double*>(value));
      return;
    case Kind::kInt64:
    case Kind::kInt:
      writer.Int(*static_cast<const int64_t*>(value));
      return;
    case Kind::kBool:
      writer.Bool(*static_cast<const bool*>(value));
      return;
    case Kind::kTime: {
      const auto& time = *static_cast<const base::Time*>(value);
      writer.String((how.rules & kJSONDate) != 0 ? time.FormatDate() : time.FormatRFC3339());
      return;
    }
    case Kind::kObjectID: {
      const std::array<char, 24> hex = static_cast<const base::ObjectID*>(value)->HexDigits();
      writer.String({hex.data(), hex.size()});
      return;
    }
    case Kind::kBytes:
      writer.String(EncodeBase64(*static_cast<const std::string*>(value)));
      return;
    case Kind::kRawJSONList: {
      writer.BeginArray();
      const size_t count = how.list_size(value);
      for (size_t i = 0; i < count; ++i) {
        const auto& raw =
            *static_cast<const std::string*>(how.list_at(const_cast<void*>(value), i));
        writer.Raw(raw.empty() ? std::string_view("null") : std::string_view(raw));
      }
      writer.EndArray();
      return;
    }
    case Kind::kRecord:
      WriteRecord(writer, how.table(), value);
      return;
    case Kind::kRecordList: {
      writer.BeginArray();
      const RecordTable& table = how.table();
      const size_t count = how.list_size(value);
      for (size_t i = 0; i < count; ++i) {
        WriteRecord(writer, table, how.list_at(const_cast<void*>(value), i));
      }
      writer.EndArray();
      return;
    }
    case Kind::kOptionalRecord:
      if (const void* inner = how.optional_get(const_cast<void*>(value))) {
        WriteRecord(writer, how.table(), inner);
      } else {
        writer.Null();
      }
      return;
  }
}

namespace {

base::Status Run(Decoder& decoder, std::string_view body, bool strict, size_t value_bytes) {
  CountingIterator first(body.data(), body.data(), decoder.consumed());
  CountingIterator last(body.data() + body.size(), body.data(), decoder.consumed());
  if (value_bytes != 0) first.Bound(decoder.event_end(), value_bytes, decoder.cut());
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &decoder, nlohmann::json::input_format_t::json,
                                       strict);
  } catch (const nlohmann::json::exception& ex) {
    decoder.SyntaxError(ex.what());
  }
  return decoder.Finish(parsed);
}

}  // namespace

base::Status DecodeJSONValue(std::string_view body, const FieldInfo& how, void* value,
                             bool strict) {
  Decoder decoder(body, how, value, strict);
  return Run(decoder, body, strict, 0);
}

base::Status DecodeJSONStream(std::string_view body, const FieldInfo& how, void* value,
                              ElementSink& sink, const StreamLimits& limits) {
  Decoder decoder(body, how, value, /*strict=*/false);
  decoder.Stream(sink, limits);
  return Run(decoder, body, /*strict=*/false, limits.value_bytes);
}

}  // namespace detail

namespace {

// Watches the members of the outermost object for one that holds an array,
// and stops the parse as soon as the answer is known.
class ArrayMemberFinder {
 public:
  using Json = nlohmann::json;

  explicit ArrayMemberFinder(std::string_view key) : key_(key) {}
  bool found() const { return found_; }

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(Json::number_integer_t) { return Value(); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(); }
  bool string(Json::string_t&) { return Value(); }
  bool binary(Json::binary_t&) { return Value(); }
  bool start_object(std::size_t) {
    member_pending_ = false;
    ++depth_;
    return true;
  }
  bool key(Json::string_t& key) {
    member_pending_ = depth_ == 1 && (key == key_ || base::EqualFold(key, key_));
    return true;
  }
  bool start_array(std::size_t) {
    if (member_pending_) {
      found_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_ > 0; }
  bool end_array() { return --depth_ > 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool Value() {
    member_pending_ = false;
    return depth_ > 0;
  }

  std::string_view key_;
  int depth_ = 0;
  bool member_pending_ = false;
  bool found_ = false;
};

}  // namespace

bool HasArrayMember(std::string_view body, std::string_view json_key) {
  ArrayMemberFinder finder(json_key);
  try {
    nlohmann::json::sax_parse(body.begin(), body.end(), &finder,
                              nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return finder.found();
}

}  // namespace brivantelo::codec
