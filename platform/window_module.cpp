#include "platform/window_module.h"

#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

// INSTALLER_MODULE_DIR: the installed library directory of the module,
// relative to the installed program's directory (or absolute).
#ifndef INSTALLER_MODULE_DIR
#define INSTALLER_MODULE_DIR "../lib/installer"
#endif

std::string find_window_module(const std::string &program_dir, std::string *why)
{
    const char *relative = INSTALLER_MODULE_DIR;
    std::string installed;
    if (relative[0] == '/') {
        installed = relative;
    } else {
        // bin/../lib/... read as lib/..., for the message.
        std::string base = program_dir;
        while (std::strncmp(relative, "../", 3) == 0 && base.size() > 1) {
            base.resize(base.rfind('/'));
            relative += 3;
        }
        installed = base + "/" + relative;
    }
    std::string path;
    for (const std::string &candidate : {program_dir + "/" WINDOW_MODULE_FILE, program_dir + "/" WINDOW_MODULE_KEPT_FILE,
                                         installed + "/" WINDOW_MODULE_FILE}) {
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            path = candidate;
            break;
        }
    }
    if (path.empty())
        *why = WINDOW_MODULE_FILE " is neither beside the program nor in " + installed;
    return path;
}

window_module_entry load_window_module(const std::string &program_dir, std::string *why)
{
    std::string path = find_window_module(program_dir, why);
    if (path.empty())
        return nullptr;
    // Every symbol is bound now, so that a Qt that is missing or too old
    // fails here and not in the middle of a dialog.  The module stays
    // loaded for the rest of the process.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *error = dlerror();
        *why = error != nullptr ? error : "cannot load " + path;
        return nullptr;
    }
    auto entry = reinterpret_cast<window_module_entry>(dlsym(module, WINDOW_MODULE_ENTRY));
    if (entry == nullptr) {
        *why = path + " has no entry " WINDOW_MODULE_ENTRY;
        return nullptr;
    }
    return entry;
}
