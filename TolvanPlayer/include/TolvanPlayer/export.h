// Symbol visibility for the TolvanPlayer library: it is built with hidden
// visibility, and only the framework API carries TOLVANPLAYER_API.
#pragma once

#if defined(__GNUC__)
#define TOLVANPLAYER_API __attribute__((visibility("default")))
#else
#define TOLVANPLAYER_API
#endif
