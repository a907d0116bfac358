// Test helper: runs the testbed HTTP server (server.py) as a child process.
//
//   tolvan::testbed::HttpServer srv({.root = dir});      // serves dir
//   srv.url("/clip.mp4")    -> "http://127.0.0.1:<port>/clip.mp4"
//   srv.requests()          -> what the server received, oldest first
//   srv.reset()             -> forgets the recorded requests
//   tolvan::testbed::HttpServer silent({.silent = true}); // never answers
//
// Use it in tests that run in their own network namespace (NETNS), with the
// IP literal 127.0.0.1. Failures are reported through GoogleTest's ADD_FAILURE
// and leave port() at 0.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed_support.h"

extern char **environ;

namespace tolvan::testbed {

// One line of the request log's TSV form, split at its tabs.
inline std::vector<std::string> split_tabs(const std::string &line)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos)
            return f;
        start = tab + 1;
    }
}

// "-" stands for an absent header in the request log.
inline std::optional<std::string> dash_is_none(const std::string &v)
{
    if (v == "-")
        return std::nullopt;
    return v;
}

// Runs args[0] with args to its end; returns its exit status (128 + the
// signal when killed), or -1 when it could not be started.
inline int run_child(const std::vector<std::string> &args)
{
    ServerProcess child;
    if (!child.start({.argv = args}))
        return -1;
    return child.wait_exit(std::numeric_limits<int>::max());
}

// How long a testbed server may take to write its port file: a Python server
// on a loaded machine (sanitizer trees, parallel tests) can take many seconds.
constexpr int kServerStartMs = 60000;

// Starts a testbed server (args[0] is the program) in proc and waits until it
// has written port_file. False after reporting the failure.
inline bool spawn_server(ServerProcess &proc, const std::vector<std::string> &args, const std::string &port_file)
{
    if (!proc.start({.argv = args})) {
        ADD_FAILURE() << "cannot start " << args[1] << ": " << proc.error();
        return false;
    }
    struct stat st;
    auto written = [&] { return stat(port_file.c_str(), &st) == 0; };
    wait_until(kServerStartMs, [&] { return written() || !proc.running(); }, 20);
    if (written())
        return true;
    ADD_FAILURE() << args[1] << (proc.running() ? " wrote no port file" : " exited early");
    return false;
}

// Ends a server that spawn_server started and removes its scratch folder
// (empty: none).
inline void stop_server(ServerProcess &proc, const std::string &dir)
{
    proc.stop();
    if (!dir.empty())
        run_child({"/bin/rm", "-rf", dir});
}

// A recorded request of the TSV request log: method, path and two headers
// (which ones depends on the testbed), absent ones as nullopt.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::optional<std::string> first, second;
};

inline std::vector<LoggedRequest> parse_request_log(const std::string &tsv)
{
    std::vector<LoggedRequest> out;
    std::istringstream lines(tsv);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f = split_tabs(line);
        if (f.size() == 4)
            out.push_back({f[0], f[1], dash_is_none(f[2]), dash_is_none(f[3])});
    }
    return out;
}

struct HttpServerOptions {
    std::string root = ".";
    bool silent = false;
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::optional<std::string> cookie;
    std::optional<std::string> range;
};

class HttpServer {
public:
    explicit HttpServer(const HttpServerOptions &opt = {}) {
        char tmpl[] = "/tmp/testbed-http-XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        const std::string port_file = dir_ + "/port";
        std::vector<std::string> args = {TOLVAN_TESTBED_PYTHON, TOLVAN_TESTBED_HTTP_SERVER,
                                         "--bind", "127.0.0.1", "--port", "0",
                                         "--port-file", port_file, "--root", opt.root};
        if (opt.silent)
            args.push_back("--silent");
        if (!spawn_server(proc_, args, port_file))
            return;
        std::ifstream in(port_file);
        in >> port_;
    }

    ~HttpServer() { stop_server(proc_, dir_); }

    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string &path) const { return base() + path; }

    std::vector<HttpRequest> requests() const {
        std::vector<HttpRequest> out;
        for (auto &r : parse_request_log(get("/_requests?format=tsv")))
            out.push_back({std::move(r.method), std::move(r.path), std::move(r.first), std::move(r.second)});
        return out;
    }

    void reset() const { get("/_reset"); }

    // A minimal GET on the server's control routes; returns the body.
    std::string get(const std::string &path) const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return {};
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        std::string reply;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
            const std::string req = "GET " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                char buf[4096];
                ssize_t n;
                while ((n = read(fd, buf, sizeof buf)) > 0)
                    reply.append(buf, static_cast<std::size_t>(n));
            }
        }
        close(fd);
        std::size_t body = reply.find("\r\n\r\n");
        return body == std::string::npos ? std::string() : reply.substr(body + 4);
    }

private:
    ServerProcess proc_;
    int port_ = 0;
    std::string dir_;
};

} // namespace tolvan::testbed
