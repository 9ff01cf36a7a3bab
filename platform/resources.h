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

// Bytes of the custom resource `id` of type `type` (compared without case) in `table`, a list
// ended by an entry with a null id (null: the program's own resources).
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view id, std::string_view type,
                                                          const EmbeddedResource* table = nullptr);
// A picture resource of the given kind (assets/bitmap, assets/icon, assets/cursor); null when absent.
Picture LoadPictureResource(std::string_view id, ResourceKind kind, const EmbeddedResource* table = nullptr);

namespace detail {
extern const EmbeddedResource kEmbeddedResources[];
}

}  // namespace tessary::platform
