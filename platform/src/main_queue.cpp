#include "platform/main_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <thread>

#include "platform/system_log.h"

namespace platform {

namespace {

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// How many waker calls of this thread are running (a waker may queue a block
// itself, or clear the waker).
thread_local int t_waker_depth = 0;
thread_local bool t_draining = false;

void run_block(const MainQueue::Block& block) {
    try {
        block();
    } catch (const std::exception& e) {
        system_logf("main queue: a block threw an exception: %s", e.what());
    } catch (...) {
        system_log("main queue: a block threw an exception of unknown type");
    }
}

}  // namespace

struct MainQueue::Impl {
    mutable std::mutex mutex;
    std::condition_variable queued;  // signalled on every append
    std::deque<Block> blocks;

    // 0 until a thread claims the main role; then that thread's kernel id.
    std::atomic<pid_t> main_tid{0};

    std::mutex waker_mutex;
    std::condition_variable waker_idle;
    Waker waker = nullptr;
    void* waker_ctx = nullptr;
    int waker_calls = 0;  // waker calls running now

    // Delayed blocks by due time, then by call order. The timer thread is
    // started by the first delayed block and, like the queue, never ends.
    using Due = std::pair<std::chrono::steady_clock::time_point, unsigned long long>;
    mutable std::mutex timer_mutex;
    std::condition_variable timer_changed;
    std::map<Due, Block> timed;
    unsigned long long timed_serial = 0;
    bool timer_started = false;

    void wake() {
        std::unique_lock<std::mutex> lock(waker_mutex);
        if (waker == nullptr) return;
        Waker fn = waker;
        void* ctx = waker_ctx;
        ++waker_calls;
        lock.unlock();
        ++t_waker_depth;
        fn(ctx);
        --t_waker_depth;
        lock.lock();
        if (--waker_calls == 0) waker_idle.notify_all();
    }
};

MainQueue& MainQueue::get() {
    // Never destroyed (see the header).
    static MainQueue* q = new MainQueue;
    return *q;
}

MainQueue::MainQueue() : impl_(new Impl) {}

void MainQueue::async(Block block) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->blocks.push_back(std::move(block));
    }
    impl_->queued.notify_all();
    impl_->wake();
}

void MainQueue::async_after(std::chrono::nanoseconds delay, Block block) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        async(std::move(block));
        return;
    }
    Impl* impl = impl_;
    const auto due = std::chrono::steady_clock::now() + delay;
    std::unique_lock<std::mutex> lock(impl->timer_mutex);
    impl->timed.emplace(Impl::Due{due, impl->timed_serial++}, std::move(block));
    if (!impl->timer_started) {
        impl->timer_started = true;
        // The queue lives until the process ends, so the thread may too.
        std::thread([this, impl] {
            std::unique_lock<std::mutex> tl(impl->timer_mutex);
            for (;;) {
                if (impl->timed.empty()) {
                    impl->timer_changed.wait(tl);
                    continue;
                }
                auto first = impl->timed.begin();
                if (std::chrono::steady_clock::now() < first->first.first) {
                    impl->timer_changed.wait_until(tl, first->first.first);
                    continue;
                }
                Block b = std::move(first->second);
                impl->timed.erase(first);
                tl.unlock();
                async(std::move(b));
                tl.lock();
            }
        }).detach();
    }
    lock.unlock();
    impl->timer_changed.notify_all();
}

std::size_t MainQueue::drain() {
    if (!is_main_thread()) {
        system_log("main queue: drain() called off the main thread; refused");
        return 0;
    }
    if (t_draining) {
        system_log("main queue: drain() called from a block of a drain; refused");
        return 0;
    }
    std::deque<Block> batch;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        batch.swap(impl_->blocks);
    }
    t_draining = true;
    for (const Block& b : batch) run_block(b);
    t_draining = false;
    return batch.size();
}

void MainQueue::set_main_thread_here() { impl_->main_tid.store(current_tid(), std::memory_order_relaxed); }

bool MainQueue::is_main_thread() const {
    pid_t main = impl_->main_tid.load(std::memory_order_relaxed);
    if (main == 0) main = ::getpid();
    return current_tid() == main;
}

void MainQueue::set_waker(Waker fn, void* ctx) {
    std::lock_guard<std::mutex> lock(impl_->waker_mutex);
    impl_->waker = fn;
    impl_->waker_ctx = ctx;
}

void MainQueue::clear_waker() {
    std::unique_lock<std::mutex> lock(impl_->waker_mutex);
    impl_->waker = nullptr;
    impl_->waker_ctx = nullptr;
    // A call of this very thread cannot end while we wait; wait for the others.
    const int own = t_waker_depth;
    impl_->waker_idle.wait(lock, [&] { return impl_->waker_calls <= own; });
}

bool MainQueue::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    if (!is_main_thread()) {
        system_log("main queue: run_until() called off the main thread; refused");
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (pred()) return true;
        std::unique_lock<std::mutex> lock(impl_->mutex);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The predicate may also turn true through another thread without a
        // block being queued; look again at short intervals.
        const auto wake_at = std::min(deadline, now + std::chrono::milliseconds(5));
        impl_->queued.wait_until(lock, wake_at, [&] { return !impl_->blocks.empty(); });
    }
}

std::size_t MainQueue::pending() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->blocks.size();
}

std::size_t MainQueue::delayed() const {
    std::lock_guard<std::mutex> lock(impl_->timer_mutex);
    return impl_->timed.size();
}

}  // namespace platform
