// The media context: the stretch of a walk that belongs to one media item.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/media.h"

namespace vorn::scanner {

/// One media item as far as the walk knows it; only RootPath is filled today.
struct MediaContext {
  /// Walk path of the entry at which this context began; empty before the first.
  std::string RootPath;
  model::MediaType Type{};
  std::string Id;
  std::string Name;
  std::string Year;
  std::vector<std::string> Languages;

  /// Whether walkPath still belongs to this context: a plain byte prefix
  /// test, so "Movie2" belongs to the context that began at "Movie".
  [[nodiscard]] bool isValid(std::string_view walkPath) const;

  /// A readable rendering of every field, for debugging.
  [[nodiscard]] std::string String() const;
};

}  // namespace vorn::scanner
