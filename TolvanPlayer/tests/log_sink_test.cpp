// The engine log sink: argument handling, line format, concurrent lines and
// the install/deinit race. Messages are emitted through the engine core's own
// log function on the instance object, as engine modules emit them.
#include "internal.h"  // the engine core's headers and the layer's instance record

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "TolvanPlayer/VURLogger.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "player_test_support.h"

// The engine's msg_ macros pass this symbol as the module name of a message, so a program that
// uses them outside an engine module has to define it.
const char vlc_module_name[] = "tolvanplayer_log_test";

namespace {

namespace fs = std::filesystem;

// Month, day, hour, minute and second are single digits, so the expected stamp "2026-1-5 9:3:7"
// also shows that the sink pads nothing with zeros.
platform::WallClock::time_point fixed_clock() {
    return platform::from_local_date(platform::LocalDate{2026, 1, 5, 9, 3, 7});
}

// The log sink's folders.
class TempDir : public playertest::TempDir {
public:
    TempDir() : playertest::TempDir("tolvanlog") {}
};

// A file that can't be opened gives an empty list, which would satisfy a check for absent text.
// Such checks therefore need a second one that shows the file was written.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares whole lines, so a wrong date stamp or trailing text fails the check, while any_contains
// accepts the needle anywhere in a line.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

bool any_contains(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

// Gives each test a real engine instance and a stopped clock. A test installs the sink with init,
// emits engine messages, calls deinitLogger and then reads the file back from its folder.
class LogSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_wall_clock(&fixed_clock);
        // The dummy audio and video outputs let the instance run on a machine without a sound
        // device or display.
        const char* args[] = {"--aout=adummy", "--vout=vdummy", "--quiet"};
        inst_ = libvlc_new(3, args);
        ASSERT_NE(inst_, nullptr);
    }
    void TearDown() override {
        // The sink is attached to the instance, so it is taken down while the instance still
        // exists. Tests that have already called deinitLogger come through here again, so a
        // repeated call has to be harmless.
        deinitLogger();
        if (inst_ != nullptr) libvlc_release(inst_);
        platform::set_wall_clock(nullptr);
    }

    // Returns what initLogger returned: 1 with a sink installed, 0 when the log file can't be
    // created, -1 when the arguments ask for no file log. The pointers in argv borrow from args,
    // which outlives the call.
    int init(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        const int result = initLogger(static_cast<int>(argv.size()), argv.data(), inst_);
        // The callback is installed on the logger's queue: wait for it.
        VURLogger::sharedLogger()->logSyncQueue().sync([] {});
        return result;
    }

    // One message per engine level, each with `text` in it.
    void emit_all_levels(const std::string& text) {
        vlc_object_t* obj = VLC_OBJECT(inst_->p_libvlc_int);
        msg_Info(obj, "%s info", text.c_str());
        msg_Err(obj, "%s error", text.c_str());
        msg_Warn(obj, "%s warning", text.c_str());
        msg_Dbg(obj, "%s debug", text.c_str());
    }

    libvlc_instance_t* inst_ = nullptr;
    TempDir dir_;
};

// One row of the argument table. Entries of `present` must equal a whole line of the file, stamp
// included; entries of `absent` must not occur inside any line.
struct ArgumentCase {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the temp folder
    int result;
    const char* file;  // relative to the temp folder; nullptr: no file at all
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

TEST_F(LogSinkTest, ArgumentsDecideLevelFileAndResult) {
    const std::string date = "2026-1-5 9:3:7 ";
    // The number after --log-verbose is the highest level written: 0 errors, 1 warnings, 2 info, 3
    // debug. So 2 lets "[INF] M info" through and holds "[DBG]" back. A switch without a value, or
    // no switch at all, still writes errors.
    const std::vector<ArgumentCase> cases = {
        {"verbose 2",
         {"--file-logging", "--logfile=@/a.log", "--log-verbose=2"},
         1,
         "a.log",
         {date + "[INF] M info", date + "[WARN] M warning", date + "[ERR] M error"},
         {"[DBG]"}},
        {"verbose without =", {"--file-logging", "--logfile=@/b.log", "--log-verbose"}, 1, "b.log",
         {date + "[ERR] M error"}, {"[INF]", "[WARN]", "[DBG]"}},
        {"verbose 3 takes debug", {"--file-logging", "--logfile=@/c.log", "--log-verbose=3"}, 1, "c.log",
         {date + "[DBG] M debug", date + "[INF] M info"}, {}},
        {"folder", {"--file-logging", "--logfile=@", "--log-verbose=1"}, 1,
         "2026年1月5日9时3分7秒.log", {date + "[WARN] M warning", date + "[ERR] M error"}, {"[INF]"}},
        {"missing folder", {"--file-logging", "--logfile=@/no/such/x.log", "--log-verbose=2"}, 0, nullptr, {}, {}},
        {"no --file-logging", {"--logfile=@/d.log", "--log-verbose=2"}, -1, nullptr, {}, {}},
        {"--logfile without =", {"--file-logging", "--logfile", "--log-verbose=2"}, -1, nullptr, {}, {}},
        {"last --logfile wins", {"--file-logging", "--logfile=@/first.log", "--logfile=@/second.log"}, 1,
         "second.log", {date + "[ERR] M error"}, {}},
        {"second = cuts", {"--file-logging", "--logfile=@/cut.log=rest", "--log-verbose=0"}, 1, "cut.log",
         {date + "[ERR] M error"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args;
        for (std::string a : c.args) {
            const auto at = a.find('@');
            // Puts this case's own folder in place of "@", so "--logfile=@/a.log" becomes a path
            // inside it. A bare "@" names the folder itself, and the sink then makes up a file
            // name from the date.
            if (at != std::string::npos) a.replace(at, 1, dir.path());
            args.push_back(a);
        }
        // Starts the case with no recorded instance, so the nullptr check below can tell whether a
        // refused call recorded one.
        deinitLogger();
        EXPECT_EQ(init(args), c.result);
        if (c.result == -1) {
            // Nothing changes, not even the recorded instance.
            EXPECT_EQ(VURLogger::sharedLogger()->instance(), nullptr);
        }
        // Messages go out after a failed init too: a case without a file must stay without one
        // even when the engine logs.
        emit_all_levels("M");
        deinitLogger();

        std::vector<std::string> files;
        // The walk lists folders as well as files, so creating the missing "no/such" folder would
        // also fail its case.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) files.push_back(e.path().string());
        if (c.file == nullptr) {
            EXPECT_TRUE(files.empty()) << files.front();
            continue;
        }
        // Exactly one entry also proves that an overridden --logfile leaves nothing behind: in
        // "last --logfile wins", first.log must not exist beside second.log.
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0], dir.file(c.file));
        struct stat st{};
        ASSERT_EQ(stat(files[0].c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be 0600: the owner may read and
        // write the log, and nobody else has access.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto lines = read_lines(files[0]);
        for (const auto& p : c.present) EXPECT_TRUE(has_line(lines, p)) << p;
        for (const auto& a : c.absent) EXPECT_FALSE(any_contains(lines, a)) << a;
    }
}

TEST_F(LogSinkTest, CreationEmptiesAnExistingFile) {
    const std::string path = dir_.file("old.log");
    {
        // The inner block closes the stream, which hands the old text to the file before the sink
        // opens it.
        std::ofstream out(path);
        out << "previous run\n";
    }
    ASSERT_EQ(init({"--file-logging", "--logfile=" + path, "--log-verbose=0"}), 1);
    emit_all_levels("N");
    deinitLogger();
    const auto lines = read_lines(path);
    EXPECT_FALSE(any_contains(lines, "previous run"));
    // Shows that the new run did write, so the missing old text can't be explained by an empty or
    // unreadable file.
    EXPECT_TRUE(any_contains(lines, "[ERR] N error"));
}

TEST(LogFormatterTest, NilFormatterIsRefusedAndThePreviousStays) {
    VURConsoleLogger logger;
    auto before = logger.formatter();
    ASSERT_NE(before, nullptr);
    // The capture has to exist before setFormatter runs, because the refusal is reported to the
    // system log during that call.
    platform::SystemLogCapture capture;
    logger.setFormatter(nullptr);
    EXPECT_EQ(capture.count("Set a nil formatter isn't allowed, keeping previous formatter"), 1u);
    EXPECT_EQ(logger.formatter(), before);
}

// The flags are bits: 1 module and object type, 2 file and line, 4 function, 8 custom text. Each
// selected part brings its own leading space, and the order is fixed: 5 is 1 + 4 and gives "
// [mp4/demux] [from Open]".
TEST(LogFormatterTest, ContextFlagsSelectTheContextTexts) {
    VURLogContext ctx;
    ctx.module = "mp4";
    ctx.objectType = "demux";
    ctx.file = "mp4.c";
    ctx.line = 42;
    ctx.function = "Open";
    struct Case {
        int flags;
        bool custom;
        const char* expected;
    };
    const Case cases[] = {
        {0, true, ""},
        {1, false, " [mp4/demux]"},
        {2, false, " [mp4.c:42]"},
        {4, false, " [from Open]"},
        {8, true, " [ctx]"},
        {8, false, ""},
        {3, false, " [mp4/demux] [mp4.c:42]"},
        {5, false, " [mp4/demux] [from Open]"},
        {6, false, " [mp4.c:42] [from Open]"},
        {7, false, " [mp4/demux] [mp4.c:42] [from Open]"},
        {12, true, " [from Open] [ctx]"},
        {15, true, " [mp4/demux] [mp4.c:42] [from Open] [ctx]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        VURLogMessageFormatter f;
        if (c.custom) f.setCustomContext("ctx");
        // Set after the custom text, because setCustomContext switches bit 8 on by itself. In the
        // reverse order the case with flags 0 and a custom text would print " [ctx]" instead of
        // nothing.
        f.setContextFlags(c.flags);
        EXPECT_EQ(f.contextDescription(&ctx), c.expected);
    }

    VURLogMessageFormatter f;
    f.setContextFlags(1);
    EXPECT_EQ(f.contextDescription(nullptr), " [(null)/(null)]");
    EXPECT_EQ(f.formatWithMessage("hello", VURLogLevelWarning, &ctx), "[WARN] hello [mp4/demux]\n");

    VURLogMessageFormatter g;
    // An empty custom text leaves bit 8 clear; a non-empty one sets it.
    g.setCustomContext("");
    EXPECT_EQ(g.contextFlags(), 0);
    g.setCustomContext("x");
    EXPECT_EQ(g.contextFlags(), 8);
}

// Levels above debug share its prefix, so 7 gives "DBG" like 3.
TEST(LogFormatterTest, PrefixesByLevel) {
    EXPECT_EQ(VURLogMessageFormatter::prefixFromLevel(0), "ERR");
    EXPECT_EQ(VURLogMessageFormatter::prefixFromLevel(1), "WARN");
    EXPECT_EQ(VURLogMessageFormatter::prefixFromLevel(2), "INF");
    EXPECT_EQ(VURLogMessageFormatter::prefixFromLevel(3), "DBG");
    EXPECT_EQ(VURLogMessageFormatter::prefixFromLevel(7), "DBG");
}

TEST_F(LogSinkTest, ConcurrentMessagesGiveWholeLines) {
    const std::string path = dir_.file("many.log");
    ASSERT_EQ(init({"--file-logging", "--logfile=" + path, "--log-verbose=2"}), 1);
    constexpr int kThreads = 8, kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            vlc_object_t* obj = VLC_OBJECT(inst_->p_libvlc_int);
            for (int i = 0; i < kPerThread; ++i) msg_Info(obj, "marker-%d-%d some text to make the line longer", t, i);
        });
    }
    // The senders have finished before the sink is taken down, so no marker can arrive too late to
    // be written.
    for (auto& th : threads) th.join();
    deinitLogger();

    // Used with regex_match, which must cover the whole line. Two messages mixed into one line, or
    // a line cut in two, therefore fail.
    const std::regex pattern(R"(2026-1-5 9:3:7 \[INF\] marker-(\d+)-(\d+) some text to make the line longer)");
    int marked = 0;
    std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
    for (const auto& line : read_lines(path)) {
        // The engine may log lines of its own at this level; they don't count towards the total.
        if (line.find("marker-") == std::string::npos) continue;
        ++marked;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
        seen[std::stoi(m[1])][std::stoi(m[2])] = true;
    }
    // The total and the table work together: 8 x 2000 = 16000 marked lines with each pair seen
    // means that no message was lost and none was written twice.
    EXPECT_EQ(marked, kThreads * kPerThread);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(seen[t][i]) << t << "-" << i;
}

// The thread's scheduler state is "S": it waits for something.
bool thread_is_sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The thread name stands in parentheses and may itself contain ")" or spaces, so the search
    // runs from the end. In "12 (a) b) S 1" the state is two characters after the last ")". A
    // thread that has gone gives an empty string and false.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// Keeps the messages it is handed.
class RecordingLogger : public VURBaseLogger {
public:
    // May run on an engine thread while the test counts, so both sides take the lock.
    void handleMessage(const std::string& message, int, const VURLogContext*) override {
        std::lock_guard<std::mutex> g(m_);
        messages_.push_back(message);
    }
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const auto& m : messages_) n += m.find(needle) != std::string::npos;
        return n;
    }

private:
    std::mutex m_;
    std::vector<std::string> messages_;
};

// The shared logger's queue blocked until released.
class QueueLatch {
public:
    // Returns at once; the queued task then holds the serial queue, and later work waits behind it
    // in order. The task uses this object, so the latch must be released and the task finished
    // before the latch is destroyed.
    void block(platform::SerialQueue& q) {
        q.async([this] {
            std::unique_lock<std::mutex> g(m_);
            // The predicate also covers a release that comes before the task has started: open_ is
            // already true and the task doesn't wait.
            cv_.wait(g, [this] { return open_; });
        });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Holds the queue so that deinitLogger overtakes an install that is still waiting, then checks in
// two ways that the late install had no effect: through the log file and through the instance's
// callback.
TEST_F(LogSinkTest, QueuedInstallAfterDeinitInstallsNothing) {
    const std::string path = dir_.file("race.log");
    const std::string logfile = "--logfile=" + path;
    std::vector<const char*> argv = {"--file-logging", logfile.c_str(), "--log-verbose=3"};
    libvlc_media_player_t* mp = libvlc_media_player_new(inst_);
    ASSERT_NE(mp, nullptr);
    const std::string line = "libvlc_media_player_set_dolby_p5_mode:1";

    // Control: an installed sink does write the line this test looks for.
    ASSERT_EQ(initLogger(3, argv.data(), inst_), 1);
    VURLogger::sharedLogger()->logSyncQueue().sync([] {});
    libvlc_media_player_set_dolby_p5_mode(mp, true);
    deinitLogger();
    ASSERT_TRUE(any_contains(read_lines(path), line));

    QueueLatch latch;
    latch.block(VURLogger::sharedLogger()->logSyncQueue());
    ASSERT_EQ(initLogger(3, argv.data(), inst_), 1);  // empties the file; install queued
    std::atomic<bool> deinitDone{false};
    std::atomic<pid_t> deinitTid{0};
    std::thread deinit([&] {
        // Stored before deinitLogger is entered, so the polling loop can look up the thread's
        // state. Zero means that the thread hasn't got this far.
        deinitTid = gettid();
        deinitLogger();
        deinitDone = true;
    });
    // Release the install only once deinitLogger has done all it does before
    // waiting: it has given the instance up and sleeps (on the queue), or it
    // has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        // Neither sign is enough alone: the instance is cleared before the thread starts to wait,
        // and the thread could sleep on something else before clearing it.
        reached = deinitDone.load() || (VURLogger::sharedLogger()->instance() == nullptr && deinitTid.load() != 0 &&
                                        thread_is_sleeping(deinitTid.load()));
        if (!reached) std::this_thread::yield();
    }
    // A non-fatal check, as is the late ASSERT on `reached`: leaving the test here would destroy a
    // joinable thread, which terminates the program, and leave the queue blocked.
    EXPECT_FALSE(deinitDone.load());  // it waits for the queued install
    latch.release();
    deinit.join();
    ASSERT_TRUE(reached);

    libvlc_media_player_set_dolby_p5_mode(mp, true);
    // The second initLogger emptied the file, so the line from the control run can't be found here
    // by mistake.
    EXPECT_FALSE(any_contains(read_lines(path), line));

    // Whether the queued install put the callback back on the instance: give
    // the shared logger a recording list again while its own install waits
    // behind a second latch. Only a callback installed earlier can reach it.
    QueueLatch latch2;
    latch2.block(VURLogger::sharedLogger()->logSyncQueue());
    auto recorder = std::make_shared<RecordingLogger>();
    // Accepts debug messages, so a count of 0 can't come from the level filter.
    recorder->setLevel(VURLogLevelDebug);
    VURLogger::sharedLogger()->setInstance(inst_);
    VURLogger::sharedLogger()->setLoggers(VURLoggerList{recorder});
    libvlc_media_player_set_dolby_p5_mode(mp, true);
    EXPECT_EQ(recorder->count(line), 0);
    // Must come before deinitLogger, which waits for the queue and would otherwise never return.
    latch2.release();
    deinitLogger();
    libvlc_media_player_release(mp);
}

}  // namespace
