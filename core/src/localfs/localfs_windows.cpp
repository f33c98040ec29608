// The Windows side's shared helpers: paths, times, identities, and folders held open beneath a
// pair's folder; also the reverse mapping of a watcher's path to a rel and the pair folder held for
// many reads.
#include "localfs/localfs_windows.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <cerrno>
#include <limits>

#include "base/utf8.hpp"

namespace zunt::localfs {

namespace internal {

namespace {

// The 100 ns ticks from 1601 to 1970: 11,644,473,600 seconds times 10,000,000.
constexpr int64_t kTicksTo1970 = 116444736000000000LL;
constexpr int64_t kTicksPerMs = 10000;

bool starts_with(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Opens the folder `name` in the held folder `dir`, not following it, and holds it.
Status hold_one(HeldFolder& dir, const std::string& name, std::string_view rel, bool create) {
  std::wstring path = join(dir.path, name);
  // Two rounds: the first may find the folder missing and create it, the second opens what is
  // there then. A folder just made thus passes the same link and type checks as one found.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No FILE_SHARE_DELETE: while held, nobody renames or removes it, or puts a link in its place.
    Handle h(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
      // Saved at once, because CreateDirectoryW below overwrites the thread's last error.
      const DWORD err = GetLastError();
      if (create && attempt == 0 && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) {
        // ERROR_ALREADY_EXISTS is no failure: someone else made an item of that name since the
        // open, and the next round checks what it is.
        if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          return std::unexpected(
              base::windows_error(GetLastError(), fmt::format("creating the folder {}", rel)));
        }
        continue;
      }
      return std::unexpected(base::windows_error(err, std::string(rel)));
    }
    Result<HandleInfo> info = handle_info(h.get(), rel);
    if (!info) return std::unexpected(std::move(info.error()));
    // Tested before the folder check: folder() is false for a link too, so a link would otherwise
    // be reported as ENOTDIR instead of ELOOP.
    if (info->link()) return std::unexpected(beneath_error(ELOOP, rel));
    if (!info->folder()) return std::unexpected(beneath_error(ENOTDIR, rel));
    // Handle and path change together, and only after every check, so `dir.path` names the folder
    // of the last handle held.
    dir.held.push_back(std::move(h));
    dir.path = std::move(path);
    return {};
  }
  return std::unexpected(beneath_error(ENOENT, rel));
}

}  // namespace

std::wstring long_path(const std::filesystem::path& path) {
  std::wstring text = path.native();
  if (starts_with(text, L"\\\\?\\")) return text;
  std::error_code ec;
  // Windows does not interpret "/", "." or ".." behind the extended-length prefix, so they must be
  // resolved before it is added. "C:\a\..\b\" becomes "C:\b\", loses its trailing separator and
  // ends as "\\?\C:\b"; the root "C:\" keeps its own, being three characters long.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  text = absolute.lexically_normal().make_preferred().native();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  // Must come before the UNC test, since device paths also begin with two backslashes.
  if (starts_with(text, L"\\\\?\\") || starts_with(text, L"\\\\.\\")) return text;
  // "\\server\share" loses its two backslashes and becomes "\\?\UNC\server\share".
  if (starts_with(text, L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

std::wstring join(const std::wstring& folder, std::string_view name) {
  std::wstring out = folder;
  // A drive root such as "\\?\C:\" already ends in a separator, and a doubled one is not collapsed
  // in an extended-length path.
  if (!out.empty() && out.back() != L'\\') out.push_back(L'\\');
  out += base::to_wide(name);
  return out;
}

std::optional<std::string> name_utf8(const wchar_t* name, size_t size) {
  // WideCharToMultiByte fails on a length of zero, which would make an empty name look like an
  // invalid one.
  if (size == 0) return std::string();
  const int wide_size = static_cast<int>(size);
  // The first call only measures. WC_ERR_INVALID_CHARS makes an unpaired surrogate fail instead of
  // turning into a replacement character, which could give two different names the same UTF-8.
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, wide_size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, wide_size, out.data(), n, nullptr, nullptr);
  return out;
}

int64_t to_ms(FILETIME time) {
  ULARGE_INTEGER t;
  t.LowPart = time.dwLowDateTime;
  t.HighPart = time.dwHighDateTime;
  const uint64_t ticks = t.QuadPart;
  // Must precede the subtraction: the values are unsigned, so an earlier time would wrap round to
  // a huge one.
  if (ticks < static_cast<uint64_t>(kTicksTo1970)) return 0;
  return static_cast<int64_t>((ticks - static_cast<uint64_t>(kTicksTo1970)) / kTicksPerMs);
}

int64_t to_ms(LARGE_INTEGER time) {
  if (time.QuadPart < kTicksTo1970) return 0;
  // Parts of a millisecond are dropped: 25,000 ticks past 1970 give 2.
  return (time.QuadPart - kTicksTo1970) / kTicksPerMs;
}

FILETIME file_time(int64_t ms) {
  // The largest `ms` for which the multiplication and addition below still fit in an int64_t;
  // clamping to it first keeps them from overflowing.
  constexpr int64_t kMaxMs = (std::numeric_limits<int64_t>::max() - kTicksTo1970) / kTicksPerMs;
  if (ms < 0) ms = 0;
  if (ms > kMaxMs) ms = kMaxMs;
  ULARGE_INTEGER t;
  t.QuadPart = static_cast<uint64_t>(ms * kTicksPerMs + kTicksTo1970);
  FILETIME out;
  out.dwLowDateTime = t.LowPart;
  out.dwHighDateTime = t.HighPart;
  return out;
}

std::optional<std::string> identity_of(HANDLE item) {
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(item, FileIdInfo, &id, sizeof id)) {
    // The identifier's first eight bytes are read as a little-endian number, from byte 7 down to
    // byte 0: bytes 01 02 followed by zeros give 0x201.
    uint64_t low = 0;
    for (int i = 7; i >= 0; --i) low = (low << 8) | id.FileId.Identifier[i];
    // The serial is cut to 32 bits to match the fallback below, which has no more than that, so
    // both branches write the same form: serial 0x1a2b3c4d with id 5 gives "w1a2b3c4d:5".
    return fmt::format("w{:x}:{:x}", static_cast<uint32_t>(id.VolumeSerialNumber), low);
  }
  // Reached when the volume or system does not answer FileIdInfo; the older query gives a 64-bit
  // index in two halves.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(item, &info)) return std::nullopt;
  const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return fmt::format("w{:x}:{:x}", info.dwVolumeSerialNumber, index);
}

Result<HandleInfo> handle_info(HANDLE item, std::string_view name) {
  // Everything is asked of the open handle, not of a path, so the answer stays about the item
  // opened even if its name is given to another meanwhile. The first query that fails ends the
  // call with its error.
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(item, FileBasicInfo, &basic, sizeof basic)) {
    return std::unexpected(base::windows_error(GetLastError(), std::string(name)));
  }
  HandleInfo out;
  out.attributes = basic.FileAttributes;
  out.mtime = to_ms(basic.LastWriteTime);
  // Without a reparse point the tag stays 0, and link() is false.
  if (out.attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(item, FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(base::windows_error(GetLastError(), std::string(name)));
    }
    out.reparse_tag = tag.ReparseTag;
  }
  // Folders keep size 0.
  if ((out.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(item, FileStandardInfo, &standard, sizeof standard)) {
      return std::unexpected(base::windows_error(GetLastError(), std::string(name)));
    }
    out.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  }
  return out;
}

ItemStat item_stat(HANDLE item, const HandleInfo& info) {
  ItemStat out;
  // For a link both flags are false, as file() and folder() each exclude it.
  out.is_file = info.file();
  out.is_dir = info.folder();
  out.size = info.folder() ? 0 : info.size;
  out.mtime = info.mtime;
  // An identity that cannot be read leaves the field empty and does not fail the stat.
  out.identity = identity_of(item).value_or("");
  return out;
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. Failure comes back as
// an empty Handle, so callers must read GetLastError before making another system call.
Handle open_no_follow(const std::wstring& path, DWORD access, DWORD disposition, DWORD flags) {
  return Handle(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr));
}

Result<HeldFolder> hold_folder(const std::filesystem::path& root, std::string_view rel, bool create) {
  HeldFolder out;
  out.path = long_path(root);
  // Unlike the opens in hold_one, this one lacks FILE_FLAG_OPEN_REPARSE_POINT, so a link at the
  // root is followed. It also leaves out FILE_SHARE_DELETE, and the root is held before anything
  // below it is opened, so each step starts from a folder that cannot be swapped.
  Handle h(CreateFileW(out.path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h) return std::unexpected(base::windows_error(GetLastError(), base::from_wide(root.native())));
  out.held.push_back(std::move(h));
  // On failure `out` goes out of scope and releases the folders held so far.
  if (Status s = hold_below(out, "", rel, create); !s) return std::unexpected(std::move(s.error()));
  return out;
}

Status hold_below(HeldFolder& base, std::string_view base_rel, std::string_view rel, bool create) {
  // Cuts `base_rel` and its slash off the front: "a" and "a/b/c" leave "b/c". With `rel` equal to
  // `base_rel` the min() keeps the offset within the text and nothing is left to open. The prefix
  // is cut by length and not compared, so `rel` must lie at or below `base_rel`.
  std::string_view rest = rel.substr(base_rel.empty() ? 0 : std::min(rel.size(), base_rel.size() + 1));
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Doubled or trailing slashes are passed over: "a//b/" is walked as "a/b".
    if (name.empty()) continue;
    // Each name must be one plain component. A backslash would bring in further components that
    // hold_one never checks, ".." would climb out, and a colon can name a stream of a file.
    if (name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos) {
      return std::unexpected(beneath_error(EXDEV, rel));
    }
    // When a later component fails, the folders already taken stay in `base`, and its path names
    // the last of them.
    if (Status s = hold_one(base, name, rel, create); !s) return s;
  }
  return {};
}

Error beneath_error(int err, std::string_view rel) {
  // These three share one message, while the IoError keeps the code that tells them apart.
  if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
    return Error::with(IoError{err}, fmt::format("{}: a link or a file is in the way", rel));
  }
  return io_error(err, std::string(rel));
}

std::optional<std::wstring> final_path(HANDLE item) {
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n = GetFinalPathNameByHandleW(item, out.data(), static_cast<DWORD>(out.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    // On success the count leaves out the terminating null and is below the buffer size; when the
    // buffer is too small it is the size needed. The loop then grows the buffer and asks again, a
    // limited number of times because the path can change between calls.
    if (n < out.size()) {
      out.resize(n);
      if (!starts_with(out, L"\\\\?\\")) out = L"\\\\?\\" + out;
      return out;
    }
    out.resize(n + 1);
  }
  return std::nullopt;
}

// Opens by the full path in one step and checks afterwards, where hold_folder secures each folder
// beforehand. `root_final` must come from final_path, since the comparison at the end needs both
// paths in the same form.
Result<Handle> open_verified(const std::wstring& root_final, std::string_view rel, DWORD access,
                             DWORD flags) {
  if (!usable_rel(rel) || rel.find_first_of("\\:") != std::string_view::npos) {
    return std::unexpected(unclean_rel(rel));
  }
  std::wstring path = root_final;
  size_t at = 0;
  // Appends one component per round: "a/b" adds "a", moves `at` to 2, adds "b" and stops, as no
  // slash follows.
  while (at <= rel.size()) {
    const size_t slash = rel.find('/', at);
    const std::string_view name =
        rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    path = join(path, name);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  Handle h = open_no_follow(path, access, OPEN_EXISTING, flags);
  if (!h) return std::unexpected(base::windows_error(GetLastError(), std::string(rel)));
  Result<HandleInfo> info = handle_info(h.get(), rel);
  if (!info) return std::unexpected(std::move(info.error()));
  // The path comparison below cannot catch this case: the link itself was opened, so its final
  // path is the expected one.
  if (info->link()) return std::unexpected(Error::with(IoError{ELOOP}, fmt::format("{}: a link", rel)));
  // What was opened must be the item below the pair's folder itself: a folder on the way that is
  // (or became) a link leads elsewhere, and then the final path differs.
  const std::optional<std::wstring> reached = final_path(h.get());
  // Letter case is ignored because the final path carries the spelling on disk: a `rel` of
  // "docs/a.txt" still matches "Docs\A.txt".
  if (!reached || CompareStringOrdinal(reached->data(), static_cast<int>(reached->size()), path.data(),
                                       static_cast<int>(path.size()), TRUE) != CSTR_EQUAL) {
    return std::unexpected(beneath_error(ELOOP, rel));
  }
  return h;
}

Status copy_handle(HANDLE in, HANDLE out, std::string_view name) {
  constexpr DWORD kBuffer = DWORD{1} << 20;
  std::unique_ptr<char[]> buf(new char[kBuffer]);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf.get(), kBuffer, &n, nullptr)) {
      return std::unexpected(base::windows_error(GetLastError(), fmt::format("reading {}", name)));
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) return {};
    // WriteFile may take fewer bytes than offered, so the rest is offered again from `done` on.
    for (DWORD done = 0; done < n;) {
      DWORD w = 0;
      if (!WriteFile(out, buf.get() + done, n - done, &w, nullptr) || w == 0) {
        return std::unexpected(base::windows_error(GetLastError(), "writing"));
      }
      done += w;
    }
  }
}

bool any_exists_in(const std::filesystem::path& root, std::string_view folder_rel,
                   const std::vector<std::string>& names) {
  // Held until the return, so all names are looked up in the same folder. Nothing is created, and
  // a folder that cannot be held counts as holding none of the names.
  Result<HeldFolder> folder = hold_folder(root, folder_rel);
  if (!folder) return false;
  for (const std::string& name : names) {
    // Asks about the name itself without following a link, so a link whose target is gone still
    // counts as existing.
    if (GetFileAttributesW(join(folder->path, name).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  }
  return false;
}

bool locked_by_another(const std::filesystem::path& root, std::string_view rel) {
  const Handle dir(CreateFileW(long_path(root).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return false;
  const std::optional<std::wstring> root_final = final_path(dir.get());
  if (!root_final) return false;
  // Tries a real read open and drops the handle again. It shares every mode, yet another program's
  // handle that does not share reading still makes it fail.
  const Result<Handle> file = open_verified(*root_final, rel, GENERIC_READ);
  if (file) return false;
  const IoError* io = file.error().find<IoError>();
  // Other errors, such as a missing file or a link on the way, do not count as a lock.
  return io != nullptr && io->code == EBUSY;
}

}  // namespace internal

// Compares component by component, so "C:\pair2" is not under "C:\pair". Root "C:\pair" and path
// "\\?\c:\pair\a\b.txt" give "a/b.txt"; the root itself gives an empty rel, while a path outside
// gives none.
std::optional<std::string> rel_under_root(const std::filesystem::path& root,
                                          const std::filesystem::path& path) {
  // The extended-length prefix names the same place: a path in either form maps alike.
  const auto plain = [](const std::filesystem::path& p) {
    std::wstring text = p.native();
    // Must be tested before the shorter prefix, which it also starts with. "\\?\UNC\server\share"
    // loses eight characters and gets its two backslashes back.
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + text.substr(8));
    if (text.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(text.substr(4));
    return p;
  };
  const std::filesystem::path r_path = plain(root);
  const std::filesystem::path p_path = plain(path);
  // A drive letter matches in either letter case; every other component exactly.
  const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    const std::wstring& x = a.native();
    const std::wstring& y = b.native();
    if (x.size() == 2 && y.size() == 2 && x[1] == L':' && y[1] == L':') {
      return CompareStringOrdinal(x.data(), 1, y.data(), 1, TRUE) == CSTR_EQUAL;
    }
    return x == y;
  };
  auto r = r_path.begin();
  auto p = p_path.begin();
  // Iterating a path also yields its root separator and an empty element for a trailing one;
  // skipping them on both sides makes "C:\pair\" equal to "C:\pair".
  const auto skip_empty = [](auto& it, const auto& end) {
    while (it != end && (it->empty() || it->native() == L"\\" || it->native() == L"/")) ++it;
  };
  for (;;) {
    skip_empty(r, r_path.end());
    skip_empty(p, p_path.end());
    if (r == r_path.end()) break;
    if (p == p_path.end() || !same(*r, *p)) return std::nullopt;
    ++r;
    ++p;
  }
  std::string rel;
  for (; p != p_path.end(); ++p) {
    const std::wstring& wide = p->native();
    if (wide.empty() || wide == L"\\" || wide == L"/") continue;
    std::optional<std::string> name = internal::name_utf8(wide.data(), wide.size());
    // Paths are not normalised here, so a dot component would make a rel that names some other
    // place; it is refused, as is a name without valid UTF-8.
    if (!name || *name == "." || *name == "..") return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel.append(*name);
  }
  return rel;
}

Result<RootDir> RootDir::open(const std::filesystem::path& root) {
  const std::wstring path = internal::long_path(root);
  // Shares deletion, unlike the folders of a HeldFolder, so others can rename or remove the folder
  // while it is open.
  internal::Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, internal::kShareAll,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(base::windows_error(GetLastError(), base::from_wide(root.native())));
  // Held as a C runtime descriptor, as the surface hands it out; it closes the handle.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY | _O_BINARY);
  // Until the release below `h` still owns the handle, so a failure here closes it; after it the
  // descriptor is the sole owner, and nothing closes the handle twice.
  if (fd < 0) return std::unexpected(io_error(errno, base::from_wide(root.native())));
  (void)h.release();
  return RootDir(std::make_shared<const Fd>(fd));
}

// Opens twice: once following links, to learn whether anything is reached, and once without, to
// see what the path itself is. A link with a missing target is therefore Gone, and a link to a
// folder is Other.
PathKind path_kind(const std::filesystem::path& path) {
  const std::wstring wide = internal::long_path(path);
  const internal::Handle followed(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!followed) return PathKind::Gone;
  const internal::Handle own = internal::open_no_follow(wide, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
  if (!own) return PathKind::Other;
  const Result<internal::HandleInfo> info = internal::handle_info(own.get(), "");
  return info && info->folder() ? PathKind::Folder : PathKind::Other;
}

std::string file_identity_of(uint64_t device, uint64_t inode) {
  // Device 2049 and inode 255 give "i801:ff". The leading "i" keeps these apart from the "w"
  // strings of identity_of.
  return fmt::format("i{:x}:{:x}", device, inode);
}

int64_t now_ms() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // The same conversion as for file times, so the result compares directly with an item's mtime.
  return internal::to_ms(now);
}

}  // namespace zunt::localfs
