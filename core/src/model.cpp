#include "model.hpp"

namespace zunt::model {

std::string_view kind_word(EntryKind kind) { return kind == EntryKind::Dir ? "dir" : "file"; }

std::optional<EntryKind> kind_from_word(std::string_view word) {
  if (word == "file") return EntryKind::File;
  if (word == "dir") return EntryKind::Dir;
  return std::nullopt;
}

}  // namespace zunt::model
