// The media context's prefix test, and its rendering for debugging.
#include "scanner/model.h"

#include <string>

namespace vorn::scanner {

// An empty RootPath needs its own check: every string starts with the empty one, so a context not
// yet begun would otherwise claim every path.
bool MediaContext::isValid(std::string_view walkPath) const {
  return !RootPath.empty() && walkPath.starts_with(RootPath);
}

std::string MediaContext::String() const {
  std::string out;
  auto field = [&](std::string_view name, std::string_view value, bool quote) {
    // Only the first field finds out empty, so it opens the brace and later ones add the comma.
    out.append(out.empty() ? "{" : ", ").append(name).append(": ");
    if (quote) out.push_back('"');
    out.append(value);
    if (quote) out.push_back('"');
  };
  field("RootPath", RootPath, true);
  // The temporary string outlives the call, so the view of it stays good.
  field("Type", std::to_string(static_cast<long long>(Type)), false);
  field("Id", Id, true);
  field("Name", Name, true);
  field("Year", Year, true);
  std::string languages = "[";
  for (const std::string& language : Languages) {
    // Size 1 is the bracket alone: no languages give [], two give ["en", "fr"].
    if (languages.size() > 1) languages.append(", ");
    languages.append("\"").append(language).append("\"");
  }
  languages.push_back(']');
  field("Languages", languages, false);
  out.push_back('}');
  return out;
}

}  // namespace vorn::scanner
