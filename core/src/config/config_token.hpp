// The protection of the device token's file, private to the config module; the token file's
// functions are in config.hpp. A file that does not unprotect is read as plain text, which keeps
// token files written in the clear readable.
//
// Windows: the system's data protection for the current user; the file holds exactly the bytes it
// returns. Linux: AES-256-GCM under a random 32-byte key that lives outside the state folder, in
// "$XDG_DATA_HOME/zunt-sync/" (or "~/.local/share/zunt-sync/"), so a copy of the state folder alone
// does not carry a usable token; the key is created at most once (an existing key is never
// replaced).
//
// Safe to call from several threads and processes; the token file is replaced in one rename.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zunt::config {

#ifndef _WIN32
// The folder that holds the per-user key: "$XDG_DATA_HOME/zunt-sync" when that variable holds an
// absolute path, else "$HOME/.local/share/zunt-sync"; empty when neither can be found.
std::filesystem::path key_folder();
#endif

// The protected form of `plain`. Linux: a fixed magic, a 12-byte nonce, the ciphertext and the
// 16-byte tag.
[[nodiscard]] Result<std::string> protect(std::string_view plain);
// The plain bytes of a protected blob, or an error when `blob` is not one or was not made with this
// user's key (then the caller treats the bytes as plain text).
[[nodiscard]] Result<std::string> unprotect(std::string_view blob);

}  // namespace zunt::config
