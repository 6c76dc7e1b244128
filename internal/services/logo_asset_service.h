#pragma once

// Issuer logos: a public image address given by the user is downloaded once
// under strict checks, stored in the logo directory under a name derived from
// its content, and replaced by a local URL that the API serves. The download
// can never reach loopback, private or other non-public addresses: every
// address a connection is about to be made to is checked after name
// resolution, redirects included.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace brivantelo::services {

// "indica una URL pública HTTP o HTTPS para el logotipo".
extern const base::Error errLogoURL;

// Local logo URLs are this prefix followed by a stored file name.
inline constexpr std::string_view kLocalLogoPrefix = "/api/assets/logos/";
// The largest logo accepted, in bytes.
inline constexpr size_t kMaxLogoBytes = 5 * 1024 * 1024;

struct LogoImage {
  std::string bytes;
  std::string type;  // "png", "jpg" or "gif"
};

// Whether `name` is a stored logo name: 24 lower-case hexadecimal digits
// (the owner profile), "-", 16 more, ".", and "png", "jpg" or "gif".
bool IsStoredLogoName(std::string_view name);

// Whether `url`, trimmed of white space, begins with kLocalLogoPrefix.
bool IsLocalAssetURL(std::string_view url);

// errLogoURL unless `url` parses as an absolute URL whose scheme is exactly
// http or https, with a host name, without user information, and without a
// port or with port 80 or 443 (whatever the scheme).
base::Status checkLogoURL(std::string_view url);

// errLogoURL unless `address` ("ip:port", IPv6 in brackets) is a public
// unicast address: refused are unparsable addresses, unspecified, loopback,
// multicast, link-local and broadcast addresses, the private ranges,
// 100.64.0.0/10, 198.18.0.0/15, IPv6 addresses with a zone and IPv6 outside
// 2000::/3. IPv4-mapped IPv6 addresses are judged as IPv4. `network` ("tcp",
// "tcp4", "tcp6") is not consulted.
base::Status checkLogoAddress(std::string_view network, std::string_view address);

// Whether a download may follow a redirect to `target` after
// `requests_made` requests: at most three redirects, never from an https
// start to another scheme, and the target must pass checkLogoURL.
base::Status checkLogoRedirect(bool started_https, std::string_view target, int requests_made);

// "png", "jpg" or "gif" for an image of at most kMaxLogoBytes whose header
// gives a width and height each of 1 to 8192 pixels and at most 16000000
// pixels in all; otherwise "el logotipo supera los 5 MiB" or "usa un logotipo
// PNG, JPEG o GIF válido de hasta 16 megapíxeles".
base::Result<std::string> logoImageType(std::string_view bytes);

// "<profile id>-<first 16 hex digits of the SHA-1 of bytes>.<type>".
std::string logoFilename(std::string_view profile_id, std::string_view bytes,
                         std::string_view type);

// Creates the file exclusively with permission 0600 and writes the bytes. A
// file already there with the same bytes is success; a different one is
// "ya existe un archivo diferente con el nombre del logotipo". A failed write
// removes the file and returns the failures joined.
base::Status storeLogo(const std::string& path, std::string_view bytes);

// The bytes of a regular file of at most kMaxLogoBytes, examined without
// following a symbolic link; anything else is "archivo de logotipo no
// válido". A failure to examine the path is returned as it is (a missing file
// matches base::ErrNotExist).
base::Result<std::string> readBackupLogo(const std::string& path);

// The HTTP client of logo downloads (10 s for the whole exchange, 5 s to
// connect, no proxy, no cookies, HTTP/1.1, 32 KiB of response headers, at
// most three redirects followed by our code and checked like the first URL,
// none from https to another scheme). Each address it is about to connect to
// must pass its address check. Thread-safe; each download uses its own
// connections and closes them when it ends.
class LogoClient {
 public:
  using AddressCheck =
      std::function<base::Status(std::string_view network, std::string_view address)>;

  // The client every service uses: its address check is checkLogoAddress.
  static LogoClient& Shared();

  // A client with another address check and, optionally, libcurl
  // CONNECT_TO entries ("host:port:connect-host:connect-port") that send one
  // host's connections elsewhere; only tests need either. The address check
  // still runs on the address actually contacted.
  explicit LogoClient(AddressCheck check, std::vector<std::string> connect_to = {})
      : check_(std::move(check)), connect_to_(std::move(connect_to)) {}

  // Downloads `url` as downloadLogo describes.
  base::Result<LogoImage> Download(const base::Context& ctx, std::string_view url) const;

 private:
  AddressCheck check_;
  std::vector<std::string> connect_to_;
};

class LogoAssetService {
 public:
  // Downloads go through LogoClient::Shared().
  explicit LogoAssetService(std::string logo_dir);
  LogoAssetService(std::string logo_dir, const LogoClient& client);

  // The logo URL to store in profile `profile_id`: empty for an empty or
  // blank URL; a local URL of this profile unchanged ("el logotipo no
  // pertenece a este perfil" for any other local URL); a remote URL is
  // downloaded, stored and answered as its local URL. Errors carry the
  // download, image and storage texts, or match ErrInvalidProfile for a
  // profile id that cannot name a logo.
  base::Result<std::string> NormalizeLogoURL(const base::Context& ctx, std::string_view profile_id,
                                             std::string_view url) const;

  // The stored file of a local logo URL whose name is a stored logo name and
  // which is a regular file of at most kMaxLogoBytes (not a symbolic link);
  // empty otherwise.
  std::string ResolveLocalPath(std::string_view url) const;

  // Fetches a remote logo: errLogoURL for a URL that may not be fetched, "no
  // se pudo descargar el logotipo desde la URL pública indicada" when the
  // exchange fails (refused address or redirect, time-out, connection or TLS
  // failure), "no se pudo descargar el logotipo (HTTP %d)" for a status other
  // than 200, "no se pudo leer el logotipo" when the body cannot be read,
  // then logoImageType's errors. At most kMaxLogoBytes + 1 bytes are read.
  base::Result<LogoImage> downloadLogo(const base::Context& ctx, std::string_view url) const;

  const std::string& logoDir() const { return logo_dir_; }

 private:
  std::string logo_dir_;
  const LogoClient& client_;
};

}  // namespace brivantelo::services
