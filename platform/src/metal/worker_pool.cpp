#include "worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/metal.h"

namespace platform::metal {
namespace {

std::atomic<unsigned> g_requested{0};

// One fewer than the processors the process may run on, so that drawing
// never takes the processor of the thread that decodes the next picture.
unsigned default_width() {
    unsigned cores = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 1u, 8u);
}

struct Job {
    const std::function<void(std::size_t)>* fn;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;  // guarded by the pool's mutex
    std::condition_variable finished;

    // Runs items until none is left; returns how many it ran.
    std::size_t work() {
        std::size_t ran = 0;
        for (std::size_t i; (i = next.fetch_add(1)) < count; ++ran) (*fn)(i);
        return ran;
    }
};

class Pool {
public:
    static Pool& get() {
        static Pool* p = new Pool;  // never destroyed: threads live with the process
        return *p;
    }

    void run(std::size_t count, const std::function<void(std::size_t)>& fn) {
        const unsigned width = pool_width();
        if (count <= 1 || width <= 1) {
            for (std::size_t i = 0; i < count; ++i) fn(i);
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->count = count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (threads_.size() < 7) threads_.emplace_back([this] { loop(); });
            // The helpers join the job; the caller is one more worker.
            for (unsigned i = 1; i < width; ++i) queue_.push_back(job);
        }
        wake_.notify_all();
        const std::size_t ran = job->work();
        std::unique_lock<std::mutex> lock(mutex_);
        job->done += ran;
        job->finished.wait(lock, [&] { return job->done == count; });
        // Helpers that never picked the job up find nothing left to do.
        queue_.erase(std::remove(queue_.begin(), queue_.end(), job), queue_.end());
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !queue_.empty(); });
            std::shared_ptr<Job> job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const std::size_t ran = job->work();
            lock.lock();
            job->done += ran;
            if (job->done == job->count) job->finished.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::vector<std::thread> threads_;
};

}  // namespace

unsigned pool_width() {
    const unsigned r = g_requested.load();
    return r == 0 ? default_width() : std::min(r, 8u);
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) { Pool::get().run(count, fn); }

void Device::set_worker_count(unsigned n) { g_requested.store(n); }
unsigned Device::worker_count() { return pool_width(); }

}  // namespace platform::metal
