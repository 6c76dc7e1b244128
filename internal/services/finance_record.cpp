#include "internal/services/finance_record.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/object_id.h"
#include "internal/base/strings.h"

namespace brivantelo::services {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// Just past the string token that opens at `pos`.
size_t StringEnd(std::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// Just past the value that starts at `pos`. Malformed text yields some end;
// the parser judges the slice afterwards.
size_t ValueEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return StringEnd(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = StringEnd(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos;
      if (depth == 0) return pos;
    }
    return pos;
  }
  while (pos < text.size() && !IsBlank(text[pos]) && text[pos] != ',' && text[pos] != ']' &&
         text[pos] != '}') {
    ++pos;
  }
  return pos;
}

// The first JSON value of `text`, checked to be well-formed.
base::Result<std::string_view> FirstValue(std::string_view text) {
  const size_t start = SkipBlanks(text, 0);
  const std::string_view value = text.substr(start, ValueEnd(text, start) - start);
  if (nlohmann::json::accept(value)) return value;
  try {
    const nlohmann::json parsed = nlohmann::json::parse(value);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return base::Fail("malformed JSON");
}

std::string Compact(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t pos = 0; pos < value.size();) {
    if (value[pos] == '"') {
      const size_t end = StringEnd(value, pos);
      out.append(value.substr(pos, end - pos));
      pos = end;
    } else {
      if (!IsBlank(value[pos])) out.push_back(value[pos]);
      ++pos;
    }
  }
  return out;
}

std::string_view KindName(std::string_view value) {
  switch (value.empty() ? ' ' : value.front()) {
    case '"':
      return "a string";
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "a boolean";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// The members of a well-formed object, in order, repeats included; values
// compact.
Members ObjectMembersOf(std::string_view object) {
  const std::string compact = Compact(object);
  const std::string_view text = compact;
  Members members;
  size_t pos = 1;
  while (pos < text.size() && text[pos] == '"') {
    const size_t key_end = StringEnd(text, pos);
    std::string key = nlohmann::json::parse(text.substr(pos, key_end - pos)).get<std::string>();
    pos = key_end + 1;  // past ':'
    const size_t value_end = ValueEnd(text, pos);
    members.emplace_back(std::move(key), std::string(text.substr(pos, value_end - pos)));
    pos = value_end + 1;  // past ',' or '}'
  }
  return members;
}

base::Result<Members> DecodeMembers(std::string_view text, bool null_is_empty) {
  ASSIGN_OR_RETURN(const std::string_view value, FirstValue(text));
  if (value.front() == '{') return ObjectMembersOf(value);
  if (null_is_empty && value == "null") return Members();
  return base::Fail(fmt::format("expected an object, found {}", KindName(value)));
}

base::Error ValueError(std::string_view key, std::string_view message) {
  return base::Error(fmt::format("invalid value for \"{}\": {}", key, message));
}

base::Status DecodeText(std::string_view key, const std::string& value, std::string& out) {
  if (value == "null") return {};
  if (value.front() != '"') {
    return base::Fail(ValueError(key, fmt::format("expected a string, found {}", KindName(value))));
  }
  out = nlohmann::json::parse(value).get<std::string>();
  return {};
}

// A null clears the member, as a pointer member of the record would be.
base::Status DecodeNumber(std::string_view key, const std::string& value,
                          std::optional<double>& out) {
  if (value == "null") {
    out.reset();
    return {};
  }
  if (KindName(value) != "a number") {
    return base::Fail(ValueError(key, fmt::format("expected a number, found {}", KindName(value))));
  }
  out = nlohmann::json::parse(value).get<double>();
  return {};
}

base::Status DecodeWhole(std::string_view key, const std::string& value,
                         std::optional<int64_t>& out) {
  if (value == "null") {
    out.reset();
    return {};
  }
  if (KindName(value) != "a number") {
    return base::Fail(
        ValueError(key, fmt::format("expected a whole number, found {}", KindName(value))));
  }
  const nlohmann::json number = nlohmann::json::parse(value);
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    out = number.get<int64_t>();
    return {};
  }
  if (number.is_number_unsigned() && number.get<uint64_t>() <= INT64_MAX) {
    out = static_cast<int64_t>(number.get<uint64_t>());
    return {};
  }
  return base::Fail(
      ValueError(key, fmt::format("number {} is not a whole number in range", value)));
}

struct Fields {
  std::string ID;
  std::string ProfileID;
  std::string Currency;
  std::string ExpenseDate;
  std::string Date;
  std::optional<double> Amount;
  std::optional<int64_t> TotalCents;
  std::optional<int64_t> AmountCents;
  std::string Vendor;
  std::string Description;
};

base::Status DecodeFields(const Members& members, Fields& fields) {
  for (const auto& [key, value] : members) {
    const auto is = [&](std::string_view name) { return base::EqualFold(key, name); };
    if (is("id")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.ID));
    } else if (is("profileId")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.ProfileID));
    } else if (is("currency")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.Currency));
    } else if (is("expenseDate")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.ExpenseDate));
    } else if (is("date")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.Date));
    } else if (is("amount")) {
      RETURN_IF_ERROR(DecodeNumber(key, value, fields.Amount));
    } else if (is("totalCents")) {
      RETURN_IF_ERROR(DecodeWhole(key, value, fields.TotalCents));
    } else if (is("amountCents")) {
      RETURN_IF_ERROR(DecodeWhole(key, value, fields.AmountCents));
    } else if (is("vendor")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.Vendor));
    } else if (is("description")) {
      RETURN_IF_ERROR(DecodeText(key, value, fields.Description));
    }
  }
  return {};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A calendar date written YYYY-MM-DD, with messages in the manner of the usual
// layout-based date parsers ("2006-01-02" names the layout's elements).
base::Status ParseCalendarDate(std::string_view text) {
  const auto cannot = [&](size_t pos, std::string_view element) {
    return base::Fail(fmt::format(R"(parsing time "{}" as "2006-01-02": cannot parse "{}" as "{}")",
                                  text, text.substr(std::min(pos, text.size())), element));
  };
  const auto digits = [&](size_t pos, size_t count) {
    if (pos + count > text.size()) return false;
    for (size_t i = pos; i < pos + count; ++i) {
      if (!IsDigit(text[i])) return false;
    }
    return true;
  };
  const auto number = [&](size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  if (!digits(0, 4)) return cannot(0, "2006");
  if (text.size() < 5 || text[4] != '-') return cannot(4, "-");
  if (!digits(5, 2)) return cannot(5, "01");
  const int month = number(5, 2);
  if (month < 1 || month > 12) {
    return base::Fail(fmt::format(R"(parsing time "{}": month out of range)", text));
  }
  if (text.size() < 8 || text[7] != '-') return cannot(7, "-");
  if (!digits(8, 2)) return cannot(8, "02");
  if (text.size() > 10) {
    return base::Fail(fmt::format(R"(parsing time "{}": extra text: "{}")", text, text.substr(10)));
  }
  const int year = number(0, 4);
  const int day = number(8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) {
    return base::Fail(fmt::format(R"(parsing time "{}": day out of range)", text));
  }
  return {};
}

}  // namespace

base::Result<ParsedRecord> ParseRecord(std::string_view raw, std::string_view collection) {
  ASSIGN_OR_RETURN(const Members members, DecodeMembers(raw, /*null_is_empty=*/true));
  Fields fields;
  RETURN_IF_ERROR(DecodeFields(members, fields));
  RETURN_IF_ERROR(base::ObjectID::FromHex(fields.ID));
  if (fields.Currency.size() != 3 || !IsASCIILetter(fields.Currency[0]) ||
      !IsASCIILetter(fields.Currency[1]) || !IsASCIILetter(fields.Currency[2])) {
    return base::Fail("moneda no válida");
  }
  std::string_view date;
  if (collection == "expenses") {
    if (!fields.Amount || fields.ExpenseDate.size() < 10) {
      return base::Fail("falta la fecha o el importe del gasto");
    }
    date = std::string_view(fields.ExpenseDate).substr(0, 10);
  } else {
    if (!fields.TotalCents || !fields.AmountCents) {
      return base::Fail("falta el importe del movimiento");
    }
    date = fields.Date;
  }
  RETURN_IF_ERROR(ParseCalendarDate(date));
  return ParsedRecord{.ID = fields.ID, .ProfileID = fields.ProfileID, .Raw = raw};
}

base::Result<std::map<std::string, std::string>> DecodeRecordObject(std::string_view body) {
  ASSIGN_OR_RETURN(Members members, DecodeMembers(body, /*null_is_empty=*/false));
  std::map<std::string, std::string> object;
  for (auto& [key, value] : members) object[std::move(key)] = std::move(value);
  return object;
}

std::string EncodeRecordObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out.push_back(',');
    out += JSONText(key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

std::string JSONText(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brivantelo::services
