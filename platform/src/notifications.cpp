/*
 * Keeps a list of handlers keyed by name and observer, and calls the matching ones in registration
 * order on the posting thread. One mutex guards the list, but post() copies its targets and
 * releases the lock before calling them, so a handler may itself add, remove or post without
 * deadlock. Each copy shares an active flag with the listed entry, which is how a removal reaches
 * a post already under way.
 */
#include "platform/notifications.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {
struct Registration {
    std::string name;
    const void* observer;
    NotificationCenter::Handler handler;
    // Cleared on removal, so a post that copied the registration before the
    // removal skips it afterwards.
    std::shared_ptr<std::atomic<bool>> active;
};
}  // namespace

struct NotificationCenter::Impl {
    mutable std::mutex mutex;
    std::vector<Registration> registrations;  // in registration order
};

NotificationCenter& NotificationCenter::default_center() {
    // Never destroyed: outputs may post on engine threads while the process exits.
    static NotificationCenter* c = new NotificationCenter;
    return *c;
}

NotificationCenter::NotificationCenter() : impl_(new Impl) {}

// Duplicates are kept: registering twice for a name gives two calls per post.
void NotificationCenter::add_observer(const std::string& name, const void* observer, Handler handler) {
    Registration r{name, observer, std::move(handler), std::make_shared<std::atomic<bool>>(true)};
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->registrations.push_back(std::move(r));
}

// Drops all of the observer's registrations, whatever their names.
void NotificationCenter::remove_observer(const void* observer) {
    std::vector<Registration> removed;  // handlers are destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto& regs = impl_->registrations;
        // The stable partition keeps the remaining handlers in registration order.
        auto it = std::stable_partition(regs.begin(), regs.end(),
                                        [&](const Registration& r) { return r.observer != observer; });
        for (auto i = it; i != regs.end(); ++i) {
            i->active->store(false);
            removed.push_back(std::move(*i));
        }
        regs.erase(it, regs.end());
    }
}

void NotificationCenter::post(const std::string& name, const void* object,
                              const std::map<std::string, const void*>& user_info) {
    std::vector<Registration> targets;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // An observer added after this copy first hears the next post.
        for (const Registration& r : impl_->registrations)
            if (r.name == name) targets.push_back(r);
    }
    if (targets.empty()) return;
    const Notification n{name, object, user_info};
    for (const Registration& r : targets)
        if (r.active->load()) r.handler(n);
}

std::size_t NotificationCenter::observer_count(const void* observer) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A null observer asks for the total over all observers.
    if (observer == nullptr) return impl_->registrations.size();
    return static_cast<std::size_t>(std::count_if(impl_->registrations.begin(), impl_->registrations.end(),
                                                  [&](const Registration& r) { return r.observer == observer; }));
}

}  // namespace platform
