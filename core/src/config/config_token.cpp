// The token file: read, written and removed whole; its content protected for this user by the
// system's own means (config_protect_posix.cpp, config_protect_windows.cpp).

#include "config/config_token.hpp"

#include <cerrno>
#include <string>

#include "base/files.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace zunt::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotSignedIn = "not signed in: run `zunt-sync login` first";

}  // namespace

fs::path token_path(const fs::path& state) { return state / "token"; }

Result<std::string> read_token(const fs::path& state) {
  Result<std::string> bytes = base::read_file(token_path(state));
  if (!bytes) return fail(std::move(bytes.error()), std::string(kNotSignedIn));
  // A file that is not a blob of ours holds the token as plain text.
  Result<std::string> plain = unprotect(*bytes);
  std::string text = plain ? std::move(*plain) : std::move(*bytes);
  if (!json::is_utf8(text))
    return fail(Error("stream did not contain valid UTF-8"), std::string(kNotSignedIn));
  return std::string(trim_unicode_space(text));
}

Status write_token(const fs::path& state, std::string_view token) {
  Result<std::string> blob = protect(token);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return base::replace_file(token_path(state), *blob, 0600);
}

void delete_token(const fs::path& state) { (void)base::remove_file(token_path(state)); }

Status remove_token(const fs::path& state) {
  if (Status removed = base::remove_file(token_path(state)); !removed) {
    const IoError* io = removed.error().find<IoError>();
    if (io != nullptr && (io->code == ENOENT || io->code == ENOTDIR)) return {};
    return removed;
  }
  base::sync_folder(state);
  return {};
}

}  // namespace zunt::config
