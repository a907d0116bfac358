// Symbol visibility for the platform library. The library is built with hidden
// visibility; only what carries PLATFORM_API is part of its interface.
#pragma once

#if defined(__GNUC__)
#define PLATFORM_API __attribute__((visibility("default")))
#else
#define PLATFORM_API
#endif
