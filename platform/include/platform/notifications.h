// The default notification centre: named in-process notifications delivered
// synchronously to the observers registered for the name.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/export.h"

namespace platform {

struct Notification {
    std::string name;
    const void* object = nullptr;                  // the sender
    std::map<std::string, const void*> user_info;  // may be empty
};

class PLATFORM_API NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    // The process's centre. Created on first use, never destroyed.
    static NotificationCenter& default_center();

    // Observes `name` from any sender. Every call adds one more registration,
    // so the same observer registered twice is called twice per post.
    void add_observer(const std::string& name, const void* observer, Handler handler);

    // Removes every registration of `observer`, whatever its name. A delivery
    // already running on another thread may still finish its call.
    void remove_observer(const void* observer);

    // Delivers on the calling thread, once per registration for `name`, in
    // registration order, before returning. Delivery works on a copy of the
    // registrations taken under the lock, so an observer may post, add or
    // remove observers (itself included) from inside its handler; a
    // registration removed during the post is not called after its removal.
    void post(const std::string& name, const void* object = nullptr,
              const std::map<std::string, const void*>& user_info = {});

    // Number of registrations of `observer` (all of them when null).
    std::size_t observer_count(const void* observer = nullptr) const;

    struct Impl;

private:
    NotificationCenter();
    ~NotificationCenter() = delete;
    Impl* impl_;
};

}  // namespace platform
