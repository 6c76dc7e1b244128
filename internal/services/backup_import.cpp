// SettingsService: the backup file's import.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/services/backup_prepare.h"
#include "internal/services/settings_service.h"

namespace brivantelo::services {

base::Status restoreProfileIdentity(domain::Profile& incoming,
                                    const std::vector<domain::Profile>& current) {
  for (const domain::Profile& profile : current) {
    if (profile.ID != incoming.ID) continue;
    if (profile.Type != incoming.Type) {
      return base::Fail("el tipo del perfil no coincide con el de la copia");
    }
    incoming.Key = profile.Key;
    incoming.IsDefault = profile.IsDefault;
    return {};
  }
  incoming.Key = "profile-" + incoming.ID.Hex();
  incoming.IsDefault = current.empty();
  for (const domain::Profile& profile : current) {
    if (profile.Key == incoming.Key) return base::Fail("la clave del perfil está en uso");
  }
  return {};
}

base::Status SettingsService::restoreProfileLogo(const domain::BackupAsset& logo,
                                                 std::string& created) {
  const std::string path = base::JoinPath(logo_assets_.logoDir(), logo.Filename);
  struct stat info;
  const bool existed = ::lstat(path.c_str(), &info) == 0;
  RETURN_IF_ERROR(storeLogo(path, logo.Data));
  if (!existed) created = path;
  return {};
}

base::Status SettingsService::ImportBackup(const base::Context& ctx, domain::BackupData& backup) {
  ASSIGN_OR_RETURN(PreparedBackup prepared, prepareBackup(backup, /*consume=*/true));
  if (prepared.ProfileScope) {
    ASSIGN_OR_RETURN(const auto current, stores_.profiles.GetAll(ctx));
    RETURN_IF_ERROR(restoreProfileIdentity(prepared.Records.Profiles.front(), current));
  }
  std::string created_logo;
  auto restored = stores_.backup.Restore(ctx, prepared.Records,
                                         prepared.ProfileScope ? prepared.ProfileID : std::string(),
                                         [&]() -> base::Status {
                                           if (!prepared.Logo) return {};
                                           return restoreProfileLogo(*prepared.Logo, created_logo);
                                         });
  if (restored) return {};
  std::vector<base::Error> errors{restored.error()};
  if (!created_logo.empty() && ::unlink(created_logo.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(base::PathError("remove", created_logo, errno));
  }
  return base::Fail(base::Join(std::move(errors)));
}

}  // namespace brivantelo::services
