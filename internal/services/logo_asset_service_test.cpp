#include "internal/services/logo_asset_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/pdf/test_images.h"
#include "internal/services/profile_service.h"

namespace brivantelo::services {
namespace {

namespace fs = std::filesystem;
using pdf::testing::MakeGIF;
using pdf::testing::MakeJPEG;
using pdf::testing::MakePNG;

constexpr std::string_view kProfile = "65f1a2b3c4d5e6f708192a3b";
constexpr std::string_view kOtherProfile = "0123456789abcdef01234567";
const std::string kExchangeFailed =
    "no se pudo descargar el logotipo desde la URL pública indicada";
const std::string kNotAnImage = "usa un logotipo PNG, JPEG o GIF válido de hasta 16 megapíxeles";
const std::string kNotOwn = "el logotipo no pertenece a este perfil";

// A plain HTTP/1.1 server on a loopback port that answers each path with a
// prepared raw response and closes the connection.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  int requests() const { return requests_; }

  void Answer(const std::string& path, int status, std::string body,
              std::string headers = "Content-Type: application/octet-stream\r\n") {
    std::lock_guard lock(mu_);
    routes_[path] =
        fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n", status,
                    headers, body.size()) +
        body;
  }
  void Redirect(const std::string& path, const std::string& location) {
    Answer(path, 302, "", "Location: " + location + "\r\n");
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++requests_;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      std::string response;
      {
        std::lock_guard lock(mu_);
        auto found = routes_.find(path);
        response = found != routes_.end()
                       ? found->second
                       : "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      for (size_t sent = 0; sent < response.size();) {
        const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::thread thread_;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "logos-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(CheckLogoAddress, RefusesEveryNonPublicAddress) {
  struct Row {
    const char* address;
    bool allowed;
  };
  const Row rows[] = {
      {"93.184.216.34:80", true},
      {"8.8.8.8:443", true},
      {"[2001:db8::1]:80", true},
      {"[::ffff:8.8.8.8]:80", true},
      {"172.15.255.255:80", true},
      {"172.32.0.1:80", true},
      {"100.63.255.255:80", true},
      {"100.128.0.1:80", true},
      {"198.17.255.255:80", true},
      {"198.20.0.1:80", true},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"127.0.0.1:80", false},
      {"127.255.0.9:80", false},
      {"[::1]:80", false},
      {"224.0.0.1:80", false},
      {"[ff02::1]:80", false},
      {"169.254.169.254:80", false},
      {"[fe80::1]:80", false},
      {"255.255.255.255:80", false},
      {"10.1.2.3:80", false},
      {"172.16.0.1:80", false},
      {"172.31.255.255:80", false},
      {"192.168.1.1:80", false},
      {"[fc00::1]:80", false},
      {"[fd12::1]:80", false},
      {"[2001:db8::1%eth0]:80", false},
      {"100.64.0.1:80", false},
      {"198.18.0.1:80", false},
      {"198.19.255.255:80", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"[64:ff9b::808:808]:80", false},
      {"[4000::1]:80", false},
      {"8.8.8.8", false},
      {"[2001:db8::1]", false},
      {"8.8.8.8:99999", false},
      {"example.com:80", false},
      {"2001:db8::1:80", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto status = checkLogoAddress("tcp", row.address);
    EXPECT_EQ(status.has_value(), row.allowed);
    if (!status) {
      EXPECT_TRUE(base::Is(status.error(), errLogoURL));
    }
  }
}

TEST(CheckLogoURL, AllowsOnlyPlainHttpAndHttpsURLs) {
  struct Row {
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"http://example.com/logo.png", true},
      {"https://example.com/logo.png", true},
      {"HTTPS://Example.com/logo.png", true},
      {"http://example.com:443/logo.png", true},
      {"https://example.com:80/logo.png", true},
      {"ftp://example.com/logo.png", false},
      {"https://user@example.com/logo.png", false},
      {"https://user:secret@example.com/logo.png", false},
      {"https://example.com:8443/logo.png", false},
      {"http:///logo.png", false},
      {"//example.com/logo.png", false},
      {"logo.png", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    const auto status = checkLogoURL(row.url);
    EXPECT_EQ(status.has_value(), row.allowed);
    if (!status) {
      EXPECT_TRUE(base::Is(status.error(), errLogoURL));
    }
  }
}

TEST(CheckLogoRedirect, LimitsCountAndSchemeChanges) {
  EXPECT_TRUE(checkLogoRedirect(false, "https://a.example/x.png", 1));
  EXPECT_TRUE(checkLogoRedirect(true, "https://a.example/x.png", 3));
  EXPECT_FALSE(checkLogoRedirect(true, "http://a.example/x.png", 1));
  EXPECT_FALSE(checkLogoRedirect(false, "https://a.example/x.png", 4));
  EXPECT_FALSE(checkLogoRedirect(false, "http://a.example:8080/x.png", 1));
}

TEST(LogoImageType, AcceptsOnlyBoundedPNGJPEGAndGIF) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;  // type, or the error text
  };
  const Row rows[] = {
      {"png", MakePNG(4, 4), "png"},
      {"jpeg reported as jpg", MakeJPEG(4, 4), "jpg"},
      {"gif", MakeGIF(4, 4), "gif"},
      {"8192 wide", MakePNG(8192, 1), "png"},
      {"8193 wide", MakePNG(8193, 1), kNotAnImage},
      {"9000 x 10", MakePNG(9000, 10), kNotAnImage},
      {"16 megapixels", MakePNG(4000, 4000), "png"},
      {"over 16 megapixels", MakePNG(4001, 4000), kNotAnImage},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(32, '\0'), kNotAnImage},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>",
       kNotAnImage},
      {"over 5 MiB", MakePNG(4, 4) + std::string(kMaxLogoBytes, '\0'),
       "el logotipo supera los 5 MiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto type = logoImageType(row.bytes);
    EXPECT_EQ(type ? *type : type.error().message(), row.want);
  }
}

TEST(LogoFiles, StoreAndReadBack) {
  TempDir dir;
  const std::string path = base::JoinPath(dir.path(), "a.png");
  const std::string png = MakePNG(3, 3);
  ASSERT_TRUE(storeLogo(path, png));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(storeLogo(path, png));  // the same bytes again
  auto different = storeLogo(path, MakePNG(3, 4));
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().message(),
            "ya existe un archivo diferente con el nombre del logotipo");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.png"});  // no temporary left
  EXPECT_EQ(readBackupLogo(path).value(), png);

  // Concurrent stores of one image under one name all succeed.
  const std::string shared = base::JoinPath(dir.path(), "b.png");
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { stored += storeLogo(shared, png) ? 1 : 0; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored, 8);
  EXPECT_EQ(readBackupLogo(shared).value(), png);
  fs::remove(shared);

  fs::create_directory(dir.path() + "/dir");
  fs::create_symlink(path, dir.path() + "/link");
  std::ofstream(dir.path() + "/big", std::ios::binary) << std::string(kMaxLogoBytes + 1, 'x');
  for (const char* name : {"dir", "link", "big"}) {
    SCOPED_TRACE(name);
    auto read = readBackupLogo(base::JoinPath(dir.path(), name));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "archivo de logotipo no válido");
  }
  auto missing = readBackupLogo(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(LogoAssetService, ResolveLocalPathOnlyForStoredRegularFiles) {
  TempDir dir;
  LogoAssetService service(dir.path());
  const std::string name = logoFilename(kProfile, "x", "png");
  std::ofstream(base::JoinPath(dir.path(), name)) << "x";
  const std::string link = std::string(kProfile) + "-0000000000000000.png";
  fs::create_symlink(base::JoinPath(dir.path(), name), base::JoinPath(dir.path(), link));
  const std::string folder = std::string(kProfile) + "-1111111111111111.gif";
  fs::create_directory(base::JoinPath(dir.path(), folder));
  const std::string big = std::string(kProfile) + "-2222222222222222.jpg";
  std::ofstream(base::JoinPath(dir.path(), big), std::ios::binary)
      << std::string(kMaxLogoBytes + 1, 'x');

  const std::string prefix(kLocalLogoPrefix);
  EXPECT_EQ(service.ResolveLocalPath("  " + prefix + name + " "), base::JoinPath(dir.path(), name));
  for (const std::string& url : {prefix + link, prefix + folder, prefix + big, prefix,
                                 prefix + "../" + name, prefix + name + ".png", "/x/" + name,
                                 prefix + std::string(kProfile) + "-3333333333333333.png"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(service.ResolveLocalPath(url), "");
  }
}

// Downloads through the production address check, which sees every address
// about to be contacted.
class ProductionPolicy : public ::testing::Test {
 protected:
  ProductionPolicy()
      : client_([this](std::string_view network, std::string_view address) {
          std::lock_guard lock(mu_);
          checked_.emplace_back(address);
          return checkLogoAddress(network, address);
        }),
        service_(dir_.path(), client_) {}

  TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> checked_;
  LogoClient client_;
  LogoAssetService service_;
};

TEST_F(ProductionPolicy, RefusesBeforeConnecting) {
  const std::string own = std::string(kLocalLogoPrefix) + logoFilename(kProfile, "x", "png");
  const std::string others =
      std::string(kLocalLogoPrefix) + logoFilename(kOtherProfile, "x", "png");
  struct Row {
    const char* name;
    std::string url;
    std::string want;  // the stored URL, or the error text
    bool address_checked;
  };
  const std::string bad_url = errLogoURL.message();
  const Row rows[] = {
      {"blank clears the logo", " \t ", "", false},
      {"own local logo kept as is", " " + own + " ", own, false},
      {"prefix alone", std::string(kLocalLogoPrefix), kNotOwn, false},
      {"another profile's logo", others, kNotOwn, false},
      {"ftp", "ftp://example.com/logo.png", bad_url, false},
      {"user information", "https://user@example.com/logo.png", bad_url, false},
      {"port 8443", "https://example.com:8443/logo.png", bad_url, false},
      {"loopback literal", "http://127.0.0.1/logo.png", kExchangeFailed, true},
      {"name resolving only to loopback", "http://localhost/logo.png", kExchangeFailed, true},
      {"mapped private IPv6 literal", "http://[::ffff:10.0.0.1]/logo.png", kExchangeFailed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    checked_.clear();
    auto result = service_.NormalizeLogoURL(base::Context::Background(), kProfile, row.url);
    EXPECT_EQ(result ? *result : result.error().message(), row.want);
    EXPECT_EQ(!checked_.empty(), row.address_checked);
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

// Downloads from a loopback server: the host name logo.test is sent to it,
// and only its own address is let through; every other address goes through
// the production check.
class LoopbackDownloads : public ::testing::Test {
 protected:
  LoopbackDownloads()
      : server_address_(fmt::format("127.0.0.1:{}", server_.port())),
        client_(
            [this](std::string_view network, std::string_view address) {
              if (address == server_address_) return base::Status{};
              return checkLogoAddress(network, address);
            },
            {fmt::format("logo.test:80:127.0.0.1:{}", server_.port())}),
        service_(dir_.path() + "/nested/logos", client_) {}

  base::Result<std::string> Normalize(const std::string& path) {
    return service_.NormalizeLogoURL(base::Context::Background(), kProfile,
                                     "http://logo.test" + path);
  }

  LoopbackServer server_;
  std::string server_address_;
  TempDir dir_;
  LogoClient client_;
  LogoAssetService service_;
};

TEST_F(LoopbackDownloads, StoresAcceptedImagesUnderTheirContentName) {
  const std::string jpeg = MakeJPEG(8, 8);
  server_.Answer("/logo.jpg", 200, jpeg);
  server_.Answer("/logo.png", 200, MakePNG(5, 5));
  server_.Redirect("/r1", "/r2");
  server_.Redirect("/r2", "http://logo.test/r3");
  server_.Redirect("/r3", "/logo.png");

  auto url = Normalize("/logo.jpg");
  ASSERT_TRUE(url) << url.error().message();
  const std::string name = logoFilename(kProfile, jpeg, "jpg");
  EXPECT_EQ(*url, std::string(kLocalLogoPrefix) + name);
  const std::string logos = dir_.path() + "/nested/logos";
  EXPECT_EQ(readBackupLogo(base::JoinPath(logos, name)).value(), jpeg);
  struct stat st;
  ASSERT_EQ(::stat(logos.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = Normalize("/logo.jpg");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *url);
  EXPECT_EQ(Entries(logos).size(), 1u);

  auto redirected = Normalize("/r1");  // three redirects are followed
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_TRUE(redirected->ends_with(".png"));
  EXPECT_EQ(Entries(logos).size(), 2u);
}

TEST_F(LoopbackDownloads, RefusesBadAnswersAndRedirects) {
  server_.Answer("/big.png", 200, MakePNG(4, 4) + std::string(6 * 1024 * 1024, '\0'));
  server_.Answer("/logo.webp", 200,
                 std::string("RIFF\x24\0\0\0WEBPVP8 ", 16) + std::string(64, '\0'));
  server_.Answer("/logo.svg", 200, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  server_.Answer("/wide.png", 200, MakePNG(9000, 10));
  server_.Answer("/fat-headers", 200, MakePNG(4, 4),
                 "X-Filler: " + std::string(40000, 'a') + "\r\n");
  server_.Redirect("/to-private", "http://10.0.0.1/logo.png");
  server_.Redirect("/to-loopback", "http://127.0.0.1/logo.png");
  server_.Redirect("/to-port", "http://logo.test:8080/logo.png");
  server_.Redirect("/c1", "/c2");
  server_.Redirect("/c2", "/c3");
  server_.Redirect("/c3", "/c4");
  server_.Redirect("/c4", "/missing");
  struct Row {
    const char* path;
    std::string want;
    int requests;
  };
  const Row rows[] = {
      {"/missing", "no se pudo descargar el logotipo (HTTP 404)", 1},
      {"/big.png", "el logotipo supera los 5 MiB", 1},
      {"/logo.webp", kNotAnImage, 1},
      {"/logo.svg", kNotAnImage, 1},
      {"/wide.png", kNotAnImage, 1},
      {"/fat-headers", kExchangeFailed, 1},
      {"/to-private", kExchangeFailed, 1},
      {"/to-loopback", kExchangeFailed, 1},
      {"/to-port", kExchangeFailed, 1},
      {"/c1", kExchangeFailed, 4},  // the fourth redirect is not followed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const int before = server_.requests();
    auto result = Normalize(row.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.want);
    EXPECT_EQ(server_.requests() - before, row.requests);
  }
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(LoopbackDownloads, ACancelledContextStopsTheDownload) {
  server_.Answer("/logo.png", 200, MakePNG(4, 4));
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto result = service_.downloadLogo(ctx, "http://logo.test/logo.png");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kExchangeFailed);
}

TEST(LogoAssetService, ProfileIdThatCannotNameALogoIsInvalid) {
  LoopbackServer server;
  server.Answer("/logo.png", 200, MakePNG(4, 4));
  TempDir dir;
  LogoClient client([](std::string_view, std::string_view) { return base::Status{}; },
                    {fmt::format("logo.test:80:127.0.0.1:{}", server.port())});
  LogoAssetService service(dir.path(), client);
  auto result = service.NormalizeLogoURL(base::Context::Background(), "../../etc",
                                         "http://logo.test/logo.png");
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrInvalidProfile));
  EXPECT_TRUE(Entries(dir.path()).empty());
}

}  // namespace
}  // namespace brivantelo::services
