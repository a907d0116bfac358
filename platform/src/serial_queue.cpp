#include "platform/serial_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/system_log.h"

namespace platform {

// Shared between the queue object and its worker, so that a queue destroyed
// from one of its own blocks leaves the worker a valid state to finish with.
struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Block> blocks;
    bool stopping = false;
    std::thread::id worker_id;
    std::thread thread;

    void run(const Block& block) {
        try {
            block();
        } catch (const std::exception& e) {
            system_logf("serial queue %s: a block threw an exception: %s", label.c_str(), e.what());
        } catch (...) {
            system_logf("serial queue %s: a block threw an exception of unknown type", label.c_str());
        }
    }

    static void loop(std::shared_ptr<State> s) {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->worker_id = std::this_thread::get_id();
        for (;;) {
            s->cv.wait(lock, [&] { return s->stopping || !s->blocks.empty(); });
            if (s->blocks.empty()) return;  // stopping, and nothing left to run
            Block b = std::move(s->blocks.front());
            s->blocks.pop_front();
            lock.unlock();
            s->run(b);
            b = nullptr;  // release what the block holds before waiting again
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->thread = std::thread(&State::loop, state_);
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed by one of its own blocks: the worker finishes the queue
        // with its own reference to the state.
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(Block block) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->blocks.push_back(std::move(block));
    }
    state_->cv.notify_all();
}

bool SerialQueue::sync(Block block) {
    if (is_current()) {
        system_logf("serial queue %s: sync() from the queue's own thread refused, it would wait for itself",
                    state_->label.c_str());
        return false;
    }
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    async([&] {
        state_->run(block);
        std::lock_guard<std::mutex> lock(done_mutex);
        done = true;
        done_cv.notify_all();  // under the lock: the waiter's stack stays valid
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
    return true;
}

bool SerialQueue::is_current() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->worker_id == std::this_thread::get_id();
}

}  // namespace platform
