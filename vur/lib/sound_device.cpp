// Whether the machine has a sound device, and the silent audio output for
// instances on machines without one.
#include <glob.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"
#include "platform/system_log.h"

namespace {

// Picks the silent audio output when the machine shows no sign of sound. vur_silent_aout_arg runs
// the probe held in g_probe and returns an extra argument or null, and vur_report_silent_aout logs
// the fallback once per process.
bool probe_sound_device()
{
    // A non-empty value is enough: the server is not contacted, so an unreachable one still counts
    // as a device.
    if (const char *pulse = std::getenv("PULSE_SERVER"); pulse != nullptr && *pulse != '\0')
        return true;
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
        const std::string sock = std::string(run) + "/pulse/native";
        if (access(sock.c_str(), F_OK) == 0)
            return true;
    }
    if (access("/run/pulse/native", F_OK) == 0)
        return true;
    glob_t g;
    // The trailing "p" matches ALSA playback nodes such as pcmC0D0p; capture nodes end in "c".
    const bool pcm = glob("/dev/snd/pcmC*D*p", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return pcm;
}

std::atomic<bool (*)()> g_probe{probe_sound_device};
std::atomic<bool> g_reported{false};

} // namespace

extern "C" void vur_set_sound_device_probe_for_tests(bool (*probe)())
{
    // Null restores the built-in probe, so g_probe is always callable.
    g_probe.store(probe != nullptr ? probe : probe_sound_device);
}

extern "C" void vur_reset_sound_device_report_for_tests()
{
    g_reported.store(false);
}

const char *vur_silent_aout_arg(int argc, const char *const *argv)
{
    // An explicit choice wins before any probing; the six-character prefix matches both
    // "--aout=pulse" and a separate "--aout".
    for (int i = 0; i < argc; i++)
        if (argv[i] != nullptr && std::strncmp(argv[i], "--aout", 6) == 0)
            return nullptr;
    if (g_probe.load()())
        return nullptr;
    return "--aout=tolvan_silent";
}

void vur_report_silent_aout(libvlc_int_t *core)
{
    static const char line[] = "no sound device found: audio plays on the silent output";
    // The exchange tests and sets in one step, so concurrent callers cannot both log.
    if (g_reported.exchange(true))
        return;
    platform::system_log(line);
    msg_Warn(core, "%s", line);
}
