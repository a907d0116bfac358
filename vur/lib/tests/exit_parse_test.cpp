// A process that exits while the engine parses a media: the exit waits a
// while for the parse and then leaves with the status it was given, without
// running the libraries' destructors under the parse thread (which a meta
// reader inside libtag did not survive). The child holds its parse in the
// test meta reader "exitmeta" until the process ends.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <exitmeta/exitmeta.h>

namespace {

TEST(ExitDuringParse, LeavesWithItsStatusAndNoDestructorRunsUnderTheParse)
{
    const std::string media = std::string(VUR_MEDIA_DIR) + "/clip.mp4";
    ASSERT_EQ(access(media.c_str(), R_OK), 0) << media << " missing: run the vur_make_media fixture";
    for (const char *status : {"0", "7"}) {
        SCOPED_TRACE(std::string("exit(") + status + ")");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(EXIT_PARSE_CHILD, EXIT_PARSE_CHILD, media.c_str(), status, static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_FALSE(WIFSIGNALED(st)) << "ended by signal " << WTERMSIG(st);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_NE(WEXITSTATUS(st), kExitmetaDestroyedUnderParse)
            << "the libraries' static destructors ran while the parse thread was in the meta reader";
        EXPECT_EQ(WEXITSTATUS(st), std::stoi(status));
    }
}

}  // namespace
