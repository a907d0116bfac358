// Engine instance, thread-local error message, versions and log bridge.
#include "internal.h"

#include <vlc_modules.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---------------------------------------------------------------- errors */

namespace {
thread_local char *t_errmsg = nullptr;
}

extern "C" const char *libvlc_errmsg(void) { return t_errmsg; }

extern "C" void libvlc_clearerr(void)
{
    free(t_errmsg);
    t_errmsg = nullptr;
}

extern "C" const char *libvlc_printerr(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = nullptr;
    if (vasprintf(&msg, fmt, ap) < 0)
        msg = nullptr;
    va_end(ap);
    free(t_errmsg);
    t_errmsg = msg;
    return msg ? msg : "Not enough memory";
}

/* ---------------------------------------------------------------- instance */

extern "C" libvlc_instance_t *libvlc_new(int argc, const char *const *argv)
{
    libvlc_int_t *core = libvlc_InternalCreate();
    if (core == nullptr) {
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    /* argv[0] is skipped by the core's option parser. The default clock
     * jitter comes first so that the caller's own value overrides it. */
    std::vector<const char *> args;
    args.reserve(argc + 7);
    args.push_back("libvlc");
    args.push_back(VUR_DEFAULT_CLOCK_JITTER_ARG);
    /* The text renderer's default family (the stock default is a Linux
     * one); a caller's own "--freetype-font" comes later and wins. */
    args.push_back("--freetype-font=STHeitiSC-Light");
    const char *silent = vur_silent_aout_arg(argc, argv);
    if (silent != nullptr)
        args.push_back(silent);  /* ahead of the caller's: no stock output is tried */
    /* The adaptive demuxer fetches playlists and segments through access
     * modules, hence through the system's HTTP access (statuses, JSON error
     * texts, read bytes). */
    args.push_back("--adaptive-use-access");
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i]);
    /* Credentials come from the media (a location's user info) and the
     * instance's own memory, never from a desktop keystore: those wait for
     * a session bus, which a player host may not have, and an open that
     * asks them for a password never ends. Last, so that it always holds. */
    args.push_back("--keystore=memory");
    args.push_back(nullptr);
    if (libvlc_InternalInit(core, (int)args.size() - 1, args.data()) != VLC_SUCCESS) {
        libvlc_InternalDestroy(core);
        libvlc_printerr("Engine initialization failed");
        return nullptr;
    }
    vur_instance_vars_init(core);
    if (silent != nullptr)
        vur_report_silent_aout(core);

    auto *inst = new (std::nothrow) libvlc_instance_t;
    if (inst == nullptr) {
        libvlc_InternalCleanup(core);
        libvlc_InternalDestroy(core);
        libvlc_printerr("Not enough memory");
        return nullptr;
    }
    inst->p_libvlc_int = core;
    return inst;
}

extern "C" void libvlc_retain(libvlc_instance_t *inst)
{
    inst->ref_count.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void libvlc_release(libvlc_instance_t *inst)
{
    if (inst->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    libvlc_InternalCleanup(inst->p_libvlc_int);
    libvlc_InternalDestroy(inst->p_libvlc_int);
    delete inst;
}

/* The variables the system adds to the instance at start. The stock ones
 * are created by the core itself; these follow them. */
void vur_instance_vars_init(libvlc_int_t *libvlc)
{
    var_Create(libvlc, "is-using-subtitle-file", VLC_VAR_BOOL | VLC_VAR_DOINHERIT);
    var_Create(libvlc, "http-token", VLC_VAR_STRING);
    var_Create(libvlc, "display-transfer-func-type", VLC_VAR_INTEGER);
    var_SetInteger(libvlc, "display-transfer-func-type", 0);
    var_Create(libvlc, "isvideotoolbox", VLC_VAR_BOOL);
    var_SetBool(libvlc, "isvideotoolbox", false);
    var_Create(libvlc, "data-source-type-m2ts", VLC_VAR_BOOL);
    var_SetBool(libvlc, "data-source-type-m2ts", false);
    /* No core option stands behind these: inheriting would only reach the
     * configuration and log "option ... does not exist". */
    var_Create(libvlc, "dovi-type-p5", VLC_VAR_BOOL);
    var_SetBool(libvlc, "dovi-type-p5", false);
    var_Create(libvlc, "video_angle", VLC_VAR_INTEGER);
    var_SetInteger(libvlc, "video_angle", -1);
    var_Create(libvlc, "datasource_format_support", VLC_VAR_BOOL);
    var_SetBool(libvlc, "datasource_format_support", true);
    var_Create(libvlc, "source-error", VLC_VAR_BOOL);
    var_Create(libvlc, "source-error-code", VLC_VAR_INTEGER);
    var_Create(libvlc, "source-error-msg", VLC_VAR_STRING);
    var_Create(libvlc, "ios-audio-output-airplay", VLC_VAR_BOOL);
    var_SetBool(libvlc, "ios-audio-output-airplay", false);
}

/* ---------------------------------------------------------------- versions */

extern "C" const char *libvlc_get_version(void) { return "3.0.24 Vetinari"; }
extern "C" const char *libvlc_get_compiler(void) { return VLC_Compiler(); }
extern "C" const char *libvlc_get_changeset(void) { return VUR_CHANGESET; }
extern "C" const char *libvlc_get_publish_version(void) { return libvlc_get_changeset(); }

extern "C" void libvlc_free(void *ptr) { free(ptr); }

extern "C" int64_t libvlc_clock(void) { return mdate(); }

/* ---------------------------------------------------------------- log */

namespace {
void call_log_cb(libvlc_instance_t *inst, int level, const vlc_log_t *item, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    inst->log.cb(inst->log.data, level, item, fmt, ap);
    va_end(ap);
}

void log_trampoline(void *data, int type, const vlc_log_t *item, const char *fmt, va_list ap)
{
    auto *inst = static_cast<libvlc_instance_t *>(data);
    int level;
    switch (type) {
    case VLC_MSG_INFO: level = LIBVLC_NOTICE; break;
    case VLC_MSG_ERR: level = LIBVLC_ERROR; break;
    case VLC_MSG_WARN: level = LIBVLC_WARNING; break;
    default: level = LIBVLC_DEBUG; break;
    }
    /* Engine lines may print whole locations with their query: each is
     * formatted and masked here, and handed on as "%s" with the masked text. */
    char *msg = nullptr;
    if (vasprintf(&msg, fmt, ap) < 0)
        return;
    std::string masked = vur_mask_tokens(msg);
    free(msg);
    call_log_cb(inst, level, item, "%s", masked.c_str());
}
} // namespace

extern "C" void libvlc_log_unset(libvlc_instance_t *inst)
{
    /* vlc_LogSet waits for running sinks before it returns. */
    vlc_LogSet(inst->p_libvlc_int, nullptr, nullptr);
}

extern "C" void libvlc_log_set(libvlc_instance_t *inst, libvlc_log_cb cb, void *data)
{
    libvlc_log_unset(inst);
    inst->log.cb = cb;
    inst->log.data = data;
    vlc_LogSet(inst->p_libvlc_int, log_trampoline, inst);
}

extern "C" void libvlc_log_get_context(const libvlc_log_t *ctx, const char **module,
                                       const char **file, unsigned *line)
{
    if (module != nullptr)
        *module = ctx->psz_module;
    if (file != nullptr)
        *file = ctx->file;
    if (line != nullptr)
        *line = ctx->line;
}

extern "C" void libvlc_log_get_object(const libvlc_log_t *ctx, const char **name,
                                      const char **header, uintptr_t *id)
{
    if (name != nullptr)
        *name = ctx->psz_object_type != nullptr ? ctx->psz_object_type : "generic";
    if (header != nullptr)
        *header = ctx->psz_header;
    if (id != nullptr)
        *id = ctx->i_object_id;
}

/* ---------------------------------------------------------------- token masking */

namespace {
bool ends_value(char c)
{
    return c == '\0' || c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == '\'' || c == '"' || c == ',';
}

/* In "user:password@host...", up to the end of the authority: the start of
 * the password and its "@" (the authority's last). */
bool find_user_password(const char *p, const char **password, const char **at)
{
    const char *end = p;
    while (*end != '\0' && strchr(" \t\r\n'\"`<>/?#", *end) == nullptr)
        end++;
    *at = nullptr;
    for (const char *q = p; q < end; q++)
        if (*q == '@')
            *at = q;
    const char *colon = *at ? static_cast<const char *>(memchr(p, ':', *at - p)) : nullptr;
    if (colon == nullptr)
        return false;
    *password = colon + 1;
    return true;
}

bool name_has_token(const char *name, size_t len)
{
    static const char word[] = "token";
    for (size_t i = 0; i + 5 <= len; i++)
        if (strncasecmp(name + i, word, 5) == 0)
            return true;
    return false;
}
} // namespace

std::string vur_mask_tokens(const char *text)
{
    if (text == nullptr)
        return std::string();
    static const char opt[] = ":http-token=";
    const size_t optlen = sizeof(opt) - 1;
    std::string out;
    out.reserve(strlen(text));
    const char *p = text;
    while (*p != '\0') {
        if (strncasecmp(p, opt, optlen) == 0) {
            out.append(p, optlen);
            p += optlen;
            while (!ends_value(*p) || *p == '&' || *p == '#')
                p++;
            out += "***";
            continue;
        }
        /* The password of a location's user info ("user:password@host"),
         * after a scheme's "://" or where a word starts (the core also
         * prints the part after "://" alone). */
        const bool word_start = p == text || strchr(" \t\r\n'\"`(", p[-1]) != nullptr;
        const bool after_scheme = strncmp(p, "://", 3) == 0;
        if (after_scheme) {
            out.append(p, 3);
            p += 3;
        }
        if (after_scheme || word_start) {
            const char *password = nullptr, *at = nullptr;
            if (find_user_password(p, &password, &at)) {
                out.append(p, password - p);
                out += "***";
                p = at;
            }
            if (after_scheme)
                continue;
        }
        if (*p == '?' || *p == '&' || *p == ';') {
            out += *p++;
            const char *name = p;
            while (*p != '=' && !ends_value(*p) && *p != '?' && *p != ';')
                p++;
            out.append(name, p - name);
            if (*p == '=' ) {
                out += *p++;
                if (name_has_token(name, (size_t)(p - 1 - name))) {
                    while (!ends_value(*p))
                        p++;
                    out += "***";
                }
            }
            continue;
        }
        out += *p++;
    }
    return out;
}

void vur_log(vlc_object_t *obj, int type, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *msg = nullptr;
    int n = vasprintf(&msg, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    std::string masked = vur_mask_tokens(msg);
    free(msg);
    vlc_Log(obj, type, vlc_module_name, __FILE__, __LINE__, func, "%s", masked.c_str());
}

extern "C" libvlc_int_t *vur_test_instance_core(libvlc_instance_t *inst)
{
    return inst->p_libvlc_int;
}
