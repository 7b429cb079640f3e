// The entry point of libinstaller-qt.so.  The module holds the Qt backend
// only; the platform layer it calls stays in the program, which exports
// what the module needs.
#include "platform/window_module.h"

#include <cstring>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int installer_qt_windows(const char *version, int *argc, char **argv,
                                                                        const window_presets *presets)
{
    if (std::strcmp(version, INSTALLER_VERSION) != 0)
        return 0;
    use_qt_windows(argc, argv, *presets);
    return 1;
}

// The type the program calls it through.
static_assert(std::is_same_v<decltype(&installer_qt_windows), window_module_entry>);
