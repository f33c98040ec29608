// Whole-file reads and writes with the flushes that make a replaced file survive a crash: Windows.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/win32.hpp"

namespace zunt::base {
namespace {

namespace fs = std::filesystem;

HANDLE handle_of(NativeFile file) { return reinterpret_cast<HANDLE>(file); }
NativeFile native_of(HANDLE h) { return reinterpret_cast<NativeFile>(h); }

Result<size_t> write_some(NativeFile file, std::string_view data) {
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
  if (!WriteFile(handle_of(file), data.data(), size, &written, nullptr)) {
    return std::unexpected(last_windows_error());
  }
  return static_cast<size_t>(written);
}

Status flush_file(NativeFile file, const fs::path&) {
  if (!FlushFileBuffers(handle_of(file))) return std::unexpected(last_windows_error());
  return {};
}

// Replaces in one step, the move itself written through to disk before it returns (Windows has no
// flush of a folder's entries to do that afterwards).
Status move_over(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(last_windows_error());
  }
  return {};
}

// A new file at `path` for writing, or the error; never opens what exists there, a link included.
Result<Handle> create_new(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_windows_error());
  return h;
}

// Writes, flushes (when `flush`) and closes `file`, the file at `path`.
Status finish_file(Handle& file, const fs::path& path, std::string_view data, bool flush = true) {
  while (!data.empty()) {
    Result<size_t> n = file_calls().write(native_of(file.get()), data);
    if (!n) return std::unexpected(std::move(n.error()));
    data.remove_prefix(*n);
  }
  if (flush) {
    if (Status s = file_calls().flush(native_of(file.get()), path); !s) return s;
  }
  file.reset();
  return {};
}

// How long a move over a file waits at most for another program (a reader, a virus scanner) that
// holds the file open without letting others replace it: the move is tried again after growing
// pauses, about 1.5 s in all.
constexpr int kMoveAttempts = 10;

bool held_by_another(const Error& e) {
  const IoError* io = e.find<IoError>();
  return io != nullptr && (io->code == EACCES || io->code == EBUSY);
}

// The users that own files this process makes: its user, and the default owner of what it makes
// (the Administrators group for a program run elevated).
struct Owners {
  std::vector<unsigned char> user, owner;
  bool holds(PSID sid) {
    return (!user.empty() && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) ||
           (!owner.empty() && EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner));
  }
};

std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> out(size);
  if (size == 0 || !GetTokenInformation(token, what, out.data(), size, &size)) out.clear();
  return out;
}

// The text form ("S-1-5-21-...") of the user this process runs as.
Result<std::wstring> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_windows_error());
  Handle token(raw);
  std::vector<unsigned char> user = token_information(token.get(), TokenUser);
  if (user.empty()) return std::unexpected(last_windows_error());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return std::unexpected(last_windows_error());
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

Owners my_owners() {
  Owners out;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return out;
  Handle token(raw);
  out.user = token_information(token.get(), TokenUser);
  out.owner = token_information(token.get(), TokenOwner);
  return out;
}

uint64_t ticks(FILETIME t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// Removes the file at `path` when it is still a leftover by the rules of remove_stale_temporaries,
// through one handle: what is checked is what is removed, even if the name changes meanwhile.
void remove_if_stale(const fs::path& path, uint64_t cutoff, Owners& owners) {
  Handle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return;
  const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & not_plain) != 0 || info.nNumberOfLinks != 1) return;
  if (ticks(info.ftLastWriteTime) >= cutoff) return;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  const bool mine = owner != nullptr && owners.holds(owner);
  LocalFree(descriptor);
  if (!mine) return;
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(file.get(), FileDispositionInfo, &remove, sizeof remove);
}

}  // namespace

FileCalls& file_calls() {
  static FileCalls calls{write_some, flush_file, move_over};
  return calls;
}

Result<std::string> read_file(const fs::path& path, bool follow_links) {
  // Others may read, write, rename or replace the file meanwhile, as on Linux: a save of it in
  // another process never fails because of this read.
  Handle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr));
  if (!file) return std::unexpected(last_windows_error());
  if (!follow_links) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(last_windows_error());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return std::unexpected(io_error(ELOOP));
    }
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_windows_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status write_new_file(const fs::path& path, std::string_view data, mode_t) {
  Result<Handle> file = create_new(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (Status s = finish_file(*file, path, data); !s) {
    file->reset();
    DeleteFileW(path.c_str());
    return s;
  }
  return {};
}

Status replace_file(const fs::path& path, std::string_view data, mode_t mode) {
  return replace_file(path, data, ReplaceOptions{.mode = mode});
}

Status replace_file(const fs::path& path, std::string_view data, const ReplaceOptions& options) {
  // Every save writes a temporary file of its own, created exclusively: two saves at once that
  // shared one would write into each other's bytes, and the second move would find it gone.
  fs::path temp;
  Result<Handle> file = std::unexpected(Error(""));
  for (int attempt = 0; !file; ++attempt) {
    temp = path;
    temp += "." + detail::random_hex(detail::kRandomDigits) + ".tmp";
    file = create_new(temp);
    if (!file) {
      const IoError* io = file.error().find<IoError>();
      if (io == nullptr || io->code != EEXIST || attempt == 7)
        return std::unexpected(std::move(file.error()));
    }
  }
  if (Status s = finish_file(*file, temp, data, options.flush); !s) {
    file->reset();
    DeleteFileW(temp.c_str());
    return s;
  }
  Status moved = file_calls().rename(temp, path);
  for (int attempt = 1; !moved && held_by_another(moved.error()) && attempt < kMoveAttempts; ++attempt) {
    Sleep(static_cast<DWORD>(attempt * 30));
    moved = file_calls().rename(temp, path);
  }
  if (!moved) {
    DeleteFileW(temp.c_str());
    return moved;
  }
  if (options.remove_stale) remove_stale_temporaries(path, detail::kRandomDigits);
  return {};
}

Status create_private_folder(const fs::path& folder) {
  const fs::path leaf = folder.has_filename() ? folder : folder.parent_path();  // "state/" is "state"
  if (leaf.empty()) return {};
  if (leaf.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(leaf.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  // For this user alone, as mode 0700 makes it on Linux: full control for the user and the system,
  // inherited by everything made inside, and nothing from the folder above.
  Result<std::wstring> user = current_user_sid();
  if (!user) return std::unexpected(std::move(user.error()));
  const std::wstring rules = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + *user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return std::unexpected(last_windows_error());
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const bool made = CreateDirectoryW(leaf.c_str(), &attributes) != 0;
  const DWORD e = GetLastError();
  LocalFree(descriptor);
  if (made) return {};
  if (e != ERROR_ALREADY_EXISTS) return std::unexpected(windows_error(e));
  const DWORD attributes_now = GetFileAttributesW(leaf.c_str());
  if (attributes_now == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_windows_error());
  if ((attributes_now & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(io_error(ENOTDIR));
  return {};
}

Status remove_file(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) return std::unexpected(last_windows_error());
  return {};
}

void remove_stale_temporaries(const fs::path& path, size_t random_digits) {
  const std::string target = path_to_utf8(path.filename());
  if (target.empty()) return;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  WIN32_FIND_DATAW found{};
  const fs::path pattern = folder / "*";
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  constexpr uint64_t kTicksPerSecond = 10'000'000;  // file times count 100 ns
  const uint64_t cutoff = ticks(now) - static_cast<uint64_t>(kStaleTemporaryAge.count()) * kTicksPerSecond;
  std::vector<std::wstring> stale;
  do {
    const std::string name = from_wide(found.cFileName);
    if (!detail::is_temporary_name(name, target, random_digits)) continue;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    stale.emplace_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (stale.empty()) return;
  Owners owners = my_owners();
  for (const std::wstring& name : stale) remove_if_stale(folder / name, cutoff, owners);
}

void sync_folder(const fs::path&) {
  // Windows has no flush of a folder's entries: the moves that replace files are made with
  // MOVEFILE_WRITE_THROUGH, which returns only once the move is on disk.
}

}  // namespace zunt::base
