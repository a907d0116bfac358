// The process's main queue: blocks handed over from any thread and run on the
// main thread, in the order they were queued.
//
// Nothing runs a block by itself. Whoever owns the main thread's loop installs
// a waker (the script host addon signals its event loop with it) and calls
// drain() on the main thread when woken; C++ tests pump with run_until().
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "platform/export.h"

namespace platform {

class PLATFORM_API MainQueue {
public:
    using Block = std::function<void()>;
    using Waker = void (*)(void* ctx);

    // The one main queue of the process. Created on first use, never destroyed,
    // so engine threads may still queue blocks while the process exits.
    static MainQueue& get();

    // Appends a block; callable from any thread. Never runs the block inline,
    // not even on the main thread. Calls the installed waker after appending.
    void async(Block block);

    // Appends the block once `delay` has passed on the steady clock, counted
    // from this call; callable from any thread. Until then the block waits
    // on a timer thread of the queue and neither pending() nor a drain sees
    // it; once due it is appended like async() (waker included), after the
    // blocks queued before that moment. Blocks due at the same moment keep
    // the order of their calls. A delay of zero or less appends at once.
    void async_after(std::chrono::nanoseconds delay, Block block);

    // Main thread only: runs the blocks that were queued when the call began,
    // in order. Blocks queued meanwhile wait for the next drain. A block that
    // throws is reported in the system log and the others still run. Returns
    // the number of blocks run; off the main thread (or nested inside a block
    // of a drain) it runs nothing, logs the refusal and returns 0.
    std::size_t drain();

    // The main thread is the process's initial thread until a thread claims
    // the role (the script host claims it for its JavaScript thread).
    void set_main_thread_here();
    bool is_main_thread() const;

    // The waker is called on the appending thread after every append.
    void set_waker(Waker fn, void* ctx);
    // Removes the waker and returns only when no waker call is running and
    // none can start any more, so the waker's context can be released right
    // after. Called from inside a waker call, it waits for every other call.
    void clear_waker();

    // Main thread only: drains until `pred` holds (checked before each wait)
    // or `timeout` has passed. Returns whether `pred` held.
    bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

    // Number of blocks waiting.
    std::size_t pending() const;
    // Number of delayed blocks not yet due.
    std::size_t delayed() const;

    struct Impl;

private:
    MainQueue();
    ~MainQueue() = delete;
    Impl* impl_;
};

// Shorthand for MainQueue::get().
inline MainQueue& main_queue() { return MainQueue::get(); }

}  // namespace platform
