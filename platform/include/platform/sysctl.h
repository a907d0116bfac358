// The system information table read by name, as sysctlbyname() reads it.
//
// "machdep.cpu.brand_string" is seeded from the first "model name" line of
// /proc/cpuinfo (unset when there is none); every other key, "hw.model"
// included, starts unset. Tests set and remove keys.
#pragma once

#include <cstddef>
#include <string>

#include "platform/export.h"

namespace platform {

// Copies the value of `name` (a NUL-terminated string) into `oldp`, whose
// size is *oldlenp; sets *oldlenp to the bytes the value needs. With a null
// `oldp` it only reports the size. Returns 0, or -1 with errno ENOENT for an
// unset key, ENOMEM when the value does not fit, EPERM when `newp` is given
// (the table is read-only through this call).
PLATFORM_API int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp,
                              std::size_t newlen);

PLATFORM_API void sysctl_set(const std::string& name, const std::string& value);
PLATFORM_API void sysctl_remove(const std::string& name);

}  // namespace platform
