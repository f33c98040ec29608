/*
 * Translates between server paths, pair-relative paths and local paths, and tests which names may
 * appear in them. Both directions of the server translation trim the folder's trailing slashes
 * first, so they agree on what counts as the top. The way to disk goes through one gate:
 * local_path has is_clean_rel test each component with is_clean_name before it joins anything to
 * the root. The Windows name rules stand apart from that gate; the planner applies them to items
 * that are new on the server. No function keeps state between calls.
 */
#include "model/model.hpp"

#include <cerrno>

namespace zunt::model {

namespace {

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Characters that this platform's paths read as more than a name's: on Windows "\" separates
// folders as "/" does, and ":" names a drive or a file's stream, so a name holding either would lead
// to another item than the one it names.
#ifdef _WIN32
constexpr std::string_view kPathSpecial = "\\:";
#else
constexpr std::string_view kPathSpecial = "";
#endif

}  // namespace

std::string_view kind_word(EntryKind kind) { return kind == EntryKind::Dir ? "dir" : "file"; }

std::optional<EntryKind> kind_from_word(std::string_view word) {
  if (word == "file") return EntryKind::File;
  if (word == "dir") return EntryKind::Dir;
  return std::nullopt;
}

std::string parent_rel(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

std::string file_name(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

namespace {

// A folder of "/" becomes empty here, which is why the callers treat an empty folder as the
// server's top.
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string server_path(std::string_view folder, std::string_view rel) {
  folder = trim_trailing_slashes(folder);
  std::string out;
  out.reserve(folder.size() + rel.size() + 1);
  out.append(folder);
  // The root of a named folder gets no slash: "/Docs" with "" stays "/Docs", while "/" with ""
  // still yields "/".
  if (folder.empty() || !rel.empty()) {
    out.push_back('/');
    out.append(rel);
  }
  return out;
}

Result<std::filesystem::path> local_path(const std::filesystem::path& root, std::string_view rel) {
  // Must come before the joins: appending an absolute component with /= would replace the root
  // instead of extending it.
  if (!is_clean_rel(rel) || rel.find_first_of(kPathSpecial) != std::string_view::npos) {
    return std::unexpected(
        Error::with(IoError{EINVAL}, "\"" + std::string(rel) + "\" is not a usable path inside the folder"));
  }
  std::filesystem::path out = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    out /= rel.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

bool is_under(std::string_view path, std::string_view folder) {
  // The length test also keeps the index on the next line in range.
  if (!path.starts_with(folder) || path.size() <= folder.size()) return false;
  return path[folder.size()] == '/' || (!folder.empty() && folder.back() == '/');
}

std::optional<std::string_view> rel_view_of_server_path(std::string_view folder, std::string_view path) {
  folder = trim_trailing_slashes(folder);
  if (folder.empty()) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
  }
  // An empty rel is a match, the folder itself; callers must tell it apart from nullopt, which
  // means outside.
  if (path == folder) return std::string_view();
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/') {
    return path.substr(folder.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> rel_of_server_path(std::string_view folder, std::string_view path) {
  std::optional<std::string_view> rel = rel_view_of_server_path(folder, path);
  if (!rel) return std::nullopt;
  return std::string(*rel);
}

std::optional<std::string_view> windows_name_problem(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "not a valid name";
  // Unsigned, because where char is signed the UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) {
      return "contains characters Windows doesn't allow";
    }
  }
  if (name.back() == ' ' || name.back() == '.')
    return "ends with a space or a dot, which Windows doesn't allow";
  // Cut at the first dot, so "con.tar.gz" is tested as "CON".
  const std::string stem = ascii_upper(name.substr(0, name.find('.')));
  // COM1 to COM9 match; "COM0" and "COM10" do not.
  const bool numbered = stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                        stem[3] >= '1' && stem[3] <= '9';
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || numbered) {
    return "is a name Windows reserves";
  }
  return std::nullopt;
}

bool is_clean_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

bool is_clean_rel(std::string_view rel) {
  if (rel.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view name =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash is caught here: for "a/" the second round starts at the end of the text and
    // yields an empty name.
    if (!is_clean_name(name)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace zunt::model
