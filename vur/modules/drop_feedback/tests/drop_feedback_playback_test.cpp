// The frame-drop feedback in real playback: a 1080p60 H.264 clip with
// non-reference B-frames, played at twice its speed on two cores, where the
// software decoder cannot keep up. The same clip is played with the feedback
// off and on, alternately: a run with it switches dropping on by the
// detector's rule, and one without never does.
//
// The player runs in a helper process (drop_feedback_player.cpp) pinned with
// taskset to cores 0 and 1; the clip is made by ffmpeg when the test starts.
// How far behind a player falls depends on what else runs on those cores,
// so the figures of the runs (lost and shown pictures) are printed beside
// each other, not compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct PlayerRun {
    bool feedback = false;
    double seconds = 0;
    int displayed = -1, lost = -1, decoded = -1;
    std::vector<std::string> lines;
    int status = -1;
};

int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[1024];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out->append(buf);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

PlayerRun play(const std::string &clip, bool feedback)
{
    PlayerRun r;
    r.feedback = feedback;
    std::string out;
    r.status = run_command(std::string("taskset -c 0,1 ") + VUR_DROP_FEEDBACK_PLAYER + " " + clip + " 2.0 " +
                               (feedback ? "on" : "off") + " 2>/dev/null",
                           &out);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string l = out.substr(pos, end - pos);
        pos = end + 1;
        if (l.rfind("line ", 0) == 0)
            r.lines.push_back(l.substr(5));
        else
            sscanf(l.c_str(), "seconds %lf", &r.seconds), sscanf(l.c_str(), "displayed %d", &r.displayed),
                sscanf(l.c_str(), "lost %d", &r.lost), sscanf(l.c_str(), "decoded %d", &r.decoded);
    }
    return r;
}

class DropFeedbackPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vur-drop-feedback-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        clip_ = dir_ + "/clip-1080p60-b.mp4";
        // 10 s of 1080p60 H.264, one B-frame between references, B-frames
        // never used as references (no pyramid), at a high quality so that
        // decoding is costly. The preset keeps B-frames (ultrafast has none).
        const std::string cmd =
            "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=s=1920x1080:r=60:d=10 "
            "-c:v libx264 -preset veryfast -crf 4 -bf 1 -x264-params b-pyramid=none:b-adapt=0 "
            "-pix_fmt yuv420p " + clip_ + " 2>&1";
        std::string out;
        ASSERT_EQ(run_command(cmd, &out), 0) << out;
    }
    void TearDown() override
    {
        if (!clip_.empty())
            unlink(clip_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

    std::string dir_, clip_;
};

TEST_F(DropFeedbackPlayback, TwiceTheSpeedOnTwoCoresSwitchesDroppingOnByItsRule)
{
    // off, on, on, off: a drift of the machine's load over the test weighs
    // on both sides alike.
    std::vector<PlayerRun> runs;
    for (bool fb : {false, true, true, false})
        runs.push_back(play(clip_, fb));

    const std::regex count_line(R"(drop demux frame, frame rate: 60, rate: 2\.000000, droped: \d+)");
    double secs[2] = {0, 0};
    long displayed[2] = {0, 0}, lost[2] = {0, 0};
    for (const PlayerRun &r : runs) {
        printf("feedback %-3s: %.2f s, displayed %d, lost %d, decoded %d", r.feedback ? "on" : "off", r.seconds,
               r.displayed, r.lost, r.decoded);
        for (const auto &l : r.lines)
            printf(" | %s", l.c_str());
        printf("\n");
        ASSERT_EQ(r.status, 0) << "the clip did not play to its end";
        ASSERT_GE(r.displayed, 0);
        ASSERT_GE(r.lost, 0);
        ASSERT_GT(r.seconds, 0);
        secs[r.feedback] += r.seconds;
        displayed[r.feedback] += r.displayed;
        lost[r.feedback] += r.lost;
    }
    const double lost_off = lost[0] / secs[0], lost_on = lost[1] / secs[1];
    const double shown_off = displayed[0] / secs[0], shown_on = displayed[1] / secs[1];
    printf("lost pictures per second: off %.1f, on %.1f\n", lost_off, lost_on);
    printf("displayed pictures per second: off %.1f, on %.1f\n", shown_off, shown_on);
    // The rule needs a player that falls behind: a machine whose two
    // cores decode this clip at twice its speed has nothing to show.
    if (lost_off < 5.0)
        GTEST_SKIP() << "the decoder kept up on two cores without the feedback (" << lost_off
                     << " lost pictures per second): nothing to check";

    // The rule switches dropping on once more than rate x frame rate / 6
    // = 20 pictures were dropped as late (or one picture is over 200 ms late
    // after two drops). A run with the feedback that lost fewer never had to:
    // how many a run loses follows the load of the shared cores. A run that
    // lost more than the count plus one 200 ms window of pictures (24) must
    // have switched it on.
    const int kRuleCount = 2 * 60 / 6, kWindowPictures = 2 * 60 / 5;
    int engaged = 0;
    for (const PlayerRun &r : runs) {
        bool counted = false, demux_on = false;
        for (const auto &l : r.lines) {
            counted = counted || std::regex_match(l, count_line);
            demux_on = demux_on || l == "set_drop_demux_frame: 1";
        }
        if (r.feedback) {
            // Dropping is switched on with a count line or a lateness line,
            // and the demuxer then drops.
            if (counted) {
                EXPECT_TRUE(demux_on);
            }
            if (!demux_on) {
                EXPECT_LE(r.lost, kRuleCount + kWindowPictures) << "a run that lost this many must have switched dropping on";
            }
            engaged += demux_on;
        } else {
            EXPECT_TRUE(r.lines.empty());
        }
    }
    // The feedback is meant to show more of the pictures the player still
    // decodes: the share of shown among shown and lost. It is printed, not
    // compared: on two shared cores the losses of one run differ from the
    // next by far more than the feedback changes them (3 and 382 lost in the
    // two runs without it, on a quiet machine), whichever way round.
    const double share_off = double(displayed[0]) / double(displayed[0] + lost[0]);
    const double share_on = double(displayed[1]) / double(displayed[1] + lost[1]);
    printf("share of decoded pictures shown: off %.2f, on %.2f; runs that switched dropping on: %d\n",
           share_off, share_on, engaged);
}

} // namespace
