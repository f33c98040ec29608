// Ignored items: the base of paths the ignore rules now exclude is forgotten, and they and ignored
// server rows leave the views. Private to detect/.
#pragma once

#include "base/error.hpp"
#include "config/config.hpp"
#include "engine/detect/views.hpp"
#include "engine/sync/context.hpp"
#include "ignore/ignore.hpp"

namespace zunt::engine::detect {

// Forgets the base of paths that the ignore rules now exclude and drops them, and ignored server
// rows, from the views.
zunt::Status drop_ignored(PairSync& sync, const config::PairConfig& pair, const ignore::IgnoreRules& rules,
                          Views& v);

}  // namespace zunt::engine::detect
