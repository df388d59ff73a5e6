#include "launcher/display_scaling.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace varnik::launcher {

void make_dpi_aware() {
#ifdef _WIN32
  // A failure code from either call is ignored; only a call that cannot be made at all leads to
  // the older one.
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI *)(int);
    if (auto fn =
            reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"))) {
      fn(2); // PROCESS_PER_MONITOR_DPI_AWARE
      return;
    }
  }
  if (HMODULE user32 = LoadLibraryW(L"user32.dll")) {
    using SetAware = BOOL(WINAPI *)();
    if (auto fn = reinterpret_cast<SetAware>(GetProcAddress(user32, "SetProcessDPIAware"))) fn();
  }
#endif
}

} // namespace varnik::launcher
