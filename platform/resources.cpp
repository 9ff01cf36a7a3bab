/*
 * Looks up compiled-in resources by identifier and type in a table ended by a null id, comparing
 * both names without regard to case. LoadPictureResource maps the kind to a folder name, finds the
 * bytes there and decodes them with OleLoadPicture. It keeps the picture only when its type fits
 * the kind.
 */
#include "platform/resources.h"

#include <strings.h>

#include <string>

namespace tessary::platform {

namespace {
bool sameNoCase(std::string_view a, std::string_view b) {
    // The length check comes first, so strncasecmp compares exactly a.size() bytes of each and a
    // prefix never matches; the views need not be null-terminated.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view id, std::string_view type,
                                                          const EmbeddedResource* table) {
    // A null table means the program's own kEmbeddedResources; the first matching entry wins, so a
    // later duplicate is never returned.
    for (const EmbeddedResource* r = table ? table : detail::kEmbeddedResources; r->id; ++r) {
        if (sameNoCase(r->type, type) && sameNoCase(r->id, id))
            return std::span<const std::uint8_t>(r->data, r->size);
    }
    return std::nullopt;
}

Picture LoadPictureResource(std::string_view id, ResourceKind kind, const EmbeddedResource* table) {
    static constexpr const char* kFolders[] = {"bitmap", "icon", "cursor"};
    const int k = static_cast<int>(kind);
    if (k < 0 || k > 2) return nullptr;
    auto bytes = FindResource(id, kFolders[k], table);
    if (!bytes) return nullptr;
    Picture picture = OleLoadPicture(*bytes);
    // A resource of the wrong kind is an error, as on the platform this came from.
    if (!picture) return nullptr;
    // Icons and cursors alike must decode as PICTYPE_ICON; only Bitmap expects PICTYPE_BITMAP.
    const int expected = kind == ResourceKind::Bitmap ? PICTYPE_BITMAP : PICTYPE_ICON;
    if (picture->Type() != expected) return nullptr;
    return picture;
}

}  // namespace tessary::platform
