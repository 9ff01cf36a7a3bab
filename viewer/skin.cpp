/*
 * Turns decoded container pictures into cairo surfaces that controls share, reads single pixels
 * back from them, and keeps each control's stored properties as text. A property equal to its
 * default is erased on writing, and each typed read falls back to the caller's default when the
 * key is absent or its text does not parse. ParseFormDesign splits a design text into one bag per
 * section, and LoadFormDesign feeds it the bytes of a "form" resource.
 */
#include "viewer/skin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/resources.h"

namespace tessary::viewer {

std::shared_ptr<SkinImage> SkinImage::FromContainer(const c32bppDIB& dib) {
    const int w = dib.Width(), h = dib.Height();
    // A zero or negative size or a missing bit buffer yields null rather than an empty surface.
    if (w <= 0 || h <= 0 || !dib.BitsPointer()) return nullptr;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Cairo needs a flush before its data is written directly and mark_dirty afterwards, or it may
    // keep stale cached pixels.
    cairo_surface_flush(s);
    // Both are premultiplied BGRA in memory on little-endian; only the row order differs.
    unsigned char* dst = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const std::size_t scan = std::size_t(dib.scanWidth());
    // The container stores rows bottom-up, so with h = 3 the surface's row 0 takes source row 2;
    // each row copies scan bytes into a row stride bytes apart.
    for (int y = 0; y < h; ++y)
        std::memcpy(dst + std::size_t(y) * stride, dib.BitsPointer() + std::size_t(h - 1 - y) * scan, scan);
    cairo_surface_mark_dirty(s);
    return std::shared_ptr<SkinImage>(new SkinImage(s, w, h));
}

std::shared_ptr<SkinImage> SkinImage::FromResource(std::string_view id) {
    if (id.empty()) return nullptr;
    c32bppDIB dib;
    if (!dib.LoadPicture_Resource(std::string(id), std::string("skin"))) return nullptr;
    return FromContainer(dib);
}

SkinImage::~SkinImage() { cairo_surface_destroy(surface_); }

std::uint32_t SkinImage::rgb(int x, int y) const {
    // Outside the picture the result is 0, which is black.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
    const unsigned char* p = cairo_image_surface_get_data(surface_) +
                             std::size_t(y) * cairo_image_surface_get_stride(surface_) + std::size_t(x) * 4;
    // Byte 3, alpha, is ignored; bytes 2, 1 and 0 of the in-memory BGRA pixel become red, green
    // and blue.
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

namespace {
bool parseBool(std::string_view v, bool fallback) {
    // Any other text, such as "yes", gives the fallback.
    if (v == "True" || v == "true" || v == "-1" || v == "1") return true;
    if (v == "False" || v == "false" || v == "0") return false;
    return fallback;
}
}  // namespace

std::string PropertyBag::ReadProperty(std::string_view key, std::string_view defaultValue) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string(defaultValue) : it->second;
}

bool PropertyBag::ReadProperty(std::string_view key, bool defaultValue) const {
    const auto it = values_.find(key);
    return it == values_.end() ? defaultValue : parseBool(it->second, defaultValue);
}

std::uint32_t PropertyBag::ReadProperty(std::string_view key, std::uint32_t defaultValue) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return defaultValue;
    char* end = nullptr;
    // Base 0 takes "0xFF00FF", "255" or octal with a leading 0; empty text or trailing characters
    // such as "12G" give the default.
    const unsigned long v = std::strtoul(it->second.c_str(), &end, 0);
    return (end && *end == '\0' && !it->second.empty()) ? std::uint32_t(v) : defaultValue;
}

void PropertyBag::WriteProperty(std::string_view key, std::string_view value, std::string_view defaultValue) {
    // Erasing keeps the bag to values that differ from their default.
    if (value == defaultValue)
        values_.erase(std::string(key));
    else
        values_[std::string(key)] = std::string(value);
}

void PropertyBag::WriteProperty(std::string_view key, bool value, bool defaultValue) {
    WriteProperty(key, std::string_view(value ? "True" : "False"), std::string_view(defaultValue ? "True" : "False"));
}

void PropertyBag::WriteProperty(std::string_view key, std::uint32_t value, std::uint32_t defaultValue) {
    char text[16];
    // 255 is written as "0x0000FF", which the base-0 read turns back into 255.
    std::snprintf(text, sizeof text, "0x%06X", value);
    if (value == defaultValue)
        values_.erase(std::string(key));
    else
        values_[std::string(key)] = text;
}

std::map<std::string, PropertyBag, std::less<>> ParseFormDesign(std::string_view text) {
    std::map<std::string, PropertyBag, std::less<>> bags;
    // Lines before the first section or without '=' are dropped; a repeated section reopens the
    // same bag, and later keys overwrite earlier ones.
    PropertyBag* current = nullptr;
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
        return s;
    };
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        // A last line without a newline is still read.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            // "[ Button1 ]" opens the bag "Button1"; map nodes stay put, so the pointer survives
            // later insertions.
            current = &bags[std::string(trim(line.substr(1, line.size() - 2)))];
            continue;
        }
        const auto eq = line.find('=');
        if (!current || eq == std::string_view::npos) continue;
        // Only the first '=' splits, so a value may itself contain '='.
        current->Set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return bags;
}

std::map<std::string, PropertyBag, std::less<>> LoadFormDesign(std::string_view form) {
    const auto bytes = platform::FindResource(form, "form");
    if (!bytes) return {};
    return ParseFormDesign(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace tessary::viewer
