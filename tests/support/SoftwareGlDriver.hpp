#pragma once

#include <dlfcn.h>

namespace kalvora::testing {

// Mesa's software GL driver (Xvfb has no GPU) is unloaded at exit, after which LeakSanitizer can
// no longer name it, so the suppression of its process-long caches would not match: a program
// that draws with OpenGL under Xvfb keeps it loaded for its whole life.
inline void keepSoftwareGlDriverLoaded() {
    for (const char* driver :
         {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"}) {
        if (::dlopen(driver, RTLD_LAZY | RTLD_NODELETE) != nullptr)
            return;
    }
}

}  // namespace kalvora::testing
