// A serial queue: one worker thread that runs its blocks one at a time, in
// the order they were queued.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/export.h"

namespace platform {

class PLATFORM_API SerialQueue {
public:
    using Block = std::function<void()>;

    explicit SerialQueue(std::string label);
    // Runs the blocks still queued, then ends the worker thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    // Queues a block and returns at once. A block that throws is reported in
    // the system log; the queue goes on with the next one.
    void async(Block block);

    // Queues a block and returns once every earlier block and this one have
    // run. From a block of this same queue the call would wait for itself:
    // it is refused with a system-log line, the block does not run, and the
    // result is false.
    bool sync(Block block);

    // True on the queue's worker thread.
    bool is_current() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
