// Skin pictures and stored control properties, both read from the program's resources:
// pictures are PNG files under assets/skin/ loaded through the container, and the stored
// design of a form is a text resource under assets/form/ with one [section] per control.
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/c32bppDIB.h"

namespace tessary::viewer {

// A picture ready for cairo: premultiplied ARGB32, rows top-down. Shared by the controls
// that show it; the surface goes with the last reference.
class SkinImage {
public:
    static std::shared_ptr<SkinImage> FromContainer(const c32bppDIB& dib);
    // The custom resource `id` of type "skin"; null when it is missing or does not decode.
    static std::shared_ptr<SkinImage> FromResource(std::string_view id);
    ~SkinImage();
    SkinImage(const SkinImage&) = delete;
    SkinImage& operator=(const SkinImage&) = delete;

    cairo_surface_t* surface() const { return surface_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // 0x00RRGGBB of an opaque pixel (colour bytes as stored; the skin's masks are opaque).
    std::uint32_t rgb(int x, int y) const;

private:
    SkinImage(cairo_surface_t* s, int w, int h) : surface_(s), width_(w), height_(h) {}
    cairo_surface_t* surface_;
    int width_, height_;
};

using SkinPicture = std::shared_ptr<SkinImage>;

// One control's stored properties. Values are texts; a property equal to its default is not
// stored, so reading falls back to the default.
class PropertyBag {
public:
    std::string ReadProperty(std::string_view key, std::string_view defaultValue) const;
    bool ReadProperty(std::string_view key, bool defaultValue) const;
    std::uint32_t ReadProperty(std::string_view key, std::uint32_t defaultValue) const;
    void WriteProperty(std::string_view key, std::string_view value, std::string_view defaultValue);
    void WriteProperty(std::string_view key, bool value, bool defaultValue);
    void WriteProperty(std::string_view key, std::uint32_t value, std::uint32_t defaultValue);
    // Stores a value as read from a stored design.
    void Set(std::string_view key, std::string_view value) { values_[std::string(key)] = std::string(value); }
    bool Contains(std::string_view key) const { return values_.count(std::string(key)) != 0; }
    const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Parses a stored design: "[Control]" lines open a bag, "Key=Value" lines fill it, lines
// starting with '#' and blank lines are ignored.
std::map<std::string, PropertyBag, std::less<>> ParseFormDesign(std::string_view text);
// The stored design resource `form` (type "form"); empty when missing.
std::map<std::string, PropertyBag, std::less<>> LoadFormDesign(std::string_view form);

}  // namespace tessary::viewer
