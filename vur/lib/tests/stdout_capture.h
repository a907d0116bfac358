// Captures what the process writes to its standard output while it lives:
// descriptor 1 goes to a temporary file, read back at any time. When it ends,
// descriptor 1 is restored and the captured text is written there too, so a
// failing test's own messages (and the captured lines) stay visible.
#ifndef VUR_TESTS_STDOUT_CAPTURE_H
#define VUR_TESTS_STDOUT_CAPTURE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vurtest {

class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        file_ = std::tmpfile();
        if (file_ == nullptr)
            std::abort();
        saved_ = dup(1);
        if (saved_ < 0 || dup2(fileno(file_), 1) < 0)
            std::abort();
    }
    ~StdoutCapture()
    {
        const std::string all = text();
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::fclose(file_);
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fflush(stdout);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything written so far.
    std::string text()
    {
        std::fflush(stdout);
        std::string out;
        char buf[4096];
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }
    // The lines written so far that contain `part`, in order, without their
    // line ends.
    std::vector<std::string> lines_with(const std::string &part)
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    std::FILE *file_ = nullptr;
    int saved_ = -1;
};

} // namespace vurtest

#endif
