// The first-render bridge: turns the video outputs' notification
// "VURMacFirstRenderNotification" into the bus message
// ("firstRender", "firstRender", 8) on the topic send_person_token.
#pragma once

#include "TolvanPlayer/export.h"

namespace platform {
struct Notification;
}

// Posted by the video outputs after their first frame.
inline constexpr char kFirstRenderNotification[] = "VURMacFirstRenderNotification";

// The observer of the first-render notification. One shared instance, created
// on first use and never destroyed.
class NotificationManager {
public:
    static NotificationManager* sharedManager();

    // Runs on the thread that posted the notification, inside its delivery:
    // publishes the first-render message. The notification's sender and user
    // info are not looked at. A failing publication is written to the system
    // log and goes no further, since nothing above the poster could handle it.
    void firstRender(const platform::Notification& notification);

private:
    NotificationManager() = default;
    ~NotificationManager() = default;
};

// A marker object of the library; creating one has no effect.
class TolvanLibrary {};

// Registers the shared NotificationManager as an observer of the first-render
// notification from any sender. Every call adds one more registration, so a
// post is handled once per call.
TOLVANPLAYER_API void InitCenter();
// Removes every registration of the shared NotificationManager, including
// those made for other players.
TOLVANPLAYER_API void DeinitCenter();
// Creates a TolvanLibrary and releases it at once; no lasting effect.
TOLVANPLAYER_API void Init();
// Does nothing.
TOLVANPLAYER_API void Delete();
