// What the core may ask of a user interface: messages, the overwrite question, the
// clipboard. The core installs nothing; the viewer installs its GTK implementations.
// Without one installed: messages go to stderr, questions are answered "No", and the
// clipboard cannot be read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/picture.h"

namespace tessary::platform {

enum class MessageIcon { None, Information, Question, Warning, Error };
enum class Answer { Yes, No };

class UserInterface {
public:
    virtual ~UserInterface() = default;
    // A modal message with one OK button.
    virtual void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) = 0;
    // A modal Yes/No question, No being the default.
    virtual Answer AskYesNo(std::string_view text, std::string_view title) = 0;
};

// Clipboard formats, numbered as on the platform the core was designed on.
enum ClipboardFormat : int { CF_BITMAP = 2, CF_METAFILEPICT = 3, CF_DIB = 8, CF_ENHMETAFILE = 14 };

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // False when the clipboard cannot be opened.
    virtual bool Open() = 0;
    virtual void Close() = 0;
    virtual bool IsFormatAvailable(int format) = 0;
    // The clipboard's picture; null when it has none or it cannot be decoded.
    virtual Picture GetPicture() = 0;
    // File names on the clipboard (copied files); empty when none.
    virtual std::vector<std::string> GetFileNames() = 0;
};

// Installs (or with null removes) the implementations; the caller keeps them alive.
void SetUserInterface(UserInterface* ui);
void SetClipboard(Clipboard* clipboard);
UserInterface* CurrentUserInterface();
Clipboard* CurrentClipboard();

// True without an installed interface, or on the thread that installed it: the only thread
// that may show anything. Loads run on workers too; what they would show they report instead.
bool OnUserInterfaceThread();

// Convenience over the installed interface (stderr / "No" without one). From any other thread
// than the interface's the call is refused (a debug build stops on it): the message goes to
// stderr, the question is answered "No".
void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon);
Answer AskYesNo(std::string_view text, std::string_view title);

// The application's title, used for message boxes.
constexpr std::string_view kAppTitle = "Tessary";

}  // namespace tessary::platform
