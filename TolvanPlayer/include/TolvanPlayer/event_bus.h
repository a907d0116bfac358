// The process-wide topic event bus.
//
// Subscribers are (object, member function) pairs registered under a topic;
// a publication calls every subscriber of its topic synchronously on the
// publishing thread. The bus carries the first-render message
// ("firstRender", "firstRender", 8) on the topic send_person_token, to which
// every player subscribes.
//
// Locking: one mutex is held for a whole delivery; subscription changes take
// their own mutex and then the delivery mutex, so a change never overlaps a
// delivery and an object is not called once its topic has been unsubscribed.
// Neither mutex is recursive. A subscriber that publishes, subscribes or
// unsubscribes from inside a delivery, on the delivering thread, would wait
// for itself forever: such a call is refused with a system-log line instead.
// A subscriber must still not wait for another thread that uses the bus.
//
// Argument types: a subscriber is stored as std::function<void(Args...)>,
// with its member function's parameter types stripped of references and
// const. A publication looks for the function type of its own argument types,
// with every string-like argument (const char*, char arrays, string_view)
// normalised to std::string, so Publish(topic, "a", "b", 8) reaches a
// subscriber of (std::string, std::string, int). Any other mismatch makes
// Publish throw boost::bad_any_cast; the bus is left unlocked, and the
// subscribers before the mismatched one have been called.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/any.hpp>
#include <boost/unordered_map.hpp>

#include "TolvanPlayer/export.h"
#include "platform/system_log.h"

// The topic of the first-render message. A constant without a destructor:
// engine threads may still publish on it while the process exits.
inline constexpr char send_person_token[] = "send_person_token";

namespace QBASELIB {

namespace bus_detail {

template <class T>
inline constexpr bool is_string_like_v =
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*> ||
    std::is_same_v<std::decay_t<T>, std::string_view> || std::is_same_v<std::decay_t<T>, std::string>;

// The type under which a published argument travels.
template <class T>
using arg_t = std::conditional_t<is_string_like_v<T>, std::string, std::decay_t<T>>;

template <class T>
arg_t<T> to_arg(T&& value) {
    if constexpr (std::is_pointer_v<std::decay_t<T>> && is_string_like_v<T>) {
        const char* p = value;
        return p != nullptr ? std::string(p) : std::string();
    } else if constexpr (is_string_like_v<T>) {
        return std::string(std::forward<T>(value));
    } else {
        return std::forward<T>(value);
    }
}

}  // namespace bus_detail

class event_bus {
public:
    TOLVANPLAYER_API event_bus();
    TOLVANPLAYER_API ~event_bus();
    event_bus(const event_bus&) = delete;
    event_bus& operator=(const event_bus&) = delete;

    // The process's bus: created on first use and never destroyed, so that
    // engine threads can still publish while the process exits.
    TOLVANPLAYER_API static event_bus* get_default();

    // Adds one entry under `topic`; subscribing twice adds two entries.
    template <class T, class... Params>
    void SubScribe(const std::string& topic, T* object, void (T::*member)(Params...)) {
        add(topic, std::function<void(std::remove_cvref_t<Params>...)>(
                       [object, member](std::remove_cvref_t<Params>... args) {
                           (object->*member)(static_cast<Params&&>(args)...);
                       }));
    }
    template <class T, class... Params>
    void SubScribe(const std::string& topic, const T* object, void (T::*member)(Params...) const) {
        add(topic, std::function<void(std::remove_cvref_t<Params>...)>(
                       [object, member](std::remove_cvref_t<Params>... args) {
                           (object->*member)(static_cast<Params&&>(args)...);
                       }));
    }

    // Removes every entry of `topic`, whoever subscribed it.
    void UnSubScribe(const std::string& topic) {
        if (refuse_nested("UnSubScribe", topic)) return;
        std::lock_guard<std::mutex> change(change_mutex_);
        std::lock_guard<std::mutex> delivery(deliver_mutex_);
        subscribers_.erase(topic);
    }

    // Calls every subscriber of `topic` with the arguments, in the table's
    // order, on this thread, with the delivery mutex held. Exceptions of the
    // subscribers and of the type check propagate to the caller.
    template <class... Args>
    void Publish(const std::string& topic, Args&&... args) {
        if (refuse_nested("Publish", topic)) return;
        using Fn = std::function<void(bus_detail::arg_t<Args>...)>;
        std::tuple<bus_detail::arg_t<Args>...> values(bus_detail::to_arg(std::forward<Args>(args))...);
        std::lock_guard<std::mutex> delivery(deliver_mutex_);
        Delivering mark(delivering_);
        const auto range = subscribers_.equal_range(topic);
        for (auto it = range.first; it != range.second; ++it) {
            const Fn& fn = boost::any_cast<const Fn&>(it->second);
            std::apply(fn, values);  // copies: every subscriber gets the same values
        }
    }

private:
    // Marks the delivering thread for as long as the delivery mutex is held.
    // Only the thread itself ever stores its own id, so a thread that reads
    // its own id here is inside a delivery of this bus.
    struct Delivering {
        explicit Delivering(std::atomic<std::thread::id>& slot) : slot_(slot) {
            slot_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Delivering() { slot_.store(std::thread::id(), std::memory_order_relaxed); }
        std::atomic<std::thread::id>& slot_;
    };

    bool refuse_nested(const char* call, const std::string& topic) const {
        if (delivering_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
        platform::system_logf(
            "event_bus: %s on topic \"%s\" from inside a delivery on the same thread refused; "
            "it would wait for itself",
            call, topic.c_str());
        return true;
    }

    template <class Fn>
    void add(const std::string& topic, Fn fn) {
        if (refuse_nested("SubScribe", topic)) return;
        boost::any entry(std::move(fn));
        std::lock_guard<std::mutex> change(change_mutex_);
        std::lock_guard<std::mutex> delivery(deliver_mutex_);
        subscribers_.emplace(topic, std::move(entry));
    }

    boost::unordered_multimap<std::string, boost::any> subscribers_;
    std::mutex deliver_mutex_;  // held for a whole delivery
    std::mutex change_mutex_;   // held by subscription changes, before deliver_mutex_
    std::atomic<std::thread::id> delivering_{};
};

}  // namespace QBASELIB
