// Conversions between text and file-system paths. Every rel, configured folder and state-folder path
// goes between its UTF-8 text and `std::filesystem::path` through these, never through the path's
// own narrow forms (`string()`, or `native()` taken as text): on Windows a path is UTF-16 and its
// narrow forms are in the ANSI code page, or throw.
//
// Linux: a path is bytes, and both directions keep them as they are (a name may hold bytes that are
// not UTF-8). Windows: text is read as UTF-8 and a path written as UTF-8, with an unpaired surrogate
// (which a Windows name may hold) written in the form that `base::utf16_from_utf8` reads back; such
// text is not valid UTF-8, so `is_utf8` tells those names apart on both systems alike. On both, text
// that comes out of `path_to_utf8` goes back in to the same path. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zunt::base {

// The path that `text` names. On Windows, a part of `text` that is neither UTF-8 nor an unpaired
// surrogate written as above becomes U+FFFD (such text never comes out of `path_to_utf8`).
std::filesystem::path path_from_utf8(std::string_view text);

// The text of `path`, without loss: `path_from_utf8(path_to_utf8(p)) == p`. It is not valid UTF-8
// when the name is not valid Unicode; see `path_to_lossy_utf8` for text that must be UTF-8.
std::string path_to_utf8(const std::filesystem::path& path);

// The text of `path` as valid UTF-8, each part that is not UTF-8 replaced by U+FFFD: for messages,
// logs and the files written for people and servers (status, device report), never to name a file
// again.
std::string path_to_lossy_utf8(const std::filesystem::path& path);

}  // namespace zunt::base
