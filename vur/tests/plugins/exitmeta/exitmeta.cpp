// Test meta reader "exitmeta": stands for a meta reader that uses a library
// with static objects (as the taglib reader uses libtag) and is still
// running when the process exits.
//
// Armed by the environment variable EXITMETA_FD (a descriptor open for
// writing), its open writes "o" there and then holds the parse thread (at most
// a minute). The library's static object, destroyed when the process runs
// its libraries' destructors, reports by leaving with kDestroyedUnderParse
// when that happens while a parse thread is held in the reader: a real
// reader would then run on destroyed objects. Not armed, the reader declines
// at once.
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <vlc_common.h>
#include <vlc_demux.h>
#include <vlc_plugin.h>

#include "exitmeta.h"

namespace {

std::atomic<bool> g_in_open{false};

int armed_fd()
{
    const char *fd = std::getenv("EXITMETA_FD");
    return fd != nullptr ? std::atoi(fd) : -1;
}

// The library state a reader relies on; its destructor runs among the
// process's static destructors at exit.
struct LibraryState {
    std::string name = "exitmeta library state, long enough to live on the heap";
    ~LibraryState()
    {
        if (g_in_open.load()) {
            const int fd = armed_fd();
            if (fd >= 0) {
                const char d = 'd';
                (void)!write(fd, &d, 1);
            }
            _exit(kExitmetaDestroyedUnderParse);
        }
    }
};
LibraryState g_state;

int Open(vlc_object_t *obj)
{
    (void)obj;
    const int fd = armed_fd();
    if (fd < 0 || g_state.name.empty())
        return VLC_EGENERIC;
    g_in_open.store(true);
    const char o = 'o';
    (void)!write(fd, &o, 1);
    for (int i = 0; i < 6000; i++)
        usleep(10000);
    g_in_open.store(false);
    return VLC_EGENERIC;
}

}  // namespace

vlc_module_begin()
    set_shortname("exitmeta")
    set_description("Test meta reader held until exit")
    set_capability("meta reader", 100000)
    set_callbacks(Open, NULL)
vlc_module_end()
