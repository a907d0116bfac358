// Child of the exit-during-parse test. Usage: exit_parse_child MEDIA STATUS.
// Starts the parse of MEDIA with the test meta reader "exitmeta" armed, waits
// until the reader holds the parse thread and then calls exit(STATUS) with the
// parse still running. Other statuses: 2 usage, 3 no instance, 4 the parse
// did not start, 5 the reader was never reached.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vur/vur.h>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    setenv("EXITMETA_FD", std::to_string(fds[1]).c_str(), 1);
    setenv("VLC_PLUGIN_PATH", VUR_TEST_PLUGIN_DIR, 1);
    const char *args[] = {"--vout=vdummy", "--aout=adummy", "--quiet"};
    libvlc_instance_t *inst = libvlc_new(3, args);
    if (inst == nullptr)
        return 3;
    libvlc_media_t *md = libvlc_media_new_path(inst, argv[1]);
    if (md == nullptr || libvlc_media_parse_with_options(md, libvlc_media_parse_local, 60000) != 0)
        return 4;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    if (poll(&p, 1, 60000) != 1 || read(fds[0], &c, 1) != 1 || c != 'o')
        return 5;
    std::exit(std::atoi(argv[2]));
}
