// The operations that change a pair's items on Windows: every folder on the way is held open while
// it is used, so that none can turn into a link, and the item itself is opened without following a
// reparse point. Renames never replace, except a partial file and a verified copy put in place.
#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "localfs/localfs.hpp"
#include "localfs/localfs_windows.hpp"

namespace zunt::localfs {

namespace internal {

Result<Handle> open_regular(const HeldFolder& dir, const std::string& name, DWORD access, DWORD disposition,
                            std::string_view rel, DWORD flags) {
  Handle h = open_no_follow(join(dir.path, name), access, disposition, flags);
  if (!h) return std::unexpected(base::windows_error(GetLastError(), std::string(rel)));
  Result<HandleInfo> info = handle_info(h.get(), rel);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->link()) return std::unexpected(Error::with(IoError{ELOOP}, fmt::format("{}: a link", rel)));
  if (!info->file()) {
    return std::unexpected(Error::with(IoError{EINVAL}, fmt::format("{}: not a regular file", rel)));
  }
  return h;
}

}  // namespace internal

using internal::Handle;
using internal::HeldFolder;
using internal::open_regular;
using internal::usable_rel;

namespace {

Error already_exists(std::string_view rel) {
  return Error::with(IoError{EEXIST}, fmt::format("{} already exists", rel));
}

bool answers(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The identity of what `path` names, links followed; none when it can't be read.
std::optional<std::string> identity_at(const std::wstring& path) {
  const Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, internal::kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::nullopt;
  return internal::identity_of(h.get());
}

// True when both names answer (links followed) and are the same file.
bool same_file(const std::wstring& a, const std::wstring& b) {
  const std::optional<std::string> x = identity_at(a);
  const std::optional<std::string> y = identity_at(b);
  return x && y && *x == *y;
}

// Renames without replacing; 0 or the Windows error.
DWORD move_noreplace(const std::wstring& from, const std::wstring& to) {
  return MoveFileExW(from.c_str(), to.c_str(), 0) ? 0 : GetLastError();
}

bool exists_error(DWORD err) { return err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS; }

// Second half of a case-only rename: ".{name}.zunt-rename" → the target, undone on failure.
Status finish_case_rename(const std::wstring& from, const std::wstring& step, const std::wstring& to,
                          std::string_view to_rel) {
  const DWORD err = move_noreplace(step, to);
  if (err == 0) return {};
  (void)move_noreplace(step, from);
  if (exists_error(err)) return std::unexpected(already_exists(to_rel));
  return std::unexpected(base::windows_error(err, std::string(to_rel)));
}

// The open flags of the surface as CreateFileW's access and disposition.
struct OpenMode {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  int crt = _O_BINARY;
};

std::optional<OpenMode> open_mode(int flags) {
  OpenMode m;
  switch (flags & (O_RDONLY | O_WRONLY | O_RDWR)) {
    case O_RDONLY:
      m.access = GENERIC_READ;
      m.crt |= _O_RDONLY;
      break;
    case O_WRONLY:
      // Reading attributes is needed to check what was opened.
      m.access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      m.crt |= _O_WRONLY;
      break;
    case O_RDWR:
      m.access = GENERIC_READ | GENERIC_WRITE;
      m.crt |= _O_RDWR;
      break;
    default:
      return std::nullopt;
  }
  if ((flags & (O_CREAT | O_EXCL | O_TRUNC | O_APPEND)) != 0 && m.access == GENERIC_READ) return std::nullopt;
  if (flags & O_APPEND) m.crt |= _O_APPEND;
  // Never CREATE_ALWAYS or TRUNCATE_EXISTING: those would act on a link before it could be refused.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    m.disposition = CREATE_NEW;
  } else if (flags & O_CREAT) {
    m.disposition = OPEN_ALWAYS;
  }
  return m;
}

Status truncate(HANDLE h, std::string_view rel) {
  FILE_END_OF_FILE_INFO end{};
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(base::windows_error(GetLastError(), std::string(rel)));
  }
  return {};
}

}  // namespace

Status move_local(const std::filesystem::path& root, std::string_view from, std::string_view to) {
  if (!usable_rel(from)) return std::unexpected(internal::unclean_rel(from));
  if (!usable_rel(to)) return std::unexpected(internal::unclean_rel(to));
  // Folders created for the target stay even when the move then fails.
  Result<HeldFolder> to_dir = internal::hold_folder(root, model::parent_rel(to), true);
  if (!to_dir) return fail(std::move(to_dir.error()), fmt::format("making the folder for {}", to));
  Result<HeldFolder> from_dir = internal::hold_folder(root, model::parent_rel(from));
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  const std::wstring source = internal::join(from_dir->path, model::file_name(from));
  const std::wstring target = internal::join(to_dir->path, model::file_name(to));

  bool case_only = false;
  if (from != to) {
    if (model::lower_case(from) == model::lower_case(to)) {
      case_only = true;
    } else if (answers(target) && !exists_exact_case(root, to)) {
      // Something answers only under another letter case: the source itself, or another item.
      case_only = same_file(source, target);
    }
  }

  if (!case_only) {
    if (answers(target)) return std::unexpected(already_exists(to));
    const DWORD err = move_noreplace(source, target);
    if (exists_error(err)) return std::unexpected(already_exists(to));
    if (err != 0) return std::unexpected(base::windows_error(err, fmt::format("moving {} to {}", from, to)));
    return {};
  }

  // A folder that tells letter case apart may hold both names as different items.
  if (exists_exact_case(root, to) && !same_file(source, target)) return std::unexpected(already_exists(to));
  const std::string step_name = fmt::format(".{}.zunt-rename", model::file_name(to));
  const std::wstring step = internal::join(to_dir->path, step_name);
  const DWORD err = move_noreplace(source, step);
  if (exists_error(err)) {
    const std::string parent = model::parent_rel(to);
    return std::unexpected(already_exists(parent.empty() ? step_name : parent + "/" + step_name));
  }
  if (err != 0) return std::unexpected(base::windows_error(err, fmt::format("moving {} to {}", from, to)));
  return finish_case_rename(source, step, target, to);
}

Result<Fd> open_file(const std::filesystem::path& root, std::string_view rel, int flags) {
  if (!usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  const std::optional<OpenMode> mode = open_mode(flags);
  if (!mode)
    return std::unexpected(Error::with(IoError{EINVAL}, fmt::format("{}: unsupported open flags", rel)));
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (!dir) return std::unexpected(std::move(dir.error()));
  Result<Handle> h = open_regular(*dir, model::file_name(rel), mode->access, mode->disposition, rel);
  if (!h) return std::unexpected(std::move(h.error()));
  if (flags & O_TRUNC) {
    if (Status s = truncate(h->get(), rel); !s) return std::unexpected(std::move(s.error()));
  }
  // Handed out as a C runtime descriptor, which closes the handle with it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h->get()), mode->crt);
  if (fd < 0) return std::unexpected(io_error(errno, std::string(rel)));
  (void)h->release();
  return Fd(fd);
}

Status make_folders(const std::filesystem::path& root, std::string_view rel) {
  if (rel.empty()) return {};
  if (!model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<HeldFolder> dir = internal::hold_folder(root, rel, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return {};
}

Result<size_t> read_file_at(const std::filesystem::path& root, std::string_view rel, uint64_t offset,
                            std::span<char> buffer) {
  Result<Fd> fd = open_file(root, rel, O_RDONLY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd->get()));
  size_t got = 0;
  while (got < buffer.size()) {
    // The position of each read goes with it, as pread's does.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(buffer.size() - got, DWORD{1} << 30));
    DWORD n = 0;
    if (!ReadFile(h, buffer.data() + got, chunk, &n, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return std::unexpected(base::windows_error(err));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

namespace {

// Sets only the last-write time of the open file; creation and last-access times stay.
Status stamp(HANDLE h, int64_t ms, std::string_view name) {
  const FILETIME time = internal::file_time(ms);
  if (!SetFileTime(h, nullptr, nullptr, &time))
    return std::unexpected(base::windows_error(GetLastError(), std::string(name)));
  return {};
}

}  // namespace

Status set_mtime(const std::filesystem::path& path, int64_t ms) {
  const std::string name = base::from_wide(path.native());
  Handle h = internal::open_no_follow(internal::long_path(path), GENERIC_WRITE, OPEN_EXISTING);
  if (!h) return std::unexpected(base::windows_error(GetLastError(), name));
  Result<internal::HandleInfo> info = internal::handle_info(h.get(), name);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->link()) return std::unexpected(Error::with(IoError{ELOOP}, fmt::format("{}: a link", name)));
  return stamp(h.get(), ms, name);
}

Result<ItemStat> set_mtime(const std::filesystem::path& root, std::string_view rel, int64_t ms) {
  // The time is set and read back through one handle opened beneath the pair's folder.
  if (!usable_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(rel));
  if (!dir) return std::unexpected(std::move(dir.error()));
  Result<Handle> h =
      open_regular(*dir, model::file_name(rel), GENERIC_WRITE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, rel);
  if (!h) return std::unexpected(std::move(h.error()));
  if (Status s = stamp(h->get(), ms, rel); !s) return std::unexpected(std::move(s.error()));
  Result<internal::HandleInfo> info = internal::handle_info(h->get(), rel);
  if (!info) return std::unexpected(std::move(info.error()));
  return internal::item_stat(h->get(), *info);
}

namespace {

// A temporary file of its own beside `name` in the held folder, created exclusively; its name
// matches the partial files' ignore pattern, so that a scan never reports one left behind.
std::optional<std::pair<Handle, std::wstring>> create_temporary(const HeldFolder& dir,
                                                                const std::string& name) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp =
        fmt::format(".{}.{:x}-{:x}.zunt-part", name, static_cast<uint64_t>(GetCurrentProcessId()),
                    counter.fetch_add(1, std::memory_order_relaxed));
    const std::wstring path = internal::join(dir.path, temp);
    Handle h(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h) return std::make_pair(std::move(h), path);
    if (!exists_error(GetLastError())) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_verified_file(std::filesystem::path root, std::string target,
                                               std::filesystem::path source_root, std::string source,
                                               std::string expected_hash) {
  if (!usable_rel(target) || !usable_rel(source)) return std::nullopt;
  const Handle source_dir(CreateFileW(internal::long_path(source_root).c_str(), FILE_READ_ATTRIBUTES,
                                      internal::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                      nullptr));
  if (!source_dir) return std::nullopt;
  const std::optional<std::wstring> source_final = internal::final_path(source_dir.get());
  if (!source_final) return std::nullopt;
  Result<Handle> in = internal::open_verified(*source_final, source, GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!in) return std::nullopt;
  Result<internal::HandleInfo> info = internal::handle_info(in->get(), source);
  if (!info || !info->file()) return std::nullopt;
  Result<HeldFolder> dir = internal::hold_folder(root, model::parent_rel(target), true);
  if (!dir) return std::nullopt;
  std::optional<std::pair<Handle, std::wstring>> temp = create_temporary(*dir, model::file_name(target));
  if (!temp) return std::nullopt;
  Result<std::string> hash = std::unexpected(Error("not copied"));
  LARGE_INTEGER start{};
  if (internal::copy_handle(in->get(), temp->first.get(), source) && FlushFileBuffers(temp->first.get()) &&
      SetFilePointerEx(temp->first.get(), start, nullptr, FILE_BEGIN)) {
    hash = internal::hash_handle(temp->first.get(), source);
  }
  temp->first.reset();
  // Only checked content replaces the target; anything else leaves it as it was.
  const std::wstring target_path = internal::join(dir->path, model::file_name(target));
  if (hash && *hash == expected_hash &&
      MoveFileExW(temp->second.c_str(), target_path.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::move(*hash);
  }
  DeleteFileW(temp->second.c_str());
  return std::nullopt;
}

}  // namespace zunt::localfs
