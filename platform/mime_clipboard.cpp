/*
 * Maps Windows metafile clipboard formats onto the MIME targets in kMetafileTargets.
 * IsFormatAvailable answers for those formats and for the raster ones. GetPicture walks the same
 * table in order and returns the first present target whose bytes load as a metafile, else the
 * raster picture the subclass supplies.
 */
#include "platform/mime_clipboard.h"

namespace tessary::platform {

namespace {

struct MetafileTarget {
    std::string_view name;
    int format;
};

// In the order GetPicture tries them.
constexpr MetafileTarget kMetafileTargets[] = {
    {"image/x-emf", CF_ENHMETAFILE},
    {"image/emf", CF_ENHMETAFILE},
    {"image/x-wmf", CF_METAFILEPICT},
    {"image/wmf", CF_METAFILEPICT},
};

}  // namespace

bool MimeClipboard::IsFormatAvailable(int format) {
    // Both raster formats share one answer because the subclass reports raster offers as a whole,
    // not per format.
    if (format == CF_BITMAP || format == CF_DIB) return OffersRaster();
    for (const MetafileTarget& target : kMetafileTargets)
        if (target.format == format && HasTarget(target.name)) return true;
    return false;
}

Picture MimeClipboard::GetPicture() {
    for (const MetafileTarget& target : kMetafileTargets) {
        if (!HasTarget(target.name)) continue;
        const std::vector<std::uint8_t> bytes = TargetBytes(target.name);
        // The bytes say which kind they are, whatever the target's name.
        const Picture picture = OleLoadPicture(bytes);
        // A target is only trusted after loading: a raster image offered under a metafile name
        // fails this type check, so the loop moves on to the next target.
        if (picture && (picture->Type() == PICTYPE_METAFILE || picture->Type() == PICTYPE_ENHMETAFILE)) return picture;
    }
    return OffersRaster() ? RasterPicture() : nullptr;
}

}  // namespace tessary::platform
