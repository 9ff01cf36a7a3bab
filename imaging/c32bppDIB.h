// c32bppDIB: the one picture type. Width x Height pixels, 4 bytes each (blue, green, red,
// alpha), colours premultiplied by alpha, rows bottom-up without padding, held in a bitmap
// section of the drawing-surface layer. The implementation is split by topic:
//   dib_container.cpp    buffer, drawing context, swap, capability flags
//   dib_pixels.cpp       pixels in the caller's layout (get, set, import), alpha values
//   formats/dib_loading.cpp  format detection and every loader (beside the decoders it picks)
//   formats/dib_saving.cpp   writers and the PNG property store
//   formats/ico/icon_sizes.cpp  the sizes of the icon file a picture came from
//   dib_rendering.cpp    Render and RenderRotated: which drawing path a call takes
//   dib_compositing.cpp  the software blend onto a drawing context or another container
//   dib_scaling.cpp      ScaleImage, Resize, CopyImageTo; resampling, mirroring, light adjustment
//   dib_text.cpp         text drawn with the glyph coverage as alpha
//   dib_tiling.cpp       checkerboard, trimming to the visible part, tiling
//   dib_effects.cpp      pixel effects in place and the drop shadow
//   dib_regions.cpp      the alpha mask and the region of the visible pixels
//   render_internal.h    the software drawing path's internal routines, shared by the above
//   quarter_turn.*       exact quarter turns of the pixels, for saving a turned picture
//   picture_area.*       the checkerboard and the picture fitted and centred over it
//   format_caption.*     the caption naming a picture's source format
//   alpha_classification.*  no alpha, straight or premultiplied: the judgement of foreign rows
//   png_value.h          the values of the PNG property store
//   grey_formulas.*      the colour weights every greying operation uses
//   file_helpers.*       file and array helpers of the loaders and writers
//   simd/kernels*        the pixel loops with vector versions, chosen once per process;
//   simd/scalar.cpp      their scalar references
// Below: base/ (byte reader, checked sizes, load errors and cancel, pixel rules, file I/O);
// platform/ (surfaces, the platform loaders, exif, the metafile interpreter in metafile/, the
// imaging library facade, file replacement). docs/ARCHITECTURE.md has the whole map.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imaging/png_value.h"
#include "base/decode_result.h"
#include "imaging/colour/colour_description.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "platform/resources.h"

namespace tessary {

namespace platform {
class cGDIPlus;
}
class cPNGwriter;

enum SourceFormat : std::int32_t {
    srcNothing = -1,
    srcBlank = 0,
    srcStdBitmap = 1,
    srcWmf = 2,
    srcStdIcon = 3,
    srcEmf = 4,
    srcStdCursor = 5,
    srcBitmapArgb = 6,
    srcBitmapPargb = 7,
    srcAlphaIcon = 8,
    srcGif = 9,
    srcPng = 10,
    srcPngIcon = 11,
    srcAlphaCursor = 12,
    srcCheckerboard = 64,
    srcTga = 128,
};

// Capability flags, by bit value.
enum CapabilityFlag : std::uint32_t {
    capUseAlphaBlend = 1,
    capGdiPlus = 2,
    capAlphaBlendNative = 8,
    capAlphaBlendLegacy = 16,
    capNoAlphaBlend = 32,
    capNtFamily = 64,
};

// What a platform reports at creation. On Linux every drawing path is available.
constexpr std::uint32_t kPlatformCapabilities = capUseAlphaBlend | capAlphaBlendNative | capNtFamily;  // 73

// A resource identifier or section: a number or a text.
using ResourceKey = std::variant<std::int32_t, std::string>;

class c32bppDIB {
public:
    c32bppDIB();
    // Only for tests of the capability rules: starts with the given flags instead of the platform's.
    explicit c32bppDIB(std::uint32_t capabilityFlags);
    ~c32bppDIB();
    c32bppDIB(const c32bppDIB&) = delete;
    c32bppDIB& operator=(const c32bppDIB&) = delete;

    // --- Properties ---------------------------------------------------------------------
    bool Alpha() const { return alpha_; }
    void Alpha(bool isAlpha) { alpha_ = isAlpha; }
    bool HighQualityInterpolation() const { return highQuality_; }
    void HighQualityInterpolation(bool Value) { highQuality_ = Value; }
    std::int32_t ImageType() const { return imageType_; }
    bool ManageOwnDC() const { return manageOwnDC_; }
    void ManageOwnDC(bool bManage);
    bool isAlphaBlendFriendly() const { return (flags_ & capUseAlphaBlend) != 0; }
    void isAlphaBlendFriendly(bool Enabled);
    bool isGDIplusEnabled() const { return (flags_ & capGdiPlus) != 0; }
    void isGDIplusEnabled(bool Enabled);
    std::uintptr_t gdiToken() const { return gdiToken_; }
    void gdiToken(std::uintptr_t Token);
    const std::any& Tag() const { return tag_; }
    void Tag(std::any vValue) { tag_ = std::move(vValue); }
    bool KeepGDIplusActive() const { return keepGdiplus_; }
    void KeepGDIplusActive(bool keepActive);
    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    std::uint8_t* BitsPointer() const { return bits_; }
    std::int32_t scanWidth() const { return width_ * 4; }
    gdi::HBITMAP Handle() const { return handle_; }
    bool isZlibEnabled() const;
    std::uint32_t CapabilityFlags() const { return flags_; }

    // --- Buffer -------------------------------------------------------------------------
    bool InitializeDIB(std::int32_t Width, std::int32_t Height);
    void DestroyDIB();
    void EraseDIB();
    gdi::HDC LoadDIBinDC(bool bLoad);
    void SwapDIBs(c32bppDIB* SwapFromDIB);
    bool GetOrginalFormat(std::vector<std::uint8_t>& outStream) const;
    std::uintptr_t CreateGDIplusToken();
    bool DestroyGDIplusToken(std::uintptr_t Token);

    // --- Loading ------------------------------------------------------------------------
    bool LoadPicture_File(const std::string& FileName, std::int32_t iconCx = 0, std::int32_t iconCy = 0,
                          bool SaveFormat = false, std::int32_t iconBitDepth = 32);
    // The caller's array is used in place (and replaced by PNG data when only the imaging
    // library could read it and SaveFormat asks for the bytes).
    bool LoadPicture_Stream(std::vector<std::uint8_t>& inStream, std::int32_t iconCx = 0,
                            std::int32_t iconCy = 0, std::int32_t streamStart = 0,
                            std::int32_t streamLength = 0, bool SaveFormat = false,
                            std::int32_t iconBitDepth = 32);
    // ResSection text: a custom resource of that type; number: 0 bitmap, 1 icon, 2 cursor.
    // ResGlobal: another resource table to read from (null: the program's own).
    bool LoadPicture_Resource(const ResourceKey& ResIndex, const ResourceKey& ResSection,
                              const platform::EmbeddedResource* ResGlobal = nullptr,
                              std::int32_t iconCx = 0, std::int32_t iconCy = 0,
                              std::int32_t streamStart = 0, std::int32_t streamLength = 0,
                              std::int32_t iconBitDepth = 32);
    bool LoadPicture_StdPicture(const platform::Picture& Picture);
    bool LoadPicture_ByHandle(gdi::HGDIOBJ Handle);
    bool LoadPicture_ClipBoard();
    bool LoadPicture_FromOrignalFormat(std::int32_t iconCx = 0, std::int32_t iconCy = 0,
                                       std::int32_t iconBitDepth = 0);
    // Why the last load answered False ("damaged PNG: CRC mismatch in IDAT"); empty after a
    // load that succeeded.
    const std::string& LastLoadError() const { return loadError_; }
    // The message the last decode would have shown, when it ran off the user interface's
    // thread (which alone shows messages); the caller shows it there. Empty otherwise.
    const std::string& LoadMessage() const { return loadMessage_; }

    // --- Scaling and drawing -------------------------------------------------------------
    // ScaleMode 0: fit; 1: fit without enlarging; 2: stretch; anything else: actual size.
    void ScaleImage(std::int32_t destWidth, std::int32_t destHeight, std::int32_t& newWidth, std::int32_t& newHeight,
                    std::int32_t ScaleMode = 1) const;
    // Negative sizes mirror; 0 keeps that dimension.
    bool Resize(std::int32_t newWidth, std::int32_t newHeight);
    // A null cDIBclass receives a new container.
    void CopyImageTo(std::unique_ptr<c32bppDIB>& cDIBclass, std::int32_t newWidth = 0, std::int32_t newHeight = 0,
                     bool CopyOriginalFormat = false);
    void CopyImageTo(c32bppDIB& cDIBclass, std::int32_t newWidth = 0, std::int32_t newHeight = 0,
                     bool CopyOriginalFormat = false);
    // Draws the picture (or a rectangle of it) onto a drawing context, or into destHostDIB.
    bool Render(gdi::HDC destinationDC, std::int32_t destX = 0, std::int32_t destY = 0, std::int32_t destWidth = 0,
                std::int32_t destHeight = 0, std::int32_t SrcX = 0, std::int32_t SrcY = 0, std::int32_t srcWidth = 0,
                std::int32_t srcHeight = 0, std::int32_t Opacity = 100, bool Blend = true, bool SetHalfTone = true,
                c32bppDIB* destHostDIB = nullptr, std::int32_t grayScale = -1, float LightAdjustment = 0.0f,
                float Angle = 0.0f, bool CenterOnDestXY = false);

    // --- Checkerboard, trimming, tiling ---------------------------------------------------
    bool CreateCheckerBoard(std::int32_t CheckerSize = 12, gdi::COLORREF FirstColor = 0xFFFFFF,
                            gdi::COLORREF SecondColor = 0xC0C0C0);
    // Method: 1 left, 2 top, 4 right, 8 bottom; 0 = all. Outputs may be null.
    bool TrimImage(bool UpdateDIB, std::int32_t Method, std::int32_t* X = nullptr, std::int32_t* Y = nullptr,
                   std::int32_t* Width = nullptr, std::int32_t* Height = nullptr);
    bool TileImage(gdi::HDC destinationDC, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                   std::int32_t destHeight, std::int32_t TileWidth = 0, std::int32_t TileHeight = 0,
                   std::int32_t ColumnGap = 0, std::int32_t RowGap = 0, bool StaggerRows = false,
                   bool FlipAlternateTilesX = false, bool FlipAlternateTilesY = false, std::int32_t Opacity = 100,
                   std::int32_t grayScale = -1, float LightAdjustment = 0.0f);

    // --- Pixel effects and drop shadow ----------------------------------------------------
    // Each changes the pixels in place and answers False, changing nothing, without a picture.
    // Colours are 0x00BBGGRR; the top byte is ignored.
    bool MakeGrayScale(std::int32_t Formula);
    bool MakeImageInverse();
    // Turns every opaque pixel of the colour fully transparent, or with Revert every fully
    // transparent (all-zero) pixel into the opaque colour.
    bool MakeTransparent(gdi::COLORREF TransparentColor, bool Revert = false);
    bool MirrorImage(bool MirrorAxisX, bool MirrorAxisY);
    // -100 (black) to 100 (white); anything outside counts as 0, which does nothing.
    bool MakeLighterDarker(float Percent);
    bool BlendToColor(gdi::COLORREF BlendColor, std::int32_t BlendOpacity = 33);
    // A new picture 2 x blurDepth larger each way: the colour under this picture's alpha blurred
    // by a (2 x blurDepth + 1) square box. blurDepth is clamped to 0 ... 10. Null without a
    // picture or when the larger buffer cannot be had.
    std::unique_ptr<c32bppDIB> CreateDropShadow(std::int32_t blurDepth = 4, gdi::COLORREF Color = 0xC0C0C0) const;
    // Renders such a shadow with its top-left corner at (X, Y) and releases it.
    bool RenderDropShadow_JIT(gdi::HDC hDC, std::int32_t X, std::int32_t Y, std::int32_t blurDepth = 4,
                              gdi::COLORREF Color = 0xC0C0C0, std::int32_t Opacity = 50, float LightAdjustment = 0.0f,
                              c32bppDIB* destHostDIB = nullptr) const;

    // --- Saving -------------------------------------------------------------------------
    // Every save answers false without a picture. The file forms ask before replacing an existing
    // file (the user interface's question; "No" where none is installed) unless PromptOverwrite
    // is false. SaveToFile writes a Windows bitmap over the old file; the others delete it first.
    bool SaveToFile(const std::string& FileName, bool PromptOverwrite = true);
    bool SaveToFile_PNG(const std::string& FileName, bool PromptOverwrite = true);
    bool SaveToFile_JPG(const std::string& FileName, std::int32_t Quality = 60, bool PromptOverwrite = true);
    bool SaveToFile_TGA(const std::string& FileName, bool Compress = false, bool ReduceBitDepth = false,
                        bool AllowPreMultipliedPixels = false, bool PromptOverwrite = true);
    bool SaveToStream(std::vector<std::uint8_t>& outStream);
    bool SaveToStream_PNG(std::vector<std::uint8_t>& outStream);
    bool SaveToStream_JPG(std::vector<std::uint8_t>& outStream, std::int32_t Quality = 60);
    // PromptOverwrite has no effect: there is no file.
    bool SaveToStream_TGA(std::vector<std::uint8_t>& outStream, bool Compress = false, bool ReduceBitDepth = false,
                          bool AllowPreMultipliedPixels = false, bool PromptOverwrite = true);
    // The PNG property store (cPNGwriter): -1 drops it; without a value the property is removed.
    // While a store exists it is the encoder of the PNG saves, so its properties reach the file.
    bool PngPropertySet(std::int32_t PropertyID, std::optional<PngValue> PropertyValue = std::nullopt,
                        std::string_view Caption_Misc = {});
    PngValue PngPropertyGet(std::int32_t PropertyID, std::string_view Caption_Misc = {}) const;

    // --- Pixel access and icon sizes (dib_pixels.cpp) -------------------------------------
    // The byte array GetDIBbits fills: rows one after another. Two-dimensional arrays are
    // indexed (byte in row, row) with the first index running fastest, so both forms hold the
    // same bytes in the same order; a one-dimensional array has no row extents.
    struct PixelBytes {
        std::vector<std::uint8_t> bytes;
        std::size_t rowBytes = 0;  // extent of the first index; 0 when one-dimensional
        std::size_t rows = 0;      // extent of the second index; 0 when one-dimensional
        bool twoDimensional() const { return rowBytes != 0; }
        std::uint8_t& operator()(std::size_t byteInRow, std::size_t row) { return bytes[row * rowBytes + byteInRow]; }
        std::uint8_t operator()(std::size_t byteInRow, std::size_t row) const {
            return bytes[row * rowBytes + byteInRow];
        }
    };
    // The sizes of the images of an icon or cursor file, one column an image in directory order,
    // indexed (field, image).
    struct IconSizeTable {
        enum Field : std::size_t { width = 0, height = 1, bitDepth = 2, colourCount = 3 };
        std::vector<std::array<std::int32_t, 4>> images;
        std::size_t count() const { return images.size(); }
        std::int32_t& operator()(std::size_t field, std::size_t image) { return images[image][field]; }
        std::int32_t operator()(std::size_t field, std::size_t image) const { return images[image][field]; }
    };
    // Colour 0x00BBGGRR of pixel (X, Y from the top), straight unless asPreMultiplied; -1 outside.
    std::int32_t GetPixel(std::int32_t X, std::int32_t Y, std::int32_t& AlphaValue, bool asPreMultiplied = false) const;
    // The written pixel's address, null when nothing was written.
    std::uint8_t* SetPixel(std::int32_t X, std::int32_t Y, gdi::COLORREF Color, std::int32_t AlphaValue = 255,
                           bool isPreMultiplied = false);
    bool GetDIBbits(PixelBytes& outStream, bool as2dArray = true, bool asBGRformat = true, bool as32bpp = true,
                    bool asWordAligned = true, bool asBottomUp = true, std::int32_t X = 0, std::int32_t Y = 0,
                    std::int32_t Width = 0, std::int32_t Height = 0, bool asPreMultiplied = true) const;
    bool SetDIBbits(std::span<const std::uint8_t> inStream, bool isBGRformat = true, bool is32bpp = true,
                    bool isWordAligned = true, bool isBottomUp = true, std::int32_t dstX = 0, std::int32_t dstY = 0,
                    std::int32_t dstWidth = 0, std::int32_t dstHeight = 0);
    // Number of images in the icon or cursor file the picture came from; 0 for other pictures.
    std::int32_t SourceIconSizes(IconSizeTable& sizeArray);

    // --- Alpha mask and window region (dib_regions.cpp) ----------------------------------
    // The alpha bytes of a rectangle, one a pixel, rows optionally padded to 4 bytes (with 0)
    // and bottom row first when asBottomUp; sizes of 0 mean the picture's, and the rectangle is
    // cut to the picture. False without a picture or when (X, Y) lies outside it.
    bool GetAlphaMask(PixelBytes& outStream, bool as2dArray = true, bool asWordAligned = true,
                      bool asBottomUp = true, std::int32_t X = 0, std::int32_t Y = 0, std::int32_t Width = 0,
                      std::int32_t Height = 0) const;
    // A region of the pixels whose alpha is not 0, moved by the offsets: Style 0 their bounding
    // box, 1 one span a row, 2 exact runs. Without the Alpha flag the whole picture. 0 without
    // a picture, for another style or when nothing is visible; the caller deletes the region.
    gdi::HRGN CreateRegion(std::int32_t Style = 0, std::int32_t xOffset = 0, std::int32_t yOffset = 0) const;

    // --- Text drawing (dib_text.cpp) ---------------------------------------------------------
    // The standard font object: what a font dialog or a form's font property holds.
    struct StdFont {
        std::string Name = "Arial";
        double Size = 8.25;  // points
        std::int16_t Weight = 400;
        bool Italic = false;
        bool Underline = false;
        bool Strikethrough = false;
        std::int16_t Charset = 0;
    };
    // Draws lines separated by CR LF with the glyph coverage as alpha, through Render at
    // (destX, destY, destWidth, destHeight); on a container without a picture the text image
    // becomes the picture. Alignment: 0 left, 2 right, 6 centre (the drawing surfaces' flags).
    // Colours 0x00BBGGRR (top byte ignored); a negative BackColor draws no background. False,
    // changing nothing, without a font or text, or when the font or text image cannot be made.
    bool DrawText_stdFont(const StdFont* theFont, const std::string& theText, std::int32_t Alignment = 0,
                          std::int32_t destX = 0, std::int32_t destY = 0, std::int32_t destWidth = 0,
                          std::int32_t destHeight = 0, std::int32_t ForeColor = 0, std::int32_t BackColor = -1,
                          std::int32_t Opacity = 100, std::int32_t grayScale = -1, float Angle = 0.0f,
                          bool CenterOnDestXY = false);
    // The same with a font handle; a font turned by its escapement is drawn unturned (Angle turns).
    bool DrawText_hFont(gdi::HFONT theFontHandle, const std::string& theText, std::int32_t Alignment = 0,
                        std::int32_t destX = 0, std::int32_t destY = 0, std::int32_t destWidth = 0,
                        std::int32_t destHeight = 0, std::int32_t ForeColor = 0, std::int32_t BackColor = -1,
                        std::int32_t Opacity = 100, std::int32_t grayScale = -1, float Angle = 0.0f,
                        bool CenterOnDestXY = false);

private:
    struct TextRequest;
    bool DrawTextWithFont(gdi::HFONT font, const std::string& theText, const TextRequest& request);

public:
    // --- For decoders, loaders and image operations of this system -----------------------
    void SetImageType(std::int32_t format) { imageType_ = format; }
    // InitializeDIB for a caller that writes every pixel before anything reads them: the pixels
    // may hold an earlier picture's bytes instead of zeros (no page of a large picture is
    // cleared only to be overwritten).
    bool InitializeDIBToOverwrite(std::int32_t Width, std::int32_t Height);
    // InitializeDIB over pixels decoded elsewhere (bottom row first, Width * 4 bytes a row),
    // which the picture takes over without a copy. False (and `pixels` freed) when too small.
    bool AdoptDIB(std::int32_t Width, std::int32_t Height, platform::AlignedBuffer pixels);
    void StoreOriginalFormat(std::span<const std::uint8_t> bytes) { original_.assign(bytes.begin(), bytes.end()); }
    // What the pixels' numbers mean (sRGB unless a decoder said otherwise). Not part of the
    // picture's API: kept beside the pixels, copied with them, gone with them.
    const colour::ColourDescription& ColourDescription() const { return colour_; }
    void SetColourDescription(colour::ColourDescription description) { colour_ = std::move(description); }

private:
    struct DecodeRequest;
    bool MakeSection(std::int32_t Width, std::int32_t Height, bool toOverwrite,
                     platform::AlignedBuffer* adopted = nullptr);
    class SelectionScope;
    bool RenderRotated(gdi::HDC target, float Angle, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                       std::int32_t destHeight, std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth,
                       std::int32_t srcHeight, std::int32_t percent, c32bppDIB* destHostDIB, std::int32_t grayScale,
                       float LightAdjustment);
    // The imaging library draws the whole picture into `target` at the given (signed) size.
    bool DrawThroughFacade(c32bppDIB& target, std::int32_t newWidth, std::int32_t newHeight);
    DecodeResult DecodeSource(DecodeRequest& request);
    // The one place a load's result becomes the answer: true when it decoded; else the reason it
    // carries, or `fallback` when it has none. Its report is shown here, or kept for LoadMessage
    // off the user interface's thread.
    bool FinishLoad(DecodeResult result, const char* fallback = "");
    void ReleaseFacade();
    bool SavePng(const std::string& FileName, std::vector<std::uint8_t>& outStream);
    platform::cGDIPlus* Facade(std::unique_ptr<platform::cGDIPlus>& temporary);

    std::any tag_;
    bool highQuality_ = false;
    gdi::HBITMAP handle_ = 0;
    std::uint8_t* bits_ = nullptr;
    std::int32_t height_ = 0;
    std::int32_t width_ = 0;
    gdi::HDC dc_ = 0;
    gdi::HGDIOBJ previousObject_ = 0;
    std::uint32_t flags_ = 0;
    std::int32_t imageType_ = srcNothing;
    bool manageOwnDC_ = false;
    bool alpha_ = false;
    std::uintptr_t gdiToken_ = 0;
    std::vector<std::uint8_t> original_;
    std::unique_ptr<platform::cGDIPlus> facade_;
    // Deleted where the writer is defined: the container's own files know nothing of the formats.
    struct PngStoreDelete {
        void operator()(cPNGwriter* store) const;
    };
    std::unique_ptr<cPNGwriter, PngStoreDelete> pngStore_;
    bool keepGdiplus_ = false;
    std::string loadError_;
    std::string loadMessage_;
    colour::ColourDescription colour_;
};

}  // namespace tessary
