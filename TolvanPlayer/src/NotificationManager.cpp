/*
 * Forwards the platform's first-render notification to the default event bus. InitCenter registers
 * the shared manager with the default notification center, whose callback runs firstRender, which
 * publishes the message; DeinitCenter removes the observer.
 */
#include "TolvanPlayer/NotificationManager.h"

#include <exception>
#include <memory>

#include "TolvanPlayer/event_bus.h"
#include "platform/notifications.h"
#include "platform/system_log.h"

namespace {
// Set by the library's static initialisation, before any player exists.
QBASELIB::event_bus* const bus1 = QBASELIB::event_bus::get_default();
}  // namespace

NotificationManager* NotificationManager::sharedManager() {
    // Never deleted, so the pointer captured by the observer's lambda stays valid for the life of
    // the process.
    static NotificationManager* const shared = new NotificationManager;
    return shared;
}

void NotificationManager::firstRender(const platform::Notification&) {
    try {
        bus1->Publish(send_person_token, "firstRender", "firstRender", 8);
    } catch (const std::exception& e) {
        platform::system_logf("NotificationManager: first-render publication failed: %s", e.what());
    } catch (...) {
        platform::system_log("NotificationManager: first-render publication failed with an unknown exception");
    }
}

void InitCenter() {
    NotificationManager* manager = NotificationManager::sharedManager();
    platform::NotificationCenter::default_center().add_observer(
        kFirstRenderNotification, manager,
        [manager](const platform::Notification& n) { manager->firstRender(n); });
}

void DeinitCenter() {
    // Works because sharedManager returns the same pointer that InitCenter registered as the
    // observer.
    platform::NotificationCenter::default_center().remove_observer(NotificationManager::sharedManager());
}

void Init() {
    // The object dies when Init returns; only effects of its constructor and destructor can
    // remain.
    auto library = std::make_unique<TolvanLibrary>();
    (void)library;
}

void Delete() {}
