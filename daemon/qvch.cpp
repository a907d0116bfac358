// The daemon's start-up, the lost-session policy and the stop (see qvch.h).
#include "qvch.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "httpsrv.h"
#include "httpsrv_auth.h"
#include "logger.h"
#include "qvch_cfg.h"
#include "qvch_ini.h"
#include "qvch_opts.h"
#include "qvp2p_api.h"
#include "qvtp_internal.h"
#include "tp_log.h"

namespace {

// Takes the daemon from its command line to its end on the main thread: config.ini is read and
// checked, the library configured and started, the control server opened by a function posted to
// the worker, and then the thread waits for a stop signal. Each start-up step gives 0 or an exit
// status, and the first status other than 0 ends the run. The steps share g_st, which holds the
// configuration, the resolved paths and the credentials. Lost sessions arrive apart from this
// path, through qvch_disconn_cb, which reads the atomic refresh flag that start-up wrote.
constexpr int kErrLen = 512;

// Atomic because qvch_init writes it on the main thread and qvch_disconn_cb reads it on the
// worker.
std::atomic<bool> g_auto_qvc_refresh{false};

// Everything the start-up reads: kept for the life of the process, as the
// configuration record points into it.
struct Startup {
  ini_t *pcfg = nullptr;
  qvch_cfg_t cfg{};
  std::string base_dir;
  std::string sip_cert, sip_pubkey, report_cert, log_path, authfile;
  httpsrv_cred_t cred{};
};

Startup g_st;

// The text is cut to 511 characters; status comes back unchanged, so a caller can report and leave
// in one return statement.
int fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(int status, const char *fmt, ...) {
  char text[kErrLen];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, QVCH_PROG ": %s\n", text);
  return status;
}

int usage_fail(const char *prog, const char *why) {
  qvch_usage(stderr, prog);
  return fail(QVCH_EXIT_USAGE, "%s", why);
}

// The folder of config.ini, absolute.
std::string folder_of(const char *path) {
  // With the working folder /opt, "conf/config.ini" becomes "/opt/conf/config.ini" and gives
  // "/opt/conf". For "/config.ini" the last slash is at 0, where substr would give an empty text,
  // so "/" is returned instead.
  std::string p = path;
  if (p[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Needs g_st.base_dir, so qvch_init sets that before the first call. When the copy cannot be
// allocated, path is used as it was written.
std::string resolve(const char *path) {
  char *r = qvch_resolve_path(g_st.base_dir.c_str(), path);
  std::string s = r ? r : path;
  std::free(r);
  return s;
}

// Why ini_load gave nothing for path; never blocks on a FIFO or device.
std::string unreadable_why(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size > QVCH_INI_MAX_SIZE) return "larger than " + std::to_string(QVCH_INI_MAX_SIZE) + " bytes";
  // stat has already turned FIFOs and devices away; O_NONBLOCK still keeps the open from hanging
  // if the path is replaced between the two calls.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "cannot be read in full";
}

// The library goes on without a log when its file cannot be opened; say so
// once, with the system's reason (read by opening the file the same way).
void warn_when_no_log(const qvch_cfg_t &cfg, const char *path) {
  // Meaningful only after qvp_configure_v2, as a logfd below 0 is taken to mean that the library
  // failed to open its log. With logging off or no path there is nothing to report.
  if (cfg.log_lev == QVCH_LOG_OFF || path == nullptr || *path == '\0' || logfd >= 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  std::string why = fd < 0 ? std::strerror(errno) : "could not be opened";
  if (fd >= 0) close(fd);
  std::fprintf(stderr, QVCH_PROG ": [log] path %s: %s; running without a log\n", path, why.c_str());
}

// Step 2: read and check config.ini, configure the library.
int qvch_init(int argc, char **argv) {
  const char *path = get_opt_arg(argc, argv, "c", 0);
  if (path == nullptr || *path == '\0') return usage_fail(argv[0], "no -c <path-to>/config.ini");
  g_st.pcfg = ini_load(path);
  if (g_st.pcfg == nullptr) {
    std::string why = std::string("cannot read config.ini ") + path + ": " + unreadable_why(path);
    return usage_fail(argv[0], why.c_str());
  }
  char err[kErrLen];
  qvch_cfg_t &cfg = g_st.cfg;
  if (qvch_cfg_read(g_st.pcfg, &cfg, err, sizeof err) != 0)
    return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  g_st.base_dir = folder_of(path);

  // Files and the listen address, checked before the library sees anything.
  if (qvch_check_listen(cfg.listen_host, cfg.allow_remote, err, sizeof err) != 0)
    return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  if (cfg.sip_cert) {
    g_st.sip_cert = resolve(cfg.sip_cert);
    if (qvch_check_cert("[sip] cert", g_st.sip_cert.c_str(), err, sizeof err) != 0)
      return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  }
  if (cfg.sip_pubkey) {
    g_st.sip_pubkey = resolve(cfg.sip_pubkey);
    if (qvch_check_pubkey("[sip] pubkey", g_st.sip_pubkey.c_str(), err, sizeof err) != 0)
      return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  }
  if (cfg.report_cert) {
    g_st.report_cert = resolve(cfg.report_cert);
    if (qvch_check_cert("[report] cert", g_st.report_cert.c_str(), err, sizeof err) != 0)
      return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  }
  g_st.log_path = resolve(cfg.log_path);
  if (qvch_check_log_path(g_st.log_path.c_str(), err, sizeof err) != 0)
    return fail(QVCH_EXIT_CONFIG, "configuration refused: %s", err);
  if (cfg.authfile) {
    g_st.authfile = resolve(cfg.authfile);
    char why[kErrLen];
    if (httpsrv_authfile_load(g_st.authfile.c_str(), &g_st.cred, why, sizeof why) != 0)
      return fail(QVCH_EXIT_CONFIG, "configuration refused: [local] authfile %s", why);
  }

  if (cfg.appgroup) setenv("GROUPID_APPNAME_FOR_QVP2P", cfg.appgroup, 1);
  qvp_config_t c{};
  c.sip_server.server_host = cfg.sip_host;
  c.sip_server.port = cfg.sip_port;
  c.sip_server.usetls = cfg.sip_tls;
  // The pointers handed over lead into strings of g_st, not into locals, so they stay valid after
  // qvch_init returns. The certificate goes along only with TLS on; the public key below does not
  // depend on TLS.
  c.sip_server.certpath = cfg.sip_tls && cfg.sip_cert ? g_st.sip_cert.c_str() : nullptr;
  c.sip_server.pubkey = cfg.sip_pubkey ? g_st.sip_pubkey.c_str() : nullptr;
  c.stun_server.server_host = cfg.stun_host;
  c.stun_server.port = cfg.stun_port;
  c.aes_key_size = 0;
  c.log_level = cfg.log_lev;
  c.log_maxsize = cfg.log_maxsize;
  c.log_path = g_st.log_path.c_str();
  g_auto_qvc_refresh.store(cfg.refresh != 0);
  int ret = qvp_configure_v2(&c);
  if (ret != 0) return fail(QVCH_EXIT_CONFIG, "configuration refused: qvp_configure_v2 ret = %d", ret);
  warn_when_no_log(cfg, c.log_path);
  // qvch_cfg_read only collects its warnings, because the log level and path it was still reading
  // are not in force until qvp_configure_v2 has run.
  for (int i = 0; i < cfg.nwarn; ++i) TPLOG(LOGLEV_WARN, "%s", cfg.warn[i]);

  if (cfg.report_host) {  // qvch_set_report_server
    qvp_server_t r{};
    r.server_host = cfg.report_host;
    r.port = cfg.report_port;
    r.usetls = cfg.report_tls;
    r.certpath = cfg.report_tls && cfg.report_cert ? g_st.report_cert.c_str() : nullptr;
    qvp_set_report_server(&r);
  }
  // Not a refusal: the daemon starts all the same. The message also goes to standard error, since
  // the log may be off or may have failed to open.
  if (!g_st.cred.set) {
    TPLOG(LOGLEV_ERROR, "no [local] authfile: every /qvc/ request is refused");
    std::fprintf(stderr, QVCH_PROG ": no [local] authfile: every /qvc/ request is refused\n");
  }
  if (cfg.allow_remote) {
    TPLOG(LOGLEV_ERROR, "control API open to the network: Basic credentials travel in clear");
    std::fprintf(stderr, QVCH_PROG ": control API open to the network: Basic credentials travel in clear\n");
  }
  return 0;
}

void qvch_process_lock() {}

// Step 3: the library in the caller role.
int qvch_start(const char *prog) {
  qvch_process_lock();
  const char *peerid = g_st.cfg.peerid;
  // The configuration check lets a missing peerid pass, so this is the place that stops a start
  // without one.
  if (peerid == nullptr) return usage_fail(prog, "no [local] peerid");
  qvc_start_params_t p{peerid};
  int ret = qvc_start(&p);
  if (ret != 0) {
    TPLOG(LOGLEV_ERROR, "qvch_start:%s, failed, ret=%d", peerid, ret);
    return fail(QVCH_EXIT_START, "qvc_start %s failed, ret = %d", peerid, ret);
  }
  TPLOG(LOGLEV_WARN, "start succ, local_peerid=%s", peerid);
  return 0;
}

// Carries the notice through which the worker reports that a posted function is done. The callers
// keep it on their own stack, so a posted function must not touch it after qvtp_call_done.
struct serv_rec {
  notice_t notice;
};

void reopen_failed(int ret) {
  TPLOG(LOGLEV_ERROR, "start http server on %s:%d failed, ret = %d", g_st.cfg.listen_host, g_st.cfg.listen_port, ret);
  std::fprintf(stderr, QVCH_PROG ": cannot listen on %s:%d: ret = %d\n", g_st.cfg.listen_host, g_st.cfg.listen_port,
               ret);
  // _exit ends the process at once, with no exit handlers or static destructors run while other
  // threads are still active. Both messages are therefore written before it.
  _exit(QVCH_EXIT_LISTEN);
}

// Step 4: the control server, opened by the worker.
int qvch_serv() {
  const qvch_cfg_t &cfg = g_st.cfg;
  httpsrv_configure(cfg.listen_host, cfg.listen_port, cfg.allow_remote, &g_st.cred);
  // Must follow httpsrv_configure, which would otherwise be given a cleared record; from here on
  // g_st no longer holds the credentials.
  httpsrv_cred_clear(&g_st.cred);
  httpsrv_set_reopen_failed(reopen_failed);
  serv_rec rec{};
  int ret = qvtp_post_function(
      [](void *a) {
        auto *r = static_cast<serv_rec *>(a);
        qvtp_call_done(&r->notice, httpsrv_open());
      },
      &rec, &rec.notice);
  if (ret != 0) {
    // The sign is dropped for the messages, so a result of -98 is shown as 98.
    int code = ret < 0 ? -ret : ret;
    TPLOG(LOGLEV_ERROR, "start http server on %s:%d failed, ret = %d", cfg.listen_host, cfg.listen_port, code);
    return fail(QVCH_EXIT_LISTEN, "cannot listen on %s:%d: ret = %d", cfg.listen_host, cfg.listen_port, code);
  }
  // Asks the server for its port instead of printing listen_port, because listen may name port 0
  // and the system then picks the real one.
  TPLOG(LOGLEV_WARN, "local server on: %s:%d", cfg.listen_host, httpsrv_port());
  return 0;
}

void close_server() {
  serv_rec rec{};
  qvtp_post_function(
      [](void *a) {
        httpsrv_close();
        qvtp_call_done(&static_cast<serv_rec *>(a)->notice, 0);
      },
      &rec, &rec.notice);
}

// The control server closes first, so that no new request comes in while the library is stopping.
// Needed once qvc_start has succeeded; earlier failures call only qvp_exit.
void stop_library() {
  close_server();
  qvc_stop();
}

// Step 5: wait for the signal that ends the daemon.
int qvch_run(const sigset_t *set) {
  static pid_t s_pid = getpid();
  (void)s_pid;
  for (;;) {
    struct timespec ts = {3, 0};
    // Takes a blocked signal off the pending set without a handler, so the stop work runs as
    // ordinary code on this thread. After three seconds without a signal it gives -1, which
    // matches neither case, and the loop waits again.
    int sig = sigtimedwait(set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) {
      stop_library();
      TPLOG(LOGLEV_WARN, "stop by signal %d", sig);
      qvp_exit();
      return 0;
    }
  }
}

}  // namespace

extern "C" {

// The text is a printf format, so a literal percent sign added to it must be doubled. The stun and
// sip hosts follow their macros, but the ports are written out and must be changed by hand along
// with the defaults.
void qvch_usage(FILE *out, const char *prog) {
  std::fprintf(out,
               "usage %s -c <path-to>/config.ini\n"
               "config.ini:\n"
               "    [local]\n"
               "    peerid = xxxxxx\n"
               "    listen = 127.0.0.1:16880\n"
               "    appgroup = Z123456789.QVP2P\n"
               "    refresh = 1\n"
               "    authfile = /usr/local/qvp2p/auth\n"
               "\n"
               "    [stun]\n"
               "    addr = " QVCH_DEFAULT_STUN_HOST ":3479\n"
               "\n"
               "    [sip]\n"
               "    addr = " QVCH_DEFAULT_SIP_HOST ":443\n"
               "    tls = 1\n"
               "    cert = /usr/local/qvp2p/ca.pem\n"
               "    pubkey = /usr/local/qvp2p/sig_pub.pem\n"
               "\n"
               "    [report]\n"
               "    addr = report.qvp2p.invalid:443\n"
               "    tls = 1\n"
               "    cert = /usr/local/qvp2p/ca.pem\n"
               "\n"
               "    [log]\n"
               "    lev=3\n"
               "    path = /tmp/qvp2p_http.log\n",
               prog);
}

void qvch_set_auto_refresh(int on) { g_auto_qvc_refresh.store(on != 0); }

void qvch_conned_cb(const char *, int, void *) {}

void qvch_recv_cb(const char *, int, const void *, int, void *) {}

// Every path destroys the session except a refresh that returns 0. With refresh on, errcode 780
// leads to qvc_refresh, and a result of 0 leaves the session in place; errcode 666, or 778 itself,
// falls through to qvp_destroy at the end. Later calls must use the copy id, never remote_peerid.
void qvch_disconn_cb(const char *remote_peerid, int tunnel_kind, void *) {
  if (remote_peerid == nullptr) return;
  char id[64];
  std::snprintf(id, sizeof id, "%s", remote_peerid);  // the pooled text may go with the session
  if (!g_auto_qvc_refresh.load()) {
    TPLOG(LOGLEV_WARN, "qvch_disconn_cb: remote_peerid=%s, tunnel=%d lost, destroy", id, tunnel_kind);
    qvp_destroy(id);
    return;
  }
  qvp_peer_info_t info{};
  int ret = qvp_peer_info(id, &info);
  if (ret != 0) {
    TPLOG(LOGLEV_WARN, "qvch_disconn_cb: remote_peerid=%s, tunnel=%d, no peer info (ret=%d), destroy", id, tunnel_kind,
          ret);
    qvp_destroy(id);
    return;
  }
  if (info.errcode > 778) {
    ret = qvc_refresh(id);
    TPLOG(LOGLEV_WARN, "qvch_disconn_cb: remote_peerid=%s, tunnel=%d, errcode=%d, refresh ret=%d", id, tunnel_kind,
          (int)info.errcode, ret);
    if (ret == 0) return;
  } else {
    TPLOG(LOGLEV_WARN, "qvch_disconn_cb: remote_peerid=%s, tunnel=%d, errcode=%d, destroy", id, tunnel_kind,
          (int)info.errcode);
  }
  qvp_destroy(id);
}

int qvch_main(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] ? argv[0] : QVCH_PROG;
  if (get_opt_arg(argc, argv, "h", 0) || get_opt_arg(argc, argv, "help", 0)) {
    qvch_usage(stdout, prog);
    return QVCH_EXIT_USAGE;
  }
  // Without this, writing to a connection that the other side has closed would kill the process;
  // now the write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals wait for the main thread; the worker inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Has to come before any step that may create a thread, as a thread with these signals unblocked
  // could take SIGTERM and end the process without stop_library. A signal that arrives during
  // start-up stays pending until qvch_run collects it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  int ret = qvch_init(argc, argv);
  if (ret == 0) ret = qvch_start(prog);
  // qvp_exit also runs when qvch_init refused before it reached qvp_configure_v2, so it must cope
  // with a library that was never configured.
  if (ret != 0) {
    qvp_exit();
    return ret;
  }
  ret = qvch_serv();
  // The library is already running here, so it is stopped before qvp_exit, unlike in the branch
  // above.
  if (ret != 0) {
    stop_library();
    qvp_exit();
    return ret;
  }
  return qvch_run(&set);
}

}  // extern "C"
