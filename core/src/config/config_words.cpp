// The words of the pair modes, first-sync policies and transfer orders, and their JSON form.

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace zunt::config {
namespace {

template <class E, size_t N>
std::optional<E> from_word(const std::array<std::string_view, N>& words, std::string_view word) {
  // The index becomes the enumerator, so the values must run from 0 in the order of the words:
  // "server-wins" at index 2 gives FirstSync value 2.
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The reverse of from_word, by the same numbering; at() throws std::out_of_range for a value
// beyond the table.
std::string_view word(model::Mode mode) { return kModeWords.at(static_cast<size_t>(mode)); }
std::string_view word(model::FirstSync first_sync) {
  return kFirstSyncWords.at(static_cast<size_t>(first_sync));
}
std::string_view word(model::TransferOrder order) { return kOrderWords.at(static_cast<size_t>(order)); }

std::optional<model::Mode> mode_from_word(std::string_view w) {
  return from_word<model::Mode>(kModeWords, w);
}
std::optional<model::FirstSync> first_sync_from_word(std::string_view w) {
  return from_word<model::FirstSync>(kFirstSyncWords, w);
}
std::optional<model::TransferOrder> order_from_word(std::string_view w) {
  return from_word<model::TransferOrder>(kOrderWords, w);
}

// ordered_json appends a new key and leaves an existing one in its place, so the order of the
// first writes decides the order in the file.
void write_mode_field(nlohmann::ordered_json& object, model::Mode mode) { object["mode"] = word(mode); }
void write_first_sync_field(nlohmann::ordered_json& object, model::FirstSync first_sync) {
  object["firstSync"] = word(first_sync);
}
void write_order_field(nlohmann::ordered_json& object, model::TransferOrder order) {
  object["order"] = word(order);
}

}  // namespace zunt::config
