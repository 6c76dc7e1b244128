#include "internal/codec/json_reader.h"

#include <nlohmann/json.hpp>

#include <iterator>

namespace brivantelo::codec {

namespace {

constexpr size_t kMaxDepth = 512;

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
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char* start_;
  size_t* consumed_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class TreeBuilder {
 public:
  using Json = nlohmann::json;

  explicit TreeBuilder(std::string_view input) : input_(input) {}

  size_t* consumed() { return &consumed_; }
  JsonValue& root() { return root_; }
  bool has_root() const { return has_root_; }
  const std::string& error() const { return error_; }

  bool null() { return Scalar(JsonValue{.type = JsonValue::Type::kNull}); }
  bool boolean(bool value) {
    return Scalar(JsonValue{.type = JsonValue::Type::kBool, .boolean = value});
  }
  bool number_integer(Json::number_integer_t value) {
    return Scalar(JsonValue{.type = JsonValue::Type::kInteger, .integer = value});
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      return Scalar(
          JsonValue{.type = JsonValue::Type::kInteger, .integer = static_cast<int64_t>(value)});
    }
    return Scalar(JsonValue{.type = JsonValue::Type::kUnsigned, .unsigned_integer = value});
  }
  bool number_float(Json::number_float_t value, const Json::string_t& literal) {
    return Scalar(JsonValue{.type = JsonValue::Type::kFloat, .number = value, .text = literal});
  }
  bool string(Json::string_t& value) {
    return Scalar(JsonValue{.type = JsonValue::Type::kString, .text = std::move(value)});
  }
  bool binary(Json::binary_t&) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return Open(JsonValue::Type::kObject); }
  bool key(Json::string_t& key) {
    open_.back()->keys.push_back(std::move(key));
    last_event_end_ = consumed_;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonValue::Type::kArray); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return Fail(ex.what());
  }

  bool Fail(std::string_view message) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    if (message.starts_with("[json.exception.")) {
      if (size_t close = message.find("] "); close != std::string_view::npos) {
        message.remove_prefix(close + 2);
      }
    }
    error_ = message;
    return false;
  }

 private:
  // A scalar starts after the previous event's bytes, white space and one
  // separator; it ends where the parser stopped, except that a number is
  // recognised only once the byte after it has been read.
  bool Scalar(JsonValue value) {
    size_t begin = last_event_end_;
    while (begin < input_.size() && IsSpace(input_[begin])) ++begin;
    if (begin < input_.size() && (input_[begin] == ',' || input_[begin] == ':')) ++begin;
    while (begin < input_.size() && IsSpace(input_[begin])) ++begin;
    size_t end = consumed_;
    if (value.IsNumber() && end > begin && !IsDigit(input_[end - 1])) --end;
    value.begin = begin;
    value.end = end;
    last_event_end_ = consumed_;
    Place(std::move(value));
    return true;
  }

  JsonValue* Place(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      has_root_ = true;
      return &root_;
    }
    return &open_.back()->items.emplace_back(std::move(value));
  }

  bool Open(JsonValue::Type type) {
    if (open_.size() >= kMaxDepth) return Fail("JSON nested too deeply");
    JsonValue* value = Place(JsonValue{.type = type, .begin = consumed_ - 1});
    open_.push_back(value);
    last_event_end_ = consumed_;
    return true;
  }

  bool Close() {
    open_.back()->end = consumed_;
    open_.pop_back();
    last_event_end_ = consumed_;
    return true;
  }

  std::string_view input_;
  size_t consumed_ = 0;
  size_t last_event_end_ = 0;
  JsonValue root_;
  bool has_root_ = false;
  // Containers being filled, innermost last. A pointer stays valid because
  // only the innermost container grows.
  std::vector<JsonValue*> open_;
  std::string error_;
};

}  // namespace

std::string_view DescribeType(JsonValue::Type type) {
  switch (type) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBool: return "a boolean";
    case JsonValue::Type::kInteger:
    case JsonValue::Type::kUnsigned:
    case JsonValue::Type::kFloat: return "a number";
    case JsonValue::Type::kString: return "a string";
    case JsonValue::Type::kArray: return "an array";
    case JsonValue::Type::kObject: return "an object";
  }
  return "a value";
}

base::Result<JsonValue> ParseJSON(std::string_view input, bool strict) {
  TreeBuilder builder(input);
  CountingIterator first(input.data(), input.data(), builder.consumed());
  CountingIterator last(input.data() + input.size(), input.data(), builder.consumed());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   strict);
  } catch (const nlohmann::json::exception& ex) {
    builder.Fail(ex.what());
  }
  if (!ok || !builder.has_root()) {
    return base::Fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return std::move(builder.root());
}

}  // namespace brivantelo::codec
