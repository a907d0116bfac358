// Shared helpers of the player tests: a thread-safe recorder of the player's
// reports, a tap on the engine's own events, media paths, temp folders and
// a fixture with one player.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TolvanPlayer/CTolvanPlayer.h"

struct libvlc_media_player_t;

namespace playertest {

// Failure guard of every wait: generous, never part of what is checked.
inline constexpr std::chrono::seconds kDeadline{30};

std::string media_path(const std::string& name);

// A new folder under the system's temp folder (named after prefix), removed
// with its contents.
class TempDir {
public:
    explicit TempDir(const char* prefix = "tolvanplayer") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        char* made = mkdtemp(tmpl.data());
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A player with headless outputs.
std::unique_ptr<CTolvanPlayer> make_player(std::vector<const char*> extra = {});

libvlc_media_player_t* media_player_of(CTolvanPlayer& player);

// One report of the callback, with its texts copied.
struct Report {
    std::string name;
    int state = 0;
    CTolvanPlayerEvent event{};
    bool hasMsg = false;
    std::string msg;
    std::thread::id thread;
    CTolvanPlayer* player = nullptr;
};

class Recorder {
public:
    // Registers itself as the player's callback.
    void attach(CTolvanPlayer& player) { player.AddEventCallback(&Recorder::callback, this); }
    static void callback(const char* name, int state, CTolvanPlayer* player, void* userData, CTolvanPlayerEvent* event);

    std::vector<Report> reports() const;
    size_t size() const;
    int count(int state) const;
    int count_if(const std::function<bool(const Report&)>& pred) const;
    // Waits until pred holds over the reports; false at the deadline.
    bool wait(const std::function<bool(const std::vector<Report>&)>& pred,
              std::chrono::seconds deadline = kDeadline) const;
    bool wait_for_state(int state, int times = 1) const {
        return wait([=](const std::vector<Report>& r) {
            int n = 0;
            for (const auto& x : r) n += x.state == state;
            return n >= times;
        });
    }
    void clear();

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<Report> reports_;
};

// Counts the engine's own events of a media player (listeners attached after
// the player's, so they run after the player has handled the same event).
class EngineTap {
public:
    EngineTap(libvlc_media_player_t* mp, std::vector<int> types);
    ~EngineTap();
    int count(int type) const;
    bool wait(int type, int times = 1, std::chrono::seconds deadline = kDeadline) const;
    // Waits for a video output event that reports at least one output.
    bool wait_vout(std::chrono::seconds deadline = kDeadline) const;

private:
    static void on_event(const struct libvlc_event_t* event, void* data);
    libvlc_media_player_t* mp_;
    std::vector<int> types_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<int> seen_;
    int vouts_ = 0;
};

// A player with headless outputs, its reports taken by a recorder.
class PlayerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        player_ = make_player();
        ASSERT_NE(media_player_of(*player_), nullptr);
        recorder_.attach(*player_);
    }

    std::unique_ptr<CTolvanPlayer> player_;
    Recorder recorder_;
};

// The states of the reports, leaving out the given states.
std::vector<int> states_without(const std::vector<Report>& reports, std::vector<int> leftOut);

}  // namespace playertest
