// The platform layer inside a DLL of its own, where it sits in zelta_mifulc_ex.dll too: from a
// DLL, the module handle must still be the executable's, not the DLL's.
#include <cstdint>

#include "random/platform.h"

extern "C" __declspec(dllexport) uint32_t platform_probe_module_handle32() { return ulc::platform_module_handle32(); }
