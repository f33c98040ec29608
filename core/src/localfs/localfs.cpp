// What both systems share: the names of partial files, the busy test's rules, the forms of a
// scan's result and how a partial file is opened.
#include "localfs/localfs.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "localfs/localfs_internal.hpp"

namespace zunt::localfs {

namespace internal {

Error unclean_rel(std::string_view rel) {
  return Error::with(IoError{EINVAL}, fmt::format("\"{}\" is not a usable path inside the folder", rel));
}

bool usable_rel(std::string_view rel) { return !rel.empty() && model::is_clean_rel(rel); }

// The full name always comes first; a second form follows only from three characters up:
// "Report.docx" gives "~$Report.docx" and "~$port.docx", while "ab" gives "~$ab" alone.
std::vector<std::string> office_owner_names(std::string_view name) {
  std::vector<std::string> names{fmt::format("~${}", name)};
  // Word shortens long names by their first two characters.
  size_t cut = 0, chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and aren't counted, so the cut never
    // splits one: in "äöü.txt" the third character starts at byte 4.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (++chars == 3) cut = i;
  }
  if (chars >= 3) names.push_back(fmt::format("~${}", name.substr(cut)));
  return names;
}

}  // namespace internal

std::optional<BusyKind> busy_reason(const std::filesystem::path& root, std::string_view rel, int64_t mtime_ms,
                                    int64_t now) {
  // This test needs no disk access, so it runs first. A time after `now` gives a negative age and
  // counts as busy too; raising negative times to 0 keeps the subtraction from overflowing. With
  // `now` 10000, 8501 is busy and 8500 is not.
  if (now - std::max<int64_t>(mtime_ms, 0) < 1500) return BusyKind::StillBeingWritten;
  if (!model::is_clean_rel(rel)) return std::nullopt;
  const std::vector<std::string> owners = internal::office_owner_names(model::file_name(rel));
  if (internal::any_exists_in(root, model::parent_rel(rel), owners)) return BusyKind::OpenInOffice;
  // A program that writes a file may keep everyone else from reading it until it is done.
  if (internal::locked_by_another(root, rel)) return BusyKind::StillBeingWritten;
  return std::nullopt;
}

std::optional<BusyKind> busy_reason(const std::filesystem::path& root, std::string_view rel,
                                    int64_t mtime_ms) {
  return busy_reason(root, rel, mtime_ms, now_ms());
}

// "docs/a.txt" gives "docs/.a.txt.zunt-part"; without a parent no slash is put in front, so the
// result stays relative.
std::string part_rel(std::string_view rel) {
  const std::string parent = model::parent_rel(rel);
  const std::string part = fmt::format(".{}.zunt-part", model::file_name(rel));
  return parent.empty() ? part : parent + "/" + part;
}

bool is_part_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".zunt-part";
  // At least one byte must stand between the leading dot and the suffix: "..zunt-part" (11 bytes)
  // is refused. This also keeps the length computed below from wrapping around.
  if (name.size() <= kSuffix.size() + 1 || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  const std::string_view owner = name.substr(1, name.size() - kSuffix.size() - 1);
  return owner != "." && owner != ".." && owner.find('/') == std::string_view::npos;
}

// Undoes `part_rel`: "docs/.a.txt.zunt-part" gives "docs/a.txt".
std::optional<std::string> part_owner(std::string_view part) {
  const std::string name = model::file_name(part);
  if (!is_part_name(name)) return std::nullopt;
  const std::string parent = model::parent_rel(part);
  const std::string owner = name.substr(1, name.size() - 1 - std::string_view(".zunt-part").size());
  return parent.empty() ? owner : parent + "/" + owner;
}

Result<std::filesystem::path> part_path(const std::filesystem::path& root, std::string_view rel) {
  // The check is made on `rel` itself, before the added prefix and suffix can disguise a name such
  // as "..".
  if (!model::is_clean_rel(rel)) return std::unexpected(internal::unclean_rel(rel));
  return local_path(root, part_rel(rel));
}

model::LocalEntry CompactScan::entry(const ScanItem& item) const {
  model::LocalEntry e;
  e.rel = std::string(rel(item));
  e.size = item.size;
  e.mtime = item.mtime;
  e.is_dir = item.is_dir;
  return e;
}

Result<ScanResult> scan(const std::filesystem::path& root, std::string_view start,
                        const ignore::IgnoreRules& rules) {
  CompactScan compact;
  // A failed scan drops whatever `compact` had gathered, so callers never get a partial result.
  if (Status s = scan_into(root, start, rules, compact); !s) return std::unexpected(std::move(s.error()));
  ScanResult out;
  out.entries.reserve(compact.items.size());
  // One `scan_into` call filled `compact`, so copying in sequence keeps the rel order.
  for (const ScanItem& item : compact.items) out.entries.push_back(compact.entry(item));
  out.unreadable = std::move(compact.unreadable);
  out.parts = std::move(compact.parts);
  return out;
}

Result<PartialFile> PartialFile::open(const std::filesystem::path& root, std::string_view rel, Mode mode) {
  int flags = O_RDONLY;
  // Without O_CREAT a missing file is an error here, and O_APPEND puts every write at the current
  // end.
  if (mode == Mode::Append) flags = O_WRONLY | O_APPEND;
  if (mode == Mode::Create) flags = O_WRONLY | O_CREAT | O_TRUNC;
  Result<Fd> fd = open_file(root, rel, flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return PartialFile(std::move(*fd), root, std::string(rel));
}

}  // namespace zunt::localfs
