#include "platform/user_interface.h"

#include <cstdio>

namespace tessary::platform {

namespace {
UserInterface* gUserInterface = nullptr;
Clipboard* gClipboard = nullptr;
}  // namespace

void SetUserInterface(UserInterface* ui) { gUserInterface = ui; }
void SetClipboard(Clipboard* clipboard) { gClipboard = clipboard; }
UserInterface* CurrentUserInterface() { return gUserInterface; }
Clipboard* CurrentClipboard() { return gClipboard; }

void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) {
    if (gUserInterface) {
        gUserInterface->ShowMessage(text, title, icon);
        return;
    }
    std::fprintf(stderr, "%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()), text.data());
}

Answer AskYesNo(std::string_view text, std::string_view title) {
    return gUserInterface ? gUserInterface->AskYesNo(text, title) : Answer::No;
}

}  // namespace tessary::platform
