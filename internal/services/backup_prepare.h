#pragma once

// The check of a whole backup file before anything is written: every record
// with the rules of its own resource, every attachment with its digest and
// owner. Used by the import, and by the export of a profile backup so that
// such a file is always importable.

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/domain/backup_repository.h"
#include "internal/domain/records.h"

namespace brivantelo::services {

struct PreparedBackup {
  bool ProfileScope = false;  // a profile backup: only ProfileID's data is replaced
  std::string ProfileID;
  domain::RestoreSet Records;
  // The profile's logo, to be written into the logo directory.
  std::optional<domain::BackupAsset> Logo;
};

// Checks in file order and stops at the first failure, whose text names the
// record ("perfil 2: tax ID is required", "clients #3: client name is
// required", "factura F-00003: invoices #3: …"). Normalises `backup` in place
// as it goes: new ids for zero ids of a whole backup, the default profile,
// invoice statuses other than "paid" made "issued", invoice PDF names other
// than "invoice_<id>.pdf" cleared. Imported invoices take their "pdf" asset as
// their original PDF and need a new rendering when they have none; expenses
// take their "expense" asset. With `consume` the records and attachments are
// moved out of `backup` rather than copied (the import's way, which keeps one
// copy of a large file in memory); `backup` is then left unspecified.
// Thread-safe.
base::Result<PreparedBackup> prepareBackup(domain::BackupData& backup, bool consume = false);

// An invoice PDF or expense document: at least 5 bytes starting "%PDF-", at
// most 15 MiB, its digest matching (any case); a bare file name.
base::Status validateAsset(const domain::BackupAsset& asset);

// The profile's logo in a profile backup: its owner, size, digest, image
// type, stored name and the profile's logo URL must all agree.
base::Status validateProfileLogo(const domain::BackupData& backup,
                                 const domain::BackupAsset& asset);

// Lower-case hexadecimal SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

}  // namespace brivantelo::services
