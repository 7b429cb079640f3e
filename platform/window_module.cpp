#include "platform/window_module.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/stat.h>

// INSTALLER_MODULE_DIR: the installed library directory of the module, an
// absolute path fixed when the build is configured (CMake's full LIBDIR).
#ifndef INSTALLER_MODULE_DIR
#error "INSTALLER_MODULE_DIR must name the installed library directory of the window module"
#endif
static_assert(INSTALLER_MODULE_DIR[0] == '/', "INSTALLER_MODULE_DIR must be absolute");

namespace {

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why path (absolute, without links) may not be loaded, or empty: the
// rule of the dynamic loader's secure mode, that nobody but root and the
// program's owner can change what the path leads to.  Every entry on the
// way belongs to one of them; no directory on it is writable by others
// unless it is sticky (as /tmp is), which keeps their hands off entries
// that are not theirs; the file is writable by nobody else.
std::string untrusted(const std::string &path, uid_t program_owner)
{
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        std::string entry = end == std::string::npos ? path : path.substr(0, end);
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0)
            return entry + ": " + std::strerror(errno);
        bool last = end == std::string::npos;
        if (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))
            return entry + " is not a " + (last ? "file" : "directory");
        if (st.st_uid != 0 && st.st_uid != program_owner)
            return entry + " belongs to user " + std::to_string(st.st_uid) + ", neither root nor the program's owner";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX)))
            return "others may write " + entry + " (mode " + octal(st.st_mode) + ")";
    }
    return std::string();
}

}  // namespace

std::string find_window_module(const std::string &program_dir, std::string *why, uid_t program_owner)
{
    std::string refused;
    for (const std::string &candidate : {program_dir + "/" WINDOW_MODULE_FILE, program_dir + "/" WINDOW_MODULE_KEPT_FILE,
                                         std::string(INSTALLER_MODULE_DIR) + "/" WINDOW_MODULE_FILE}) {
        struct stat st;
        if (lstat(candidate.c_str(), &st) != 0)
            continue;
        char real[PATH_MAX];
        std::string problem;
        if (realpath(candidate.c_str(), real) == nullptr)
            problem = candidate + ": " + std::strerror(errno);
        else
            problem = untrusted(real, program_owner);
        if (problem.empty())
            return real;
        if (refused.empty())
            refused = candidate + " is not loaded: " + problem;
    }
    *why = !refused.empty() ? refused
                            : WINDOW_MODULE_FILE " is neither beside the program nor in " INSTALLER_MODULE_DIR;
    return std::string();
}

window_module_entry load_window_module(const std::string &program_dir, std::string *why)
{
    struct stat program;
    if (stat("/proc/self/exe", &program) != 0) {
        *why = std::string("cannot find the program's owner: ") + std::strerror(errno);
        return nullptr;
    }
    std::string path = find_window_module(program_dir, why, program.st_uid);
    if (path.empty())
        return nullptr;
    // Every symbol is bound now, so that a Qt that is missing or too old
    // fails here and not in the middle of a dialog.  The module stays
    // loaded for the rest of the process.  The path holds no link, and
    // only root and the owner can change anything on it.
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
