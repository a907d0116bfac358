// Test helper: a throwaway CA (make-ca.sh) and the HTTPS testbed (server.py)
// as a child process, with a plain HTTP and an HTTPS port.
//
//   tolvan::testbed::HttpsServer srv({.root = dir});
//   srv.https_url("/clip.mp4") -> "https://127.0.0.1:<port>/clip.mp4"
//   srv.http_url("/clip.mp4")  -> "http://127.0.0.1:<port>/clip.mp4"
//   srv.trust_dir()            -> folder holding only the test CA
//   srv.requests()             -> what both ports received, oldest first
//
// {.untrusted = true} serves a certificate of a second CA that nothing
// trusts. Use it in NETNS tests only. Failures are reported through
// GoogleTest's ADD_FAILURE and leave the ports at 0.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <testbed_http.h>

namespace tolvan::testbed {

struct HttpsServerOptions {
    std::string root = ".";
    bool untrusted = false;
};

struct HttpsRequest {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    std::optional<std::string> range;
};

class HttpsServer {
public:
    explicit HttpsServer(const HttpsServerOptions &opt = {}) {
        char tmpl[] = "/tmp/testbed-https-XXXXXX";
        if (!mkdtemp(tmpl)) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        if (run_child({"/bin/sh", "-c", std::string(TOLVAN_TESTBED_MAKE_CA) + " " + dir_ + " >/dev/null"}) != 0) {
            ADD_FAILURE() << "make-ca.sh failed";
            return;
        }
        const std::string cert = dir_ + (opt.untrusted ? "/other-server" : "/server");
        const std::string port_file = dir_ + "/ports";
        std::vector<std::string> args = {TOLVAN_TESTBED_PYTHON, TOLVAN_TESTBED_HTTPS_SERVER,
                                         "--port-file", port_file, "--root", opt.root,
                                         "--cert", cert + ".pem", "--key", cert + ".key"};
        if (!spawn_server(proc_, args, port_file))
            return;
        std::ifstream in(port_file);
        in >> http_port_ >> https_port_;
    }

    ~HttpsServer() { stop_server(proc_, dir_); }

    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }
    std::string http_url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(http_port_) + path;
    }
    std::string https_url(const std::string &path, const std::string &host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(https_port_) + path;
    }
    std::string trust_dir() const { return dir_ + "/trust"; }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    std::string cert_dir() const { return dir_; }

    std::vector<HttpsRequest> requests() const {
        std::vector<HttpsRequest> out;
        for (auto &r : parse_request_log(curl_body(http_url("/_requests?format=tsv"))))
            out.push_back({std::move(r.method), std::move(r.path), std::move(r.first), std::move(r.second)});
        return out;
    }

    void reset() const { curl_body(http_url("/_reset")); }

    // The body of a location as curl reads it (the reference for bodies),
    // trusting the test CA.
    std::string curl_body(const std::string &url) const {
        std::string cmd = "curl -s --cacert " + ca_file() + " '" + url + "'";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
        return out;
    }

private:
    ServerProcess proc_;
    int http_port_ = 0, https_port_ = 0;
    std::string dir_;
};

} // namespace tolvan::testbed
