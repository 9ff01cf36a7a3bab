/*
 * Draws the viewer's picture area. PaintBackground renders a freshly filled checkerboard container
 * onto the context. DrawPicture sizes the picture with ScaleImage and renders it about the area's
 * centre. FitToArea runs the same ScaleImage call with the same options, but renders into a new
 * container instead of a context.
 */
#include "imaging/picture_area.h"

namespace tessary {

namespace {
constexpr std::int32_t kCheckerSize = 20;
constexpr gdi::COLORREF kCheckerLight = 0xFFFFFF;
constexpr gdi::COLORREF kCheckerDark = 0xC0C0C0;
}  // namespace

bool PaintBackground(gdi::HDC dc, std::int32_t areaWidth, std::int32_t areaHeight) {
    c32bppDIB board;
    if (!board.InitializeDIB(areaWidth, areaHeight)) return false;
    board.CreateCheckerBoard(kCheckerSize, kCheckerLight, kCheckerDark);
    return board.Render(dc, 0, 0, 0, 0, 0, 0, 0, 0, 100, true, true, nullptr, -1, 0.0f, 0.0f);
}

bool DrawPicture(c32bppDIB& picture, gdi::HDC dc, std::int32_t areaWidth, std::int32_t areaHeight,
                 const DrawOptions& options) {
    std::int32_t newWidth = 0, newHeight = 0;
    picture.ScaleImage(areaWidth, areaHeight, newWidth, newHeight, options.scaleMode);
    // This is the centre of the fitted picture, not its left edge: area 401, width 300 gives 50 +
    // 150 = 200.
    const std::int32_t destX = (areaWidth - newWidth) / 2 + newWidth / 2;
    const std::int32_t destY = (areaHeight - newHeight) / 2 + newHeight / 2;
    return picture.Render(dc, destX, destY, newWidth, newHeight, 0, 0, 0, 0, options.opacity, true, true, nullptr,
                          options.grayScale, options.lightAdjustment, options.angle, true);
}

std::unique_ptr<c32bppDIB> FitToArea(c32bppDIB& picture, std::int32_t areaWidth, std::int32_t areaHeight,
                                     const DrawOptions& options) {
    // An empty container, or any nonzero angle, gets no pre-fitted copy.
    if (!picture.Handle() || options.angle != 0.0f) return nullptr;
    std::int32_t newWidth = 0, newHeight = 0;
    picture.ScaleImage(areaWidth, areaHeight, newWidth, newHeight, options.scaleMode);
    // Also null when the fitted size is empty or equals the picture's own size.
    if (newWidth <= 0 || newHeight <= 0 || (newWidth == picture.Width() && newHeight == picture.Height()))
        return nullptr;
    auto fitted = std::make_unique<c32bppDIB>();
    // Cleared: the resampled picture is blended onto transparent black, which leaves its
    // premultiplied pixels as they are; the second blend onto the area then does the rest.
    if (!fitted->InitializeDIB(newWidth, newHeight)) return nullptr;
    // With a null context and fitted as host, the picture is rendered into fitted's buffer, at
    // angle 0 and with the last flag false.
    if (!picture.Render(0, 0, 0, newWidth, newHeight, 0, 0, 0, 0, options.opacity, true, true, fitted.get(),
                        options.grayScale, options.lightAdjustment, 0.0f, false))
        return nullptr;
    // Carries over the alpha flag, format code and colour description.
    fitted->Alpha(picture.Alpha());
    fitted->SetImageType(picture.ImageType());
    fitted->SetColourDescription(picture.ColourDescription());
    return fitted;
}

}  // namespace tessary
