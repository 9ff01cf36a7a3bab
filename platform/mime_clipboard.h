// A clipboard whose contents come as MIME targets, as on the Linux desktop. Office suites put
// drawings there as metafiles (image/x-emf, image/emf, image/x-wmf, image/wmf): those are
// offered as CF_ENHMETAFILE and CF_METAFILEPICT and read into metafile pictures, ahead of any
// raster rendering the owner offers beside them. Raster targets are the implementation's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/user_interface.h"

namespace tessary::platform {

class MimeClipboard : public Clipboard {
public:
    bool IsFormatAvailable(int format) override;
    // The first metafile target whose bytes load (enhanced before Windows metafiles), else the
    // raster picture.
    Picture GetPicture() override;

protected:
    virtual bool HasTarget(std::string_view target) const = 0;
    // The target's bytes; empty when the owner does not deliver them.
    virtual std::vector<std::uint8_t> TargetBytes(std::string_view target) = 0;
    // Whether a raster picture is offered (CF_BITMAP / CF_DIB), and that picture.
    virtual bool OffersRaster() const = 0;
    virtual Picture RasterPicture() = 0;
};

}  // namespace tessary::platform
