/*
 * Checks the platform layer's defaults store, home directory lookup, file helpers, replaceable
 * wall clock and log capture against the real environment and file system. The environment, the
 * standard defaults store and the wall clock are shared by the whole process, so each test that
 * changes one puts it back before it ends, through a scoped guard or an explicit reset. File tests
 * work in a temporary folder made before each test and removed after it. Threads appear where a
 * promise spans them: whole lines in a shared file, and captures that see other threads' logging.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/defaults.h"
#include "platform/files.h"
#include "platform/system_log.h"

namespace {

// Sets or unsets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the guard; a literal or a
    // constant does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may go stale once setenv runs.
        // If the variable was unset, old_ stays empty and the destructor unsets it again.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

using List = std::vector<std::string>;

struct SeedCase {
    const char* env;  // null: unset
    List expected;
};

TEST(UserDefaultsTest, AppleLanguagesSeededFromTheEnvironment) {
    // Entries are split at commas, trimmed, and dropped when empty, so " fr-FR , en ,, de " gives
    // three. An unset and an empty variable both give no languages.
    const SeedCase cases[] = {
        {"zh-Hans-CN,en", {"zh-Hans-CN", "en"}},
        {nullptr, {}},
        {"", {}},
        {"en", {"en"}},
        {" fr-FR , en ,, de ", {"fr-FR", "en", "de"}},
    };
    auto& d = platform::UserDefaults::standard();
    for (const SeedCase& c : cases) {
        ScopedEnv env(platform::kAppleLanguagesEnv, c.env);
        // The reset has to follow the change of environment: it discards what the store holds, so
        // that the next read takes the new seed.
        d.reset();
        EXPECT_EQ(d.string_list(platform::kAppleLanguages), c.expected) << (c.env ? c.env : "(unset)");
        // An empty seed leaves the key absent, not present with an empty list.
        EXPECT_EQ(d.has(platform::kAppleLanguages), !c.expected.empty());
    }
    d.reset();
}

TEST(UserDefaultsTest, ValueSetByATestOverridesTheSeed) {
    ScopedEnv env(platform::kAppleLanguagesEnv, "zh-Hant-TW,en");
    auto& d = platform::UserDefaults::standard();
    d.reset();
    // Set before the first read: the seed must not overwrite it later.
    d.set_string_list(platform::kAppleLanguages, {"en-US"});
    EXPECT_EQ(d.string_list(platform::kAppleLanguages), List{"en-US"});
    // Removing the key does not bring the seed back; it takes the reset below to do that.
    d.remove(platform::kAppleLanguages);
    EXPECT_TRUE(d.string_list(platform::kAppleLanguages).empty());
    EXPECT_TRUE(d.string_list("NoSuchKey").empty());
    d.reset();
    EXPECT_EQ(d.string_list(platform::kAppleLanguages), (List{"zh-Hant-TW", "en"}));
    d.reset();
}

std::string passwd_home() {
    // getpwuid gives null when the user has no entry; the empty string returned then stops the
    // test at its assertion.
    passwd* pw = ::getpwuid(::getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeDirectoryTest, HomeVariableThenPasswdEntry) {
    {
        ScopedEnv env("HOME", "/srv/some-home");
        EXPECT_EQ(platform::home_directory(), "/srv/some-home");
    }
    ASSERT_FALSE(passwd_home().empty());
    {
        ScopedEnv env("HOME", nullptr);
        EXPECT_EQ(platform::home_directory(), passwd_home());
    }
    {
        ScopedEnv env("HOME", "");
        EXPECT_EQ(platform::home_directory(), passwd_home());
    }
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/platform-files-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array, copied into dir only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static unsigned mode_of(const std::string& path) {
        struct stat st {};
        // The mask drops the file type bits and keeps the permissions. A failed stat gives 0,
        // which cannot pass for 0600.
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    std::string dir;
};

TEST_F(FilesTest, IsDirectory) {
    const std::string file = dir + "/plain";
    ASSERT_TRUE(platform::create_file(file));
    EXPECT_TRUE(platform::is_directory(dir));
    EXPECT_FALSE(platform::is_directory(file));
    EXPECT_FALSE(platform::is_directory(dir + "/missing"));
    EXPECT_TRUE(platform::file_exists(file));
    EXPECT_FALSE(platform::file_exists(dir + "/missing"));
}

TEST_F(FilesTest, CreateFileCreatesOrEmptiesWithTheGivenMode) {
    const std::string path = dir + "/log.txt";
    ASSERT_TRUE(platform::create_file(path, 0600));
    EXPECT_EQ(mode_of(path), 0600u);
    {
        std::ofstream(path) << "old content\n";
    }
    ::chmod(path.c_str(), 0644);
    // The mode given to open counts only when the file is created, so a file already at 0644 needs
    // its mode changed as well as its content emptied.
    ASSERT_TRUE(platform::create_file(path, 0600));
    EXPECT_EQ(read(path), "");
    EXPECT_EQ(mode_of(path), 0600u) << "an existing file must not stay readable by others";
    EXPECT_FALSE(platform::create_file(dir + "/no/such/folder/file", 0600));
}

TEST_F(FilesTest, AppendingHandleWritesWholeLinesFromManyThreads) {
    const std::string path = dir + "/lines.txt";
    EXPECT_EQ(platform::FileHandle::open_for_appending(path), nullptr) << "the file is not created";
    ASSERT_TRUE(platform::create_file(path));
    {
        std::ofstream(path) << "first\n";
    }
    auto fh = platform::FileHandle::open_for_appending(path);
    ASSERT_NE(fh, nullptr);
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Each thread repeats its own letter 200 times (thread 3 writes 'd'), so two
                // writes mixed together would break the pattern checked below.
                std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + ' ' +
                                   std::string(200, char('a' + t)) + '\n';
                // A failed assertion here leaves only this lambda; the line count at the end then
                // falls short too.
                ASSERT_TRUE(fh->write(line));
            }
        });
    for (auto& th : threads) th.join();
    fh.reset();

    std::istringstream in(read(path));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "first");
    // The back reference asks for 199 more of the captured letter, 200 in all.
    const std::regex pattern(R"(thread ([0-7]) line \d+ ([a-h])\2{199})");
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, pattern)) << line.substr(0, 80);
        EXPECT_EQ(m[2].str()[0], char('a' + std::stoi(m[1].str())));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// The clock is installed as a plain function pointer and carries no state, so its time has to be a
// global.
platform::WallClock::time_point g_fixed;
platform::WallClock::time_point fixed_clock() { return g_fixed; }

TEST(WallClockTest, ReplacedClockGivesItsLocalDate) {
    const platform::LocalDate date{2026, 1, 5, 9, 3, 7};
    g_fixed = platform::from_local_date(date);
    platform::set_wall_clock(&fixed_clock);
    EXPECT_EQ(platform::local_date(), date);
    EXPECT_EQ(platform::wall_now(), g_fixed);
    platform::set_wall_clock(nullptr);
    EXPECT_NE(platform::wall_now(), g_fixed) << "the system clock is back";
}

TEST(SystemLogTest, EveryCaptureSeesLinesLoggedDuringItsLife) {
    platform::system_log("before any capture 1");
    platform::SystemLogCapture outer;
    {
        platform::SystemLogCapture inner;
        std::thread([] { platform::system_logf("from a thread %d", 7); }).join();
        // A capture is not tied to its thread: the line logged by another thread arrives, and the
        // outer capture receives it as well.
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"from a thread 7"});
    }
    platform::system_log("after inner 2");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"from a thread 7", "after inner 2"}));
    EXPECT_FALSE(outer.contains("before any capture"));
}

}  // namespace
