// Self-upgrade from the npm platform packages.
#include "selfupdate/upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <utility>

#include "selfupdate/npm.h"
#include "support/archive.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/strings.h"

namespace kestal::selfupdate {
namespace {

// Upgrades the installed executable in one pass that stops at the first error. runUpgrade asks the
// registry for the latest version and compares it with the running one; if they differ,
// downloadAndInstall picks the platform's package, reads its metadata, downloads the archive,
// checks its hash and extracts the executable into memory. Only then does installBinary choose a
// directory, write a temporary file there and rename it over the target. UpgradeEnv carries the
// transport, output stream and settings through all of this, and each layer adds its own prefix to
// an error.
constexpr std::string_view kBinaryName = "kestal";

// Keys must match what RunningPlatform builds, while the package names use npm's spelling: "amd64"
// becomes "x64" and "windows" becomes "win32". A platform without a row, such as "windows/arm64",
// gets the install-script message.
constexpr std::pair<std::string_view, std::string_view> kPlatformPackages[] = {
    {"darwin/arm64", "@kestal-network/cli-darwin-arm64"},
    {"darwin/amd64", "@kestal-network/cli-darwin-x64"},
    {"linux/arm64", "@kestal-network/cli-linux-arm64"},
    {"linux/amd64", "@kestal-network/cli-linux-x64"},
    {"freebsd/arm64", "@kestal-network/cli-freebsd-arm64"},
    {"freebsd/amd64", "@kestal-network/cli-freebsd-x64"},
    {"windows/amd64", "@kestal-network/cli-win32-x64"},
};

// Last element of a slash-separated archive path, trailing slashes ignored.
std::string_view BaseName(std::string_view path) {
  // Stopping at one character keeps "/" from shrinking to nothing. "package/bin/" becomes
  // "package/bin" and then gives "bin".
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Creates the file afresh (a stale one, or a link planted under its name, is removed
// first), writes everything, makes it executable and flushes it to disk.
Expected<void> WriteExecutable(const std::filesystem::path& path, std::string_view data) {
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something appears under the name after the unlink, so the bytes
  // go only into a newly created file. The mode given here is still reduced by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    return Fail(support::SystemError("open", path, errno));
  }
  // write may accept only part of the data: if 4 of 10 bytes are taken, the next round starts at
  // the fifth. An interrupted call is repeated with the same bytes.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(support::SystemError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // fchmod is not subject to the umask: under 077 the open would have left 0700, and this restores
  // 0755. The flush comes before the caller's rename, so the contents are on disk before the final
  // name refers to them.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(support::SystemError("write", path, err));
  }
  if (::close(fd) != 0) {
    return Fail(support::SystemError("close", path, errno));
  }
  return {};
}

}  // namespace

// Chosen by the preprocessor, so the answer describes the build target and not the machine it
// happens to run on. Some results, such as "linux/386", have no row in the package table.
std::string RunningPlatform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#elif defined(__FreeBSD__)
  std::string os = "freebsd";
#elif defined(_WIN32)
  std::string os = "windows";
#elif defined(__linux__)
  std::string os = "linux";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "/amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "/arm64";
#elif defined(__i386__)
  return os + "/386";
#elif defined(__arm__)
  return os + "/arm";
#elif defined(__riscv)
  return os + "/riscv64";
#else
  return os + "/unknown";
#endif
}

Expected<std::string> platformPackage(std::string_view platform, std::string_view install_script) {
  for (const auto& [key, package] : kPlatformPackages) {
    if (key == platform) {
      return std::string(package);
    }
  }
  // The script address is only placed in the message; nothing is run.
  return Fail("in-CLI upgrade is not available for " + std::string(platform) +
              "\nPlease update using the install script:\n  curl -fsSL " +
              std::string(install_script) + " | bash");
}

Expected<void> verifyIntegrity(std::string_view bytes, std::string_view integrity) {
  if (integrity.empty()) {
    return Fail("integrity check failed: no integrity hash provided by registry");
  }
  // Splits at the first dash: "sha512-abc" gives "sha512" and "abc", while a bare "sha512" is
  // malformed.
  const size_t dash = integrity.find('-');
  if (dash == std::string_view::npos) {
    return Fail("integrity check failed: malformed SRI string " + support::Quote(integrity));
  }
  const std::string_view algorithm = integrity.substr(0, dash);
  const std::string_view expected = integrity.substr(dash + 1);
  // The comparison is case-sensitive, so "SHA512" is refused too.
  if (algorithm != "sha512") {
    return Fail("integrity check failed: unsupported algorithm " + support::Quote(algorithm) +
                " (expected sha512)");
  }
  // Compares encoded text, so everything after the dash has to match exactly, padding included. A
  // second hash appended after a space therefore fails.
  if (support::Base64Encode(support::Sha512(bytes)) != expected) {
    // substr stops at the end of the text, so an expected value shorter than 16 characters is
    // shown whole.
    return Fail("integrity check failed: tarball hash does not match registry (expected " +
                std::string(expected.substr(0, 16)) + "...)");
  }
  return {};
}

Expected<std::string> extractBinaryFromTarball(std::string_view archive, std::string_view name) {
  KESTAL_TRY_ASSIGN(auto reader, support::TarGzReader::Open(archive), "decompress");
  while (true) {
    // An error here means the archive could not be read; an empty entry means it ended normally
    // without a match. The two give different messages.
    KESTAL_TRY_ASSIGN(const std::optional<support::TarEntry> entry, reader->Next(), "read tarball");
    if (!entry) {
      return Fail("binary " + support::Quote(name) + " not found in tarball");
    }
    // Directories and links may bear the wanted name as well, so the entry type is checked along
    // with it. The search ends at the first match, and later ones are not looked at.
    if (entry->regular && BaseName(entry->path) == name) {
      KESTAL_TRY_ASSIGN(std::string data, reader->ReadData(), "read binary from tarball");
      return data;
    }
  }
}

bool isNpmManagedPath(const std::filesystem::path& path) {
  // Both elements must be adjacent: ".../node_modules/@kestal-network/cli" matches,
  // ".../node_modules/kestal" does not.
  const std::string marker = (std::filesystem::path("node_modules") / "@kestal-network").string();
  return path.string().find(marker) != std::string::npos;
}

Expected<std::filesystem::path> resolveInstallDir(const UpgradeEnv& env) {
  // An explicit directory is returned before the npm check, so it works even when the running
  // executable belongs to npm.
  if (!env.install_dir.empty()) {
    return std::filesystem::path(env.install_dir);
  }
  if (env.executable) {
    std::error_code ec;
    // Links are resolved before the check, so a link in a bin directory that points into
    // node_modules is still recognised as npm's. With the error_code overload a vanished
    // executable does not throw but falls through to the home directory.
    const std::filesystem::path resolved = std::filesystem::canonical(*env.executable, ec);
    if (!ec) {
      if (isNpmManagedPath(resolved)) {
        return Fail(
            "this binary was installed via npm\nPlease upgrade using npm instead:\n"
            "  npm i -g @kestal-network/cli@latest");
      }
      return resolved.parent_path();
    }
  }
  if (env.home.empty()) {
    return Fail("could not determine install directory: $HOME is not defined");
  }
  return env.home / ".kestal" / "bin";
}

Expected<void> replaceBinary(const std::filesystem::path& temporary,
                             const std::filesystem::path& target) {
  // rename swaps the directory entry in one step, so whoever opens the target gets either the old
  // or the new file, not a partly written one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail(
        support::SystemError("rename " + temporary.string(), target, err).Wrap("replace binary"));
  }
  return {};
}

Expected<void> installBinary(const UpgradeEnv& env, std::string_view bytes) {
  KESTAL_TRY_ASSIGN(const std::filesystem::path dir, resolveInstallDir(env), "");
  KESTAL_TRY(support::MakeDirs(dir, 0755), "create install dir");
  const std::filesystem::path target = dir / kBinaryName;
  // Placed beside the target because rename cannot cross file systems.
  const std::filesystem::path temporary = dir / (std::string(kBinaryName) + ".tmp");
  // Covers a failed write; a failed rename is cleaned up by replaceBinary itself.
  if (auto written = WriteExecutable(temporary, bytes); !written) {
    ::unlink(temporary.c_str());
    return Fail(written.error().Wrap("write binary"));
  }
  KESTAL_TRY(replaceBinary(temporary, target), "");
  env.out << "Installed to " << target.string() << "\n";
  return {};
}

Expected<std::string> downloadTarball(support::HttpTransport& http, std::string_view url) {
  support::HttpRequest req;
  req.url = std::string(url);
  req.connect_timeout = kDownloadConnectTimeout;
  req.header_timeout = kDownloadHeaderTimeout;
  req.proxy_from_env = false;
  KESTAL_TRY_ASSIGN(support::HttpResponse resp, http.Send(req), "download failed");
  if (resp.status != 200) {
    return Fail("download returned " + std::to_string(resp.status));
  }
  // The explicit move is needed because a member of a local is not moved implicitly, and the
  // archive would be copied.
  return std::move(resp.body);
}

Expected<void> downloadAndInstall(const UpgradeEnv& env, std::string_view version) {
  // Looked up first, so an unsupported platform fails without a metadata request.
  KESTAL_TRY_ASSIGN(const std::string package, platformPackage(env.platform, env.install_script),
                    "");
  KESTAL_TRY_ASSIGN(const NpmPackageVersion meta,
                    fetchPlatformPackageMeta(env.http, env.registry, package, version),
                    "fetch package metadata");
  // Only the URL is checked here; an empty integrity string is rejected by verifyIntegrity after
  // the download.
  if (meta.dist.tarball.empty()) {
    return Fail("registry did not provide a tarball URL for " + package + "@" +
                std::string(version));
  }
  KESTAL_TRY_ASSIGN(const std::string archive, downloadTarball(env.http, meta.dist.tarball), "");
  // Nothing touches the disk before the archive is known to be the published one.
  KESTAL_TRY(verifyIntegrity(archive, meta.dist.integrity), "");
  KESTAL_TRY_ASSIGN(const std::string binary, extractBinaryFromTarball(archive, kBinaryName), "");
  return installBinary(env, binary);
}

Expected<void> runUpgrade(const UpgradeEnv& env, std::string_view running_version) {
  env.out << "Current version: " << running_version << "\n";
  KESTAL_TRY_ASSIGN(const std::string latest_raw, fetchLatestNpmVersion(env.http, env.registry),
                    "could not check for updates");
  const std::string_view running = StripV(running_version);
  // The stripped form is also used in the metadata request, so a registry answer of "v1.0.11" asks
  // for "1.0.11".
  const std::string latest(StripV(latest_raw));
  // Tests equality, not order: a differing version of either direction leads to an installation.
  if (running == latest) {
    env.out << "Already up to date.\n";
    return {};
  }
  if (running_version == "dev") {
    env.out << "Latest release: " << latest << "\n"
            << "You are running a development build. Upgrading to the latest release...\n";
  } else {
    env.out << "New version available: " << latest << " (current: " << running << ")\n"
            << "Downloading...\n";
  }
  KESTAL_TRY(downloadAndInstall(env, latest), "upgrade failed");
  env.out << "Successfully upgraded to " << latest << "\n";
  return {};
}

}  // namespace kestal::selfupdate
