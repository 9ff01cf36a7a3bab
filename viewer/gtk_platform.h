// The GTK implementations of the core's user-interface and clipboard interfaces, installed
// by the viewer: modal message boxes and questions, and the desktop clipboard's pictures
// (metafiles, image/png, image/bmp, ... ) and copied file names.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/mime_clipboard.h"
#include "platform/user_interface.h"

namespace tessary::viewer {

class GtkUserInterface : public platform::UserInterface {
public:
    void SetOwner(GtkWindow* owner) { owner_ = owner; }
    void ShowMessage(std::string_view text, std::string_view title, platform::MessageIcon icon) override;
    platform::Answer AskYesNo(std::string_view text, std::string_view title) override;

private:
    GtkWindow* owner_ = nullptr;
};

class GtkClipboardAccess : public platform::MimeClipboard {
public:
    bool Open() override;
    void Close() override;
    std::vector<std::string> GetFileNames() override;

protected:
    bool HasTarget(std::string_view name) const override;
    std::vector<std::uint8_t> TargetBytes(std::string_view target) override;
    bool OffersRaster() const override;
    platform::Picture RasterPicture() override;

private:
    GtkClipboard* clipboard_ = nullptr;
    std::vector<GdkAtom> targets_;
};

}  // namespace tessary::viewer
