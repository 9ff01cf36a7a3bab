// The zlib probe over dlopen/dlsym.
#include "platform/zlib_binding.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tessary::platform {

bool DllFunctionExists(const std::string& library, const std::string& function) {
    // An empty name is refused without calling dlopen.
    if (library.empty()) return false;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace; the handle is closed
    // right after the lookup.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    const bool found = dlsym(handle, function.c_str()) != nullptr;
    dlclose(handle);
    return found;
}

std::vector<std::string> ZlibLibraryNames() {
    const char* overridden = std::getenv("TESSARY_ZLIB");
    // An unset variable gives the default names; a set but empty one yields an empty list, so
    // FindZlib finds nothing.
    if (!overridden) return {"libz.so.1", "libz.so"};
    std::vector<std::string> names;
    const std::string list = overridden;
    std::size_t start = 0;
    // Splits on ':' and skips empty pieces: "a::b:" gives {"a", "b"}; the <= lets the piece after
    // the last colon be taken.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::optional<std::string> FindZlib(const std::string& function) {
    // Names are tried in list order and the first that exports the function wins; each probe loads
    // and unloads the library.
    for (const std::string& name : ZlibLibraryNames())
        if (DllFunctionExists(name, function)) return name;
    return std::nullopt;
}

}  // namespace tessary::platform
