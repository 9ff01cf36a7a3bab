// Program resources compiled in from assets/: custom byte resources by (identifier, type
// name), picture resources by (identifier, kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/picture.h"

namespace tessary::platform {

struct EmbeddedResource {
    const char* id;
    const char* type;
    const unsigned char* data;
    std::size_t size;
};

enum class ResourceKind : int { Bitmap = 0, Icon = 1, Cursor = 2 };

// Bytes of the custom resource `id` of type `type` (type names compare without case).
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view id, std::string_view type);
// A picture resource of the given kind (assets/bitmap, assets/icon, assets/cursor); null when absent.
Picture LoadPictureResource(std::string_view id, ResourceKind kind);

namespace detail {
extern const EmbeddedResource kEmbeddedResources[];
}

}  // namespace tessary::platform
