#include "internal/services/backup_prepare.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

#include "internal/base/object_id.h"
#include "internal/base/strings.h"
#include "internal/services/budget_service.h"
#include "internal/services/client_service.h"
#include "internal/services/finance_record.h"
#include "internal/services/invoice_schedule_service.h"
#include "internal/services/invoice_validation.h"
#include "internal/services/logo_asset_service.h"
#include "internal/services/profile_service.h"

namespace brivantelo::services {
namespace {

constexpr size_t kMaxPDFBytes = 15 * 1024 * 1024;
constexpr int64_t kMaxCounterValue = 1'000'000'000'000'000;

base::Error Wrapped(std::string text, const base::Error& cause) {
  return base::Error::Wrapping(fmt::format("{}: {}", text, cause.message()), cause);
}

class Preparer {
 public:
  Preparer(domain::BackupData& backup, bool consume) : backup_(backup), consume_(consume) {}

  base::Result<PreparedBackup> Run() {
    if (backup_.Version < 1 || backup_.Version > 4 || backup_.Profiles.empty()) {
      return base::Fail("versión o perfiles de la copia no válidos");
    }
    RETURN_IF_ERROR(CheckScope());
    RETURN_IF_ERROR(Profiles());
    RETURN_IF_ERROR(Records<domain::Client>("clients", backup_.Clients, out_.Records.Clients,
                                            [](domain::Client& c) { return validateClient(c); }));
    RETURN_IF_ERROR(Records<domain::Contact>("contacts", backup_.Contacts, out_.Records.Contacts,
                                             [](domain::Contact& c) -> base::Status {
                                               if (base::TrimSpace(c.Name).empty())
                                                 return base::Fail("contact name is required");
                                               return {};
                                             }));
    RETURN_IF_ERROR(Records<domain::Budget>(
        "budgets", backup_.Budgets, out_.Records.Budgets,
        [](domain::Budget& b) { return validateBudgetInput(b); },
        [&](const domain::Budget& b) {
          return SameIssuer(b.Emitter, "el emisor de un presupuesto pertenece a otro perfil");
        }));
    RETURN_IF_ERROR(Records<domain::InvoiceSchedule>(
        "invoice_schedules", backup_.Schedules, out_.Records.Schedules,
        [](domain::InvoiceSchedule& s) { return validateInvoiceSchedule(s); }));
    RETURN_IF_ERROR(Assets());
    RETURN_IF_ERROR(Invoices());
    RETURN_IF_ERROR(Counters());
    RETURN_IF_ERROR(Finance("expenses", backup_.Expenses, out_.Records.Expenses, "expense:"));
    RETURN_IF_ERROR(
        Finance("bank_movements", backup_.BankMovements, out_.Records.BankMovements, ""));
    if (!assets_.empty()) return base::Fail("adjuntos sin registro asociado o de tipo desconocido");
    return std::move(out_);
  }

 private:
  base::Status CheckScope() {
    if (backup_.Scope.empty() && backup_.ProfileID.empty()) return {};
    const domain::Profile& only = backup_.Profiles.front();
    if (backup_.Scope != "profile" || backup_.Version != 4 || backup_.Profiles.size() != 1 ||
        only.ID.IsZero() || only.ID.Hex() != backup_.ProfileID || backup_.Settings.ID != only.ID) {
      return base::Fail("los datos de la copia no coinciden con el perfil indicado");
    }
    out_.ProfileScope = true;
    out_.ProfileID = backup_.ProfileID;
    return {};
  }

  base::Status Profiles() {
    const domain::Profile* last_default = nullptr;
    for (size_t i = 0; i < backup_.Profiles.size(); ++i) {
      domain::Profile& profile = backup_.Profiles[i];
      if (auto valid = validateSettings(profile); !valid) {
        return base::Fail(Wrapped(fmt::format("perfil {}", i + 1), valid.error()));
      }
      if (profile.ID.IsZero()) profile.ID = base::ObjectID::Generate();
      known_.insert(profile.ID.Hex());
      if (profile.IsDefault) last_default = &profile;
    }
    if (!out_.ProfileScope && last_default == nullptr) {
      backup_.Profiles.front().IsDefault = true;
      last_default = &backup_.Profiles.front();
    }
    if (last_default != nullptr) default_id_ = last_default->ID.Hex();
    out_.Records.Profiles = backup_.Profiles;
    return {};
  }

  base::Status SameIssuer(const domain::EmitterData& emitter, const char* refusal) const {
    if (out_.ProfileScope && !emitter.ProfileID.empty() && emitter.ProfileID != out_.ProfileID) {
      return base::Fail(refusal);
    }
    return {};
  }

  // The checks every owned record passes; `validate` may change the record.
  // `before` refuses a record outright, without numbering it.
  template <typename Record, typename Validate>
  base::Status Records(std::string_view collection, std::vector<Record>& records,
                       std::vector<Record>& group, Validate validate,
                       const std::function<base::Status(const Record&)>& before = nullptr) {
    for (size_t i = 0; i < records.size(); ++i) {
      Record& record = records[i];
      if (before) RETURN_IF_ERROR(before(record));
      if (auto valid = validate(record); !valid) {
        return base::Fail(Wrapped(fmt::format("{} #{}", collection, i + 1), valid.error()));
      }
      RETURN_IF_ERROR(Owner(collection, record.ID, record.ProfileID));
      group.push_back(consume_ ? std::move(record) : record);
    }
    return {};
  }

  base::Status Owner(std::string_view collection, base::ObjectID& id, std::string& profile_id) {
    if (out_.ProfileScope) {
      if (profile_id != out_.ProfileID || id.IsZero()) {
        return base::Fail(fmt::format("identificador o perfil no válido en {}", collection));
      }
      return {};
    }
    if (id.IsZero()) id = base::ObjectID::Generate();
    if (profile_id.empty()) profile_id = default_id_;
    if (!known_.contains(profile_id)) {
      return base::Fail(fmt::format("perfil desconocido en {}", collection));
    }
    return {};
  }

  base::Status Assets() {
    std::set<std::string> seen;
    for (domain::BackupAsset& asset : backup_.Assets) {
      const bool logo = asset.Kind == "logo";
      RETURN_IF_ERROR(logo ? validateProfileLogo(backup_, asset) : validateAsset(asset));
      std::string key = asset.Kind + ":" + asset.Reference;
      if (!seen.insert(key).second) return base::Fail("adjunto duplicado");
      // A logo that passed its check belongs to the backup's profile.
      if (logo) {
        out_.Logo = asset;
      } else {
        assets_.emplace(std::move(key), &asset);
      }
    }
    return {};
  }

  std::optional<domain::BackupAsset> TakeAsset(const std::string& key) {
    auto found = assets_.find(key);
    if (found == assets_.end()) return std::nullopt;
    domain::BackupAsset asset = consume_ ? std::move(*found->second) : *found->second;
    assets_.erase(found);
    return asset;
  }

  base::Status Invoices() {
    for (size_t i = 0; i < backup_.Invoices.size(); ++i) {
      domain::Invoice& invoice = backup_.Invoices[i];
      RETURN_IF_ERROR(
          SameIssuer(invoice.Emitter, "el emisor de una factura pertenece a otro perfil"));
      invoice.Status = invoice.Status == domain::kInvoiceStatusPaid
                           ? std::string(domain::kInvoiceStatusPaid)
                           : std::string(domain::kInvoiceStatusIssued);
      base::Status checked = validateInvoiceInput(invoice);
      if (!checked) {
        checked = base::Fail(Wrapped(fmt::format("invoices #{}", i + 1), checked.error()));
      } else {
        checked = Owner("invoices", invoice.ID, invoice.ProfileID);
      }
      if (!checked) {
        return base::Fail(Wrapped(fmt::format("factura {}", invoice.Number), checked.error()));
      }
      const std::string canonical = "invoice_" + invoice.ID.Hex() + ".pdf";
      if (invoice.PDFFilename != canonical) invoice.PDFFilename.clear();
      invoice.Revision = 0;
      domain::Invoice stored = consume_ ? std::move(invoice) : invoice;
      stored.OriginalPDF = TakeAsset("pdf:" + stored.ID.Hex());
      stored.NeedsPDF = !stored.OriginalPDF.has_value();
      out_.Records.Invoices.push_back(std::move(stored));
    }
    return {};
  }

  base::Status Counters() {
    for (const domain::Counter& counter : backup_.Counters) {
      const size_t first = counter.ID.find(':');
      const size_t second = first == std::string::npos ? first : counter.ID.find(':', first + 1);
      if (second == std::string::npos || counter.ID.substr(0, first) != "invoices" ||
          !known_.contains(counter.ID.substr(first + 1, second - first - 1)) || counter.Value < 0 ||
          counter.Value > kMaxCounterValue) {
        return base::Fail("contador de facturas no válido");
      }
      out_.Records.Counters.push_back(counter);
    }
    return {};
  }

  base::Status Finance(std::string_view collection, std::vector<std::string>& raws,
                       std::vector<domain::FinanceRecord>& group, std::string_view asset_kind) {
    for (size_t i = 0; i < raws.size(); ++i) {
      auto parsed = ParseRecord(raws[i], collection);
      if (!parsed)
        return base::Fail(Wrapped(fmt::format("{} #{}", collection, i + 1), parsed.error()));
      if (!known_.contains(parsed->ProfileID)) {
        return base::Fail(fmt::format("perfil desconocido en {}", collection));
      }
      domain::FinanceRecord record{.ID = parsed->ID,
                                   .ProfileID = parsed->ProfileID,
                                   .Payload = consume_ ? std::move(raws[i]) : raws[i]};
      if (!asset_kind.empty()) record.Asset = TakeAsset(std::string(asset_kind) + parsed->ID);
      group.push_back(std::move(record));
    }
    return {};
  }

  domain::BackupData& backup_;
  const bool consume_;
  PreparedBackup out_;
  std::set<std::string> known_;
  std::string default_id_;
  // Assets not yet used up, by kind + ":" + reference.
  std::map<std::string, domain::BackupAsset*> assets_;
};

bool DigestMatches(const domain::BackupAsset& asset) {
  return base::EqualFoldASCII(asset.SHA256, SHA256Hex(asset.Data));
}

}  // namespace

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

base::Status validateAsset(const domain::BackupAsset& asset) {
  if (asset.Data.size() < 5 || !asset.Data.starts_with("%PDF-") ||
      asset.Data.size() > kMaxPDFBytes || !DigestMatches(asset)) {
    return base::Fail(
        fmt::format("PDF dañado, incompatible o mayor de 15 MiB ({})", asset.Filename));
  }
  if (asset.Filename.empty() || asset.Filename.find_first_of("/\\\r\n") != std::string::npos) {
    return base::Fail("nombre de adjunto no válido");
  }
  return {};
}

base::Status validateProfileLogo(const domain::BackupData& backup,
                                 const domain::BackupAsset& asset) {
  const bool profile_backup = !backup.Scope.empty() || !backup.ProfileID.empty();
  if (!profile_backup || asset.Reference != backup.ProfileID || asset.Data.size() > kMaxLogoBytes ||
      !DigestMatches(asset)) {
    return base::Fail("el logotipo no es válido o pertenece a otro perfil");
  }
  auto type = logoImageType(asset.Data);
  if (!type || !IsStoredLogoName(asset.Filename) ||
      asset.Filename != logoFilename(backup.ProfileID, asset.Data, *type) ||
      backup.Profiles.empty() ||
      backup.Profiles.front().LogoURL != std::string(kLocalLogoPrefix) + asset.Filename) {
    return base::Fail("el logotipo no coincide con la imagen del perfil");
  }
  return {};
}

base::Result<PreparedBackup> prepareBackup(domain::BackupData& backup, bool consume) {
  return Preparer(backup, consume).Run();
}

}  // namespace brivantelo::services
