// The all-tracks-loaded notification of adaptive streams.
#include <vur/engine_ext.h>

#include "platform/main_queue.h"
#include "platform/notifications.h"

#include <chrono>

extern "C" void PostTrackLoadAll(void)
{
    /* The block touches no engine object: the input may be gone by then. */
    platform::main_queue().async_after(std::chrono::nanoseconds(VUR_TRACK_LOAD_ALL_DELAY_NS), [] {
        platform::NotificationCenter::default_center().post(VUR_TRACK_LOAD_ALL_MSG);
    });
}
