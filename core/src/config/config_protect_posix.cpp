// The per-user protection of the token on Linux: AES-256-GCM under a key of this user's own.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "config/config_token.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

// Marks a blob and is authenticated with it, so unprotect can tell one from a plain-text token.
// With another value here, existing token files would fail that check.
constexpr std::string_view kMagic = "ZUNTTOK\x01";
constexpr size_t kKeySize = 32;
// OpenSSL's default nonce length for GCM, which is why no call sets it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyName = "token.key";

// A key that wipes itself when it goes.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  // Declaring a destructor leaves Key without an implicit move, so returning one copies the bytes
  // and the copy left behind is wiped here.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::optional<fs::path> home_folder() {
  const std::optional<std::string> home = base::env_var("HOME");
  if (home && !home->empty()) return base::path_from_utf8(*home);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  // pw_dir points into `buf`, hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// Creates `folder` and its missing parents, each readable by this user alone.
Status make_private_folders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    // EEXIST passes, so repeated calls and concurrent creators succeed; a folder that already
    // exists keeps its own mode.
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  }
  struct stat st {};
  // mkdir gives EEXIST for a plain file too, so the last part's type is checked here.
  if (stat(folder.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
  return {};
}

Result<Key> read_key(const fs::path& path) {
  Result<std::string> bytes = base::read_file(path, /*follow_links=*/false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != kKeySize) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return fail("the token key '" + base::path_to_lossy_utf8(path) + "' is damaged");
  }
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

// Writes a fresh key to a file of its own and links it into place, so that a process reading the
// key never sees a half-written one and two processes creating it at once agree on the winner.
Result<Key> create_key(const fs::path& folder) {
  if (Status made = make_private_folders(folder); !made) return std::unexpected(std::move(made.error()));
  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return fail("the system's random source failed");
  }
  // The temporary file sits in the same folder because link() can't cross file systems; the random
  // id keeps concurrent creators apart.
  const fs::path temp = folder / (std::string(".") + kKeyName + "." + new_device_id());
  const fs::path final_path = folder / kKeyName;
  const std::string_view data(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  if (Status written = base::write_new_file(temp, data, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // link() fails with EEXIST where rename() would replace the key. If A and B both get here and A
  // links first, B drops its own key and reads A's. errno is saved because unlink may overwrite
  // it.
  const int linked = link(temp.c_str(), final_path.c_str());
  const int link_errno = errno;
  unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno == EEXIST) return read_key(final_path);
    return std::unexpected(io_error(link_errno));
  }
  base::sync_folder(folder);
  return key;
}

Result<Key> load_key(bool create) {
  const fs::path folder = key_folder();
  if (folder.empty()) return fail("no folder for the token key: set HOME");
  Result<Key> key = read_key(folder / kKeyName);
  if (key || !create) return key;
  // Only a missing file leads to a new key. A damaged or unreadable one stays an error, since
  // tokens encrypted under the old key could not be decrypted with a new one.
  const IoError* io = key.error().find<IoError>();
  if (io == nullptr || io->code != ENOENT) return key;
  return create_key(folder);
}

}  // namespace

fs::path key_folder() {
  // "/data" gives "/data/zunt-sync"; "data" or an empty value falls through to the home folder.
  // The empty path returned without a home is what load_key tests for.
  const std::optional<std::string> data_home = base::env_var("XDG_DATA_HOME");
  // Relative values are to be ignored by the base-directory rules.
  if (data_home && data_home->starts_with('/')) return base::path_from_utf8(*data_home) / "zunt-sync";
  const std::optional<fs::path> home = home_folder();
  if (!home) return {};
  return *home / ".local" / "share" / "zunt-sync";
}

Result<std::string> protect(std::string_view plain) {
  Result<Key> key = load_key(/*create=*/true);
  if (!key) return fail(std::move(key.error()), "can't protect the sign-in token");
  std::string blob(kMagic);
  // GCM ciphertext is as long as its input, so the size is known up front. A 40-byte token gives 8
  // + 12 + 40 + 16 = 76 bytes: nonce at 8, ciphertext at 20, tag at 60.
  blob.resize(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + kMagic.size());
  auto* out = nonce + kNonceSize;
  // Each call draws a fresh nonce, because GCM loses its protection when a nonce repeats under the
  // same key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("the system's random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The update with a null output feeds the magic in as associated data: covered by the tag, not
  // encrypted. The tag exists only after the final call, so it is fetched last.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  if (!ok) return fail("can't protect the sign-in token: encryption failed");
  return blob;
}

Result<std::string> unprotect(std::string_view blob) {
  // The shortest blob is 36 bytes, an empty token; this check keeps the subtraction for
  // `cipher_size` from wrapping below zero.
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize || !blob.starts_with(kMagic)) {
    return fail("not a protected token");
  }
  Result<Key> key = load_key(/*create=*/false);
  if (!key) return std::unexpected(std::move(key.error()));
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data() + kMagic.size());
  const auto* cipher = nonce + kNonceSize;
  const size_t cipher_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag is handed over as a copy: the ctrl call takes a non-const pointer.
  std::array<unsigned char, kTagSize> tag{};
  std::copy_n(cipher + cipher_size, kTagSize, tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The steps mirror protect, with the same associated data. The tag must be set before the final
  // call, which does the verifying; until then `plain` holds unverified bytes, so a failure wipes
  // them.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("the token was protected for another user or is damaged");
  }
  return plain;
}

}  // namespace zunt::config
