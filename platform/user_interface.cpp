/*
 * Keeps the installed user interface and clipboard in globals and sends messages and yes/no
 * questions through the interface only on the thread that installed it. SetUserInterface records
 * the calling thread before it publishes the pointer, and usableInterface checks both. ShowMessage
 * and AskYesNo fall back to stderr and Answer::No when no interface is usable.
 */
#include "platform/user_interface.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <thread>

namespace tessary::platform {

namespace {
std::atomic<UserInterface*> gUserInterface = nullptr;
std::atomic<std::thread::id> gUserInterfaceThread{};
Clipboard* gClipboard = nullptr;

// The interface, when the caller may use it; a call from another thread is a caller's fault.
UserInterface* usableInterface() {
    UserInterface* ui = gUserInterface.load();
    if (!ui) return nullptr;
    const bool onItsThread = gUserInterfaceThread.load() == std::this_thread::get_id();
    assert(onItsThread && "the user interface is used from another thread");
    return onItsThread ? ui : nullptr;
}
}  // namespace

void SetUserInterface(UserInterface* ui) {
    // The thread is stored before the pointer: with these sequentially consistent atomics, a
    // thread that sees the new interface also sees its thread id.
    gUserInterfaceThread = std::this_thread::get_id();
    gUserInterface = ui;
}
void SetClipboard(Clipboard* clipboard) { gClipboard = clipboard; }
UserInterface* CurrentUserInterface() { return gUserInterface; }
Clipboard* CurrentClipboard() { return gClipboard; }

bool OnUserInterfaceThread() {
    // With no interface installed, every thread counts as the interface thread.
    return !gUserInterface.load() || gUserInterfaceThread.load() == std::this_thread::get_id();
}

void ShowMessage(std::string_view text, std::string_view title, MessageIcon icon) {
    if (UserInterface* ui = usableInterface()) {
        ui->ShowMessage(text, title, icon);
        return;
    }
    // %.*s prints exactly size() bytes because the views need not be null-terminated, giving
    // "title: text".
    std::fprintf(stderr, "%.*s: %.*s\n", int(title.size()), title.data(), int(text.size()), text.data());
}

Answer AskYesNo(std::string_view text, std::string_view title) {
    UserInterface* ui = usableInterface();
    return ui ? ui->AskYesNo(text, title) : Answer::No;
}

}  // namespace tessary::platform
