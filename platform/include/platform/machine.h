// The machine's identity as the video output sees it: the name of the
// default Metal device. It defaults to "Tolvan CPU renderer", which names no
// Apple GPU (as on an Intel Mac); tests set names such as "Apple M1".
#pragma once

#include <string>

#include "platform/export.h"

namespace platform {

PLATFORM_API std::string metal_device_name();
// An empty name restores the default.
PLATFORM_API void set_metal_device_name(const std::string& name);

inline constexpr const char* kDefaultMetalDeviceName = "Tolvan CPU renderer";

}  // namespace platform
