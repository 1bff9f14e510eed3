// Media kinds shared by everything that classifies media.
#pragma once

#include <cstdint>

namespace vorn::model {

/// The kind of a media item; no kinds are named yet.
enum class MediaType : std::int64_t {};

}  // namespace vorn::model
