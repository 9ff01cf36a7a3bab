// Text drawn onto the picture with proper alpha: the lines go into a private text image, white
// on black (or in colour over an opaque background), the glyph coverage becomes the alpha of
// premultiplied pixels, and Render blends the result, so opacity, grey, rotation and centring
// work for text as for any picture.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "imaging/render_internal.h"

namespace tessary {

struct c32bppDIB::TextRequest {
    std::int32_t Alignment, destX, destY, destWidth, destHeight, ForeColor, BackColor, Opacity, grayScale;
    float Angle;
    bool CenterOnDestXY;
};

namespace {

// Font sizes in points become pixel heights at the screen's 15 twips a pixel (96 per inch).
constexpr std::int64_t kTwipsPerPixel = 15;
// The platform's anti-aliased quality number.
constexpr std::uint8_t kAntialiasedQuality = 6;

// UTF-8 to the drawing surfaces' UTF-16; anything that is not UTF-8 becomes U+FFFD a byte.
std::u16string utf16From(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        std::uint32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += length;
    }
    return out;
}

// Lines split at every CR LF; an empty line stays a line.
std::vector<std::u16string> splitLines(const std::string& text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        lines.push_back(utf16From(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                               : end - start)));
        if (end == std::string::npos) return lines;
        start = end + 2;
    }
}

// A font handle this file made and must delete.
class OwnedFont {
public:
    explicit OwnedFont(gdi::HFONT font) : font_(font) {}
    ~OwnedFont() {
        if (font_) gdi::DeleteObject(font_);
    }
    OwnedFont(const OwnedFont&) = delete;
    OwnedFont& operator=(const OwnedFont&) = delete;
    gdi::HFONT get() const { return font_; }

private:
    gdi::HFONT font_;
};

// A memory context of its own for measuring when the container has none to lend.
class MeasuringContext {
public:
    MeasuringContext() : dc_(gdi::CreateCompatibleDC(0)) {}
    ~MeasuringContext() {
        if (dc_) gdi::DeleteDC(dc_);
    }
    MeasuringContext(const MeasuringContext&) = delete;
    MeasuringContext& operator=(const MeasuringContext&) = delete;
    gdi::HDC get() const { return dc_; }

private:
    gdi::HDC dc_;
};

// Measures every line with the font: the widest line, the tallest line and the font's overhang.
struct TextBlock {
    std::int32_t width = 0, lineHeight = 0, overhang = 0;
};
std::optional<TextBlock> measure(gdi::HDC dc, gdi::HFONT font, const std::vector<std::u16string>& lines) {
    const gdi::HGDIOBJ previous = gdi::SelectObject(dc, font);
    if (!previous) return std::nullopt;
    TextBlock block;
    bool ok = true;
    for (const std::u16string& line : lines) {
        gdi::SIZE size;
        if (line.size() > std::size_t(INT32_MAX) ||
            !gdi::GetTextExtentPoint32W(dc, line.data(), int(line.size()), &size)) {
            ok = false;
            break;
        }
        block.width = std::max(block.width, size.cx);
        block.lineHeight = std::max(block.lineHeight, size.cy);
    }
    gdi::TEXTMETRICA metrics;
    if (ok && gdi::GetTextMetricsA(dc, &metrics)) block.overhang = std::max(0, metrics.tmOverhang);
    gdi::SelectObject(dc, previous);
    if (!ok) return std::nullopt;
    return block;
}

// Coverage of white glyphs on black (the blue byte) to premultiplied pixels of the text colour.
void coverageToAlpha(std::uint8_t* bits, std::size_t pixels, gdi::COLORREF colour) {
    const std::uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
    for (std::size_t i = 0; i < pixels; ++i, bits += 4) {
        const std::uint32_t c = bits[0];
        if (colour == 0) {
            bits[0] = bits[1] = bits[2] = 0;
        } else if (colour == 0xFFFFFF || c == 0) {
            bits[0] = bits[1] = bits[2] = std::uint8_t(c);
        } else if (c == 255) {
            bits[0] = std::uint8_t(b), bits[1] = std::uint8_t(g), bits[2] = std::uint8_t(r);
        } else {
            bits[0] = std::uint8_t(b * c / 255), bits[1] = std::uint8_t(g * c / 255), bits[2] = std::uint8_t(r * c / 255);
        }
        bits[3] = std::uint8_t(c);
    }
}

}  // namespace

bool c32bppDIB::DrawText_stdFont(const StdFont* theFont, const std::string& theText, std::int32_t Alignment,
                                 std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                                 std::int32_t destHeight, std::int32_t ForeColor, std::int32_t BackColor,
                                 std::int32_t Opacity, std::int32_t grayScale, float Angle, bool CenterOnDestXY) {
    if (!theFont) return false;
    // Size 0 asks for the default height and a negative size for a cell height, as the height
    // formula below gives them; anything large enough to leave the 64-bit range is far past the
    // largest font height anyway.
    if (!std::isfinite(theFont->Size) || std::fabs(theFont->Size) > 1e9) return false;
    gdi::LOGFONTA description;
    const std::size_t nameLength = std::min<std::size_t>(theFont->Name.size(), gdi::LF_FACESIZE - 1);
    std::copy_n(theFont->Name.data(), nameLength, description.lfFaceName);
    // Twentieths of a point rounded to even, as the platform rounds; then truncated to pixels.
    const auto twips = std::int64_t(std::nearbyint(20.0 * theFont->Size));
    const std::int64_t height = -(twips / kTwipsPerPixel);
    if (height < -gdi::kMaxFontHeight || height > gdi::kMaxFontHeight) return false;
    description.lfHeight = std::int32_t(height);
    description.lfWeight = theFont->Weight;
    description.lfItalic = theFont->Italic ? 1 : 0;
    description.lfUnderline = theFont->Underline ? 1 : 0;
    description.lfStrikeOut = theFont->Strikethrough ? 1 : 0;
    description.lfCharSet = std::uint8_t(theFont->Charset & 0xFF);
    description.lfQuality = kAntialiasedQuality;
    const OwnedFont font(gdi::CreateFontIndirectA(&description));
    if (!font.get()) return false;
    return DrawTextWithFont(font.get(), theText,
                            {Alignment, destX, destY, destWidth, destHeight, ForeColor, BackColor, Opacity, grayScale,
                             Angle, CenterOnDestXY});
}

bool c32bppDIB::DrawText_hFont(gdi::HFONT theFontHandle, const std::string& theText, std::int32_t Alignment,
                               std::int32_t destX, std::int32_t destY, std::int32_t destWidth, std::int32_t destHeight,
                               std::int32_t ForeColor, std::int32_t BackColor, std::int32_t Opacity,
                               std::int32_t grayScale, float Angle, bool CenterOnDestXY) {
    if (!theFontHandle) return false;
    // Turning is Angle's job: a font turned by its escapement is drawn through an unturned copy
    // (the caller's font is never changed or deleted).
    gdi::LOGFONTA description;
    gdi::HFONT copy = 0;
    if (gdi::GetObjectA(theFontHandle, int(sizeof description), &description) == int(sizeof description) &&
        (description.lfEscapement != 0 || description.lfOrientation != 0)) {
        description.lfEscapement = description.lfOrientation = 0;
        copy = gdi::CreateFontIndirectA(&description);
    }
    const OwnedFont owned(copy);
    return DrawTextWithFont(copy ? copy : theFontHandle, theText,
                            {Alignment, destX, destY, destWidth, destHeight, ForeColor, BackColor, Opacity, grayScale,
                             Angle, CenterOnDestXY});
}

bool c32bppDIB::DrawTextWithFont(gdi::HFONT font, const std::string& theText, const TextRequest& request) {
    // Any other kind of handle would select as something else and draw with the stock font.
    if (!font || gdi::GetObjectType(font) != gdi::OBJ_FONT || theText.empty()) return false;

    // Measured in the container's own context when it has a picture. Without one, in a memory
    // context of this call's own rather than the screen's, which every thread shares.
    std::optional<SelectionScope> selection;
    std::optional<MeasuringContext> measuring;
    if (handle_)
        selection.emplace(*this);
    else
        measuring.emplace();
    const gdi::HDC measuringDC = selection ? selection->dc : measuring->get();
    if (!measuringDC) return false;

    const std::vector<std::u16string> lines = splitLines(theText);
    const std::optional<TextBlock> block = measure(measuringDC, font, lines);
    measuring.reset();
    if (!block) return false;
    const std::int64_t imageWidth = std::int64_t(block->width) + block->overhang;
    const std::int64_t imageHeight = std::int64_t(lines.size()) * block->lineHeight;
    if (imageWidth > INT32_MAX || imageHeight > INT32_MAX) return false;

    c32bppDIB text;
    if (!text.InitializeDIB(std::int32_t(imageWidth), std::int32_t(imageHeight))) return false;
    const bool background = request.BackColor >= 0;
    const gdi::COLORREF foreColour = gdi::COLORREF(request.ForeColor) & 0x00FFFFFF;
    {
        const SelectionScope target(text);
        if (!target.dc) return false;
        if (background) {
            const gdi::HBRUSH brush = gdi::CreateSolidBrush(gdi::COLORREF(request.BackColor) & 0x00FFFFFF);
            const gdi::RECT all{0, 0, text.Width(), text.Height()};
            gdi::FillRect(target.dc, &all, brush);
            gdi::DeleteObject(brush);
        }
        const gdi::HGDIOBJ previousFont = gdi::SelectObject(target.dc, font);
        const std::uint32_t previousAlign = gdi::SetTextAlign(target.dc, std::uint32_t(request.Alignment));
        gdi::SetTextColor(target.dc, background ? foreColour : 0xFFFFFF);
        gdi::SetBkMode(target.dc, gdi::TRANSPARENT);
        const std::int32_t x = (request.Alignment & 6) == 6 ? block->width / 2
                               : (request.Alignment & 2) == 2 ? block->width
                                                              : 0;
        for (std::size_t i = 0; i < lines.size(); ++i)
            gdi::TextOutW(target.dc, x, std::int32_t(i) * block->lineHeight, lines[i].data(), int(lines[i].size()));
        gdi::SetTextAlign(target.dc, previousAlign);
        if (previousFont) gdi::SelectObject(target.dc, previousFont);
    }

    const std::size_t pixels = std::size_t(text.Width()) * std::size_t(text.Height());
    if (background) {
        for (std::size_t i = 0; i < pixels; ++i) text.BitsPointer()[i * 4 + 3] = 255;
        text.SetImageType(srcStdBitmap);
        text.Alpha(false);
    } else {
        coverageToAlpha(text.BitsPointer(), pixels, foreColour);
        text.SetImageType(srcBitmapPargb);
    }

    if (!handle_) {
        SwapDIBs(&text);
        return true;
    }
    ReleaseFacade();
    return text.Render(selection->dc, request.destX, request.destY, request.destWidth, request.destHeight, 0, 0, 0, 0,
                       request.Opacity, true, true, nullptr, request.grayScale, 0.0f, request.Angle,
                       request.CenterOnDestXY);
}

}  // namespace tessary
