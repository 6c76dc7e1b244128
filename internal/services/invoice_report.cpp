#include "internal/services/invoice_report.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/domain/errors.h"
#include "internal/services/invoice_service.h"

namespace brivantelo::services {

const base::Error ErrForeignInvoice = base::Error::Sentinel("factura de otro perfil");
const base::Error ErrAmountOutOfRange = base::Error::Sentinel("importe fuera de rango");
const base::Error ErrInvalidCurrency = base::Error::Sentinel("moneda no válida");
const base::Error ErrTotalOutOfRange = base::Error::Sentinel("total fuera de rango");

namespace {

constexpr size_t kLongestClientFilter = 250;  // characters

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// YYYY-MM-DD naming a day that exists.
bool IsCalendarDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[i])) return false;
  }
  const auto number = [&](size_t at, size_t n) {
    int value = 0;
    for (size_t i = at; i < at + n; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// Valid UTF-8 of at most `limit` code points.
bool IsShortUTF8(std::string_view text, size_t limit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  size_t count = 0;
  for (int32_t i = 0; i < length; ++count) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || count == limit) return false;
  }
  return true;
}

// The cents of a minimum amount matching -?[0-9]{1,14}(\.[0-9]{1,2})?.
std::optional<int64_t> MinimumCents(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || whole.size() > 14 || !std::ranges::all_of(whole, IsDigit)) return {};
  if (point != std::string_view::npos &&
      (fraction.empty() || fraction.size() > 2 || !std::ranges::all_of(fraction, IsDigit))) {
    return {};
  }
  int64_t cents = 0;
  for (const char c : whole) cents = cents * 10 + (c - '0');
  for (size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  return negative ? -cents : cents;
}

// YYYY-MM-DD into a text that keeps its buffer from one invoice to the next.
void PutCalendarDate(const base::Time& time, std::string& out) {
  const base::CivilDate date = time.Date();
  if (date.year < 0 || date.year > 9999) {
    out = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
    return;
  }
  const auto year = static_cast<int>(date.year);
  const char text[10] = {static_cast<char>('0' + year / 1000),
                         static_cast<char>('0' + year / 100 % 10),
                         static_cast<char>('0' + year / 10 % 10),
                         static_cast<char>('0' + year % 10),
                         '-',
                         static_cast<char>('0' + date.month / 10),
                         static_cast<char>('0' + date.month % 10),
                         '-',
                         static_cast<char>('0' + date.day / 10),
                         static_cast<char>('0' + date.day % 10)};
  out.assign(text, sizeof text);
}

// Invoices come in the order of their issue dates, so most fall on the day
// of the one before: each day's text is made once.
class DayTexts {
 public:
  void Put(const base::Time& time, std::string& out) {
    const int64_t local = time.UnixSeconds() + time.OffsetSeconds();
    const int64_t day = local / 86400 - (local % 86400 < 0 ? 1 : 0);
    if (day != day_) {
      day_ = day;
      PutCalendarDate(time, text_);
    }
    out.assign(text_);
  }

 private:
  int64_t day_ = std::numeric_limits<int64_t>::min();
  std::string text_;
};

// A currency as normalised and its total's place.
struct CurrencyGroup {
  std::string Code;
  size_t Total = 0;
};

std::string LocalCalendarDate(const base::Time& time) {
  const std::time_t seconds = time.UnixSeconds();
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool IsCurrencyCode(std::string_view code) {
  return code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Keeps the code points of `text` for which `keep` holds; invalid bytes stay.
template <typename Keep>
std::string Filter(std::string_view text, Keep keep) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || keep(c)) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

template <typename Entry>
Entry& GroupFor(std::unordered_map<std::string, size_t>& index, std::vector<Entry>& entries,
                std::string key, bool& created) {
  const auto [at, inserted] = index.try_emplace(std::move(key), entries.size());
  created = inserted;
  if (inserted) entries.emplace_back();
  return entries[at->second];
}

}  // namespace

bool ReportTotal::add(int64_t cents) {
  ++Count;
  Cents += cents;
  Amount = static_cast<double>(Cents) / 100;
  return Cents >= -kLargestReportCents && Cents <= kLargestReportCents;
}

std::string CollapseWhiteSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
  return out;
}

std::string NormalizeTaxID(std::string_view tax_id) {
  return base::ToUpper(
      Filter(tax_id, [](UChar32 c) { return c != '.' && c != '-' && !u_isUWhiteSpace(c); }));
}

std::string reportClientKey(const domain::ClientData& client) {
  if (std::string tax_id = NormalizeTaxID(client.TaxID); !tax_id.empty()) return "tax:" + tax_id;
  if (!client.ID.empty()) return "id:" + client.ID;
  return "name:" + base::ToLower(CollapseWhiteSpace(client.Name));
}

std::optional<ReportFilter> parseReportFilter(
    const std::vector<std::pair<std::string, std::string>>& query) {
  ReportFilter filter;
  bool seen_from = false, seen_to = false, seen_status = false, seen_client = false,
       seen_min = false;
  const auto once = [](bool& seen) { return !std::exchange(seen, true); };
  for (const auto& [name, value] : query) {
    if (base::TrimSpace(value).empty()) return {};
    if (name == "from") {
      if (!once(seen_from) || !IsCalendarDate(value)) return {};
      filter.From = value;
    } else if (name == "to") {
      if (!once(seen_to) || !IsCalendarDate(value)) return {};
      filter.To = value;
    } else if (name == "status") {
      if (!once(seen_status)) return {};
      if (value != domain::kInvoiceStatusPaid && value != domain::kInvoiceStatusIssued &&
          value != domain::kInvoiceStatusOverdue) {
        return {};
      }
      filter.Status = value;
    } else if (name == "client") {
      if (!once(seen_client) || !IsShortUTF8(value, kLongestClientFilter)) return {};
      filter.Client = std::string(base::TrimSpace(value));
    } else if (name == "min") {
      if (!once(seen_min)) return {};
      filter.MinCents = MinimumCents(value);
      if (!filter.MinCents) return {};
    } else {
      return {};
    }
  }
  if (!filter.From.empty() && !filter.To.empty() && filter.From > filter.To) return {};
  return filter;
}

base::Result<ReportSummary> InvoiceService::Report(
    const base::Context& ctx, const ReportFilter& filter, base::Time now,
    const base::ObjectID& profile_id, const std::function<base::Status(const ReportItem&)>& item) {
  if (profile_id.IsZero()) return base::Fail(domain::ErrProfileNotFound);
  const std::string profile_hex = profile_id.Hex();
  ASSIGN_OR_RETURN(const domain::Profile profile, profileRepo_.GetByID(ctx, profile_hex));
  if (profile.ID != profile_id) return base::Fail(domain::ErrProfileNotFound);
  const std::string today = LocalCalendarDate(now);
  const std::string client_filter = base::ToLower(filter.Client);
  ReportSummary summary;
  std::unordered_map<std::string, size_t> totals, ranking;
  // Invoices mostly repeat the currency and the client of the one before or
  // of another: their groups are found again by the texts as stored, so that
  // normalising them runs once per distinct text.
  std::string currency_text;
  std::optional<CurrencyGroup> currency;
  std::unordered_map<std::string, size_t> ranking_by_text;
  std::string ranking_text;
  // Aggregated while the cursor is read, and each item handed over at once:
  // nothing grows with the number of invoices here.
  ReportItem out;
  DayTexts issue_days, due_days;
  RETURN_IF_ERROR(invoiceRepo_.ScanForReport(
      ctx, profile_hex, [&](const domain::InvoiceReportRow& invoice) -> base::Status {
        RETURN_IF_ERROR(ctx.Check());
        if (invoice.ProfileID != profile_hex) return base::Fail(ErrForeignInvoice);

        issue_days.Put(invoice.IssueDate, out.IssueDate);
        if (out.IssueDate < filter.From || (!filter.To.empty() && out.IssueDate > filter.To)) {
          return {};
        }
        if (invoice.DueDate.IsZero()) {
          out.DueDate.clear();
        } else {
          due_days.Put(invoice.DueDate, out.DueDate);
        }
        out.Status = invoice.Status == domain::kInvoiceStatusPaid ? domain::kInvoiceStatusPaid
                                                                  : domain::kInvoiceStatusIssued;
        if (filter.Status == domain::kInvoiceStatusOverdue) {
          if (out.Status != domain::kInvoiceStatusIssued || out.DueDate.empty() ||
              out.DueDate >= today) {
            return {};
          }
        } else if (!filter.Status.empty() && out.Status != filter.Status) {
          return {};
        }
        if (!client_filter.empty() &&
            base::ToLower(invoice.Client.Name).find(client_filter) == std::string::npos &&
            base::ToLower(invoice.Client.TaxID).find(client_filter) == std::string::npos) {
          return {};
        }

        const double rounded = std::round(invoice.GrandTotal * 100);
        if (!(std::abs(rounded) <= static_cast<double>(kLargestReportCents))) {
          return base::Fail(ErrAmountOutOfRange);
        }
        const auto cents = static_cast<int64_t>(rounded);
        if (filter.MinCents && cents <= *filter.MinCents) return {};
        if (!currency || invoice.Currency != currency_text) {
          currency_text = invoice.Currency;
          currency = CurrencyGroup{.Code = base::ToUpper(base::TrimSpace(invoice.Currency))};
          if (!IsCurrencyCode(currency->Code)) {
            currency.reset();
            return base::Fail(ErrInvalidCurrency);
          }
          bool created = false;
          ReportTotal& total = GroupFor(totals, summary.Totals, currency->Code, created);
          if (created) total.Currency = currency->Code;
          currency->Total = static_cast<size_t>(&total - summary.Totals.data());
        }

        ranking_text.assign(currency->Code)
            .append(1, '\0')
            .append(invoice.Client.TaxID)
            .append(1, '\0')
            .append(invoice.Client.ID)
            .append(1, '\0')
            .append(invoice.Client.Name);
        auto known = ranking_by_text.find(ranking_text);
        if (known == ranking_by_text.end()) {
          bool created = false;
          ReportRank& rank =
              GroupFor(ranking, summary.Ranking,
                       currency->Code + '\n' + reportClientKey(invoice.Client), created);
          if (created) {
            rank.Currency = currency->Code;
            rank.Client = {.Name = invoice.Client.Name, .TaxID = invoice.Client.TaxID};
          }
          known = ranking_by_text
                      .emplace(ranking_text, static_cast<size_t>(&rank - summary.Ranking.data()))
                      .first;
        }
        if (!summary.Totals[currency->Total].add(cents) ||
            !summary.Ranking[known->second].add(cents)) {
          return base::Fail(ErrTotalOutOfRange);
        }

        out.ID = invoice.ID;
        out.Number = invoice.Number;
        out.ProfileID = invoice.ProfileID;
        out.Client.Name = invoice.Client.Name;
        out.Client.TaxID = invoice.Client.TaxID;
        out.Currency = currency->Code;
        out.GrandTotal = static_cast<double>(cents) / 100;
        return item(out);
      }));

  std::ranges::sort(summary.Totals, {}, &ReportTotal::Currency);
  std::ranges::sort(summary.Ranking, [](const ReportRank& a, const ReportRank& b) {
    if (a.Currency != b.Currency) return a.Currency < b.Currency;
    if (a.Cents != b.Cents) return a.Cents > b.Cents;
    if (a.Client.Name != b.Client.Name) return a.Client.Name < b.Client.Name;
    return a.Client.TaxID < b.Client.TaxID;
  });
  return summary;
}

}  // namespace brivantelo::services
