// Runs one disabled test of this test program in a child process that finds
// no Vulkan driver (the loader's driver list names a missing file), with
// `flag`=1 in its environment; returns the child's output (stdout and stderr)
// and its exit status.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace p5test {

struct ChildRun {
    std::string output;
    int status = -1;
};

inline ChildRun run_without_vulkan(const char* flag, const std::string& test) {
    ChildRun r;
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return r;
    const std::string missing = "/nonexistent-icd-" + std::to_string(getpid()) + ".json";
    const std::string cmd = std::string(flag) + "=1 VK_ICD_FILENAMES=" + missing + " VK_DRIVER_FILES=" + missing +
                            " '" + exe + "' --gtest_also_run_disabled_tests --gtest_filter=" + test + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    r.status = pclose(p);
    return r;
}

}  // namespace p5test
