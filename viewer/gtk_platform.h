// The GTK implementations of the core's user-interface and clipboard interfaces, installed
// by the viewer: modal message boxes and questions, and the desktop clipboard's pictures
// (image/png, image/bmp, ... ) and copied file names.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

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

class GtkClipboardAccess : public platform::Clipboard {
public:
    bool Open() override;
    void Close() override;
    bool IsFormatAvailable(int format) override;
    platform::Picture GetPicture() override;
    std::vector<std::string> GetFileNames() override;

private:
    bool HasTarget(const char* name) const;
    GtkClipboard* clipboard_ = nullptr;
    std::vector<GdkAtom> targets_;
};

}  // namespace tessary::viewer
