/*
 * Carries the engine's log messages to a replaceable list of loggers. initLogger reads the
 * options, gives the shared logger its engine instance and sets up a file logger; setLoggers swaps
 * the list and has a serial queue register HandleMessage with the engine. HandleMessage then
 * formats each message once, maps its level and passes it to the loggers that accept that level.
 * The instance must be set before the list, as setLoggers does nothing without one. One lock
 * guards the instance, another the list.
 */
#include "TolvanPlayer/VURLogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vlc_common.h>

#include <vur/core.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

// ----------------------------------------------------------------- formatter

void VURLogMessageFormatter::setCustomContext(std::optional<std::string> context) {
    customContext_ = std::move(context);
    // The flag is not taken back when the context is cleared, which is why contextDescription also
    // tests the value itself.
    if (customContext_ && !customContext_->empty()) contextFlags_ |= CustomContext;
}

// Levels outside the three named ones, unknown numbers included, are shown as debug.
std::string VURLogMessageFormatter::prefixFromLevel(int level) {
    switch (level) {
        case VURLogLevelError: return "ERR";
        case VURLogLevelWarning: return "WARN";
        case VURLogLevelInfo: return "INF";
        default: return "DBG";
    }
}

namespace {
// The formatter runs on engine threads, which may log while the process's
// static destructors run at exit: its constants are never destroyed.
const std::string& or_null(const std::optional<std::string>& s) {
    static const std::string* const null_text = new std::string("(null)");
    return s ? *s : *null_text;
}
}  // namespace

// Builds the tail of a log line from the parts chosen in the flags, each with a leading space.
// Module "http" and type "stream" give " [http/stream]". A null context is not skipped: its
// missing texts appear as "(null)".
std::string VURLogMessageFormatter::contextDescription(const VURLogContext* context) const {
    if (contextFlags_ == 0) return {};
    // Allocated and never destroyed for the same reason as the text in or_null.
    static const VURLogContext* const empty = new VURLogContext{};
    const VURLogContext& c = context != nullptr ? *context : *empty;
    std::string text;
    if (contextFlags_ & ModuleAndType) text += " [" + or_null(c.module) + "/" + or_null(c.objectType) + "]";
    if (contextFlags_ & FileAndLine) text += " [" + or_null(c.file) + ":" + std::to_string(c.line) + "]";
    if (contextFlags_ & Function) text += " [from " + or_null(c.function) + "]";
    if ((contextFlags_ & CustomContext) && customContext_) text += " [" + *customContext_ + "]";
    return text;
}

// A warning "late" with module and type enabled becomes "[WARN] late [http/stream]" and a line
// end.
std::string VURLogMessageFormatter::formatWithMessage(const std::string& message, int level,
                                                      const VURLogContext* context) const {
    return "[" + prefixFromLevel(level) + "] " + message + contextDescription(context) + "\n";
}

// ------------------------------------------------------------------- loggers

VURBaseLogger::VURBaseLogger() : formatter_(std::make_shared<VURLogMessageFormatter>()) {}

// The returned reference keeps the formatter alive while a message is formatted, even if
// setFormatter replaces it meanwhile.
std::shared_ptr<VURLogMessageFormatter> VURBaseLogger::formatter() const {
    std::lock_guard<std::mutex> g(formatterLock_);
    return formatter_;
}

void VURBaseLogger::setFormatter(std::shared_ptr<VURLogMessageFormatter> formatter) {
    // handleMessage uses the formatter without a null check, so a null one must never be stored.
    if (!formatter) {
        platform::system_log("Set a nil formatter isn't allowed, keeping previous formatter");
        return;
    }
    std::lock_guard<std::mutex> g(formatterLock_);
    formatter_ = std::move(formatter);
}

VURFileLogger::VURFileLogger(std::unique_ptr<platform::FileHandle> handle) : fileHandle_(std::move(handle)) {}

std::shared_ptr<VURFileLogger> VURFileLogger::createWithFileHandle(std::unique_ptr<platform::FileHandle> handle) {
    // Refusing a null handle here lets handleMessage write without testing it.
    if (!handle) return nullptr;
    return std::shared_ptr<VURFileLogger>(new VURFileLogger(std::move(handle)));
}

VURFileLogger::~VURFileLogger() {
    if (!loggerData_.empty() && fileHandle_) fileHandle_->write(loggerData_);
}

void VURFileLogger::handleMessage(const std::string& message, int level, const VURLogContext* context) {
    const std::string formatted = formatter()->formatWithMessage(message, level, context);
    const platform::LocalDate d = platform::local_date();
    char date[80];
    // The numbers are not padded, so five past nine prints as "9:5:0" and the lines do not sort as
    // text.
    std::snprintf(date, sizeof date, "%d-%d-%d %d:%d:%d ", d.year, d.month, d.day, d.hour, d.minute, d.second);
    // The whole line in one write(): lines of concurrent engine threads never
    // interleave on the O_APPEND descriptor.
    fileHandle_->write(std::string(date) + formatted);
}

void VURConsoleLogger::handleMessage(const std::string& message, int level, const VURLogContext* context) {
    (void)formatter()->formatWithMessage(message, level, context);
}

// -------------------------------------------------------------- shared logger

VURLogger::VURLogger()
    : loggers_(std::make_shared<const VURLoggerList>()),
      queue_(new platform::SerialQueue("org.tolvan.tnplayer.logsyncqueue")) {}

VURLogger* VURLogger::sharedLogger() {
    // Never destroyed: engine threads may log while the process exits.
    static VURLogger* const shared = new VURLogger;
    return shared;
}

void VURLogger::setInstance(libvlc_instance_t* instance) {
    std::lock_guard<std::mutex> g(lock_);
    instance_ = instance;
}

libvlc_instance_t* VURLogger::instance() const {
    std::lock_guard<std::mutex> g(lock_);
    return instance_;
}

// Hands out a reference to an unchanging list, so a caller can walk it without holding the lock.
std::shared_ptr<const VURLoggerList> VURLogger::loggers() const {
    std::lock_guard<std::mutex> g(listLock_);
    return loggers_;
}

// No list at all removes the engine hook at once, within the call. A list, even an empty one, is
// stored now and the hook follows later on the queue.
void VURLogger::setLoggers(std::optional<VURLoggerList> list) {
    libvlc_instance_t* inst = instance();
    if (inst == nullptr) return;
    if (!list) {
        {
            std::lock_guard<std::mutex> g(lock_);
            // The lock was free since the instance was read, so it is compared again: deinit may
            // have given it up in between.
            if (instance_ == inst) libvlc_log_unset(inst);
        }
        std::lock_guard<std::mutex> g(listLock_);
        loggers_ = std::make_shared<const VURLoggerList>();
        return;
    }
    // Has to be read before the list is moved from below.
    const bool install = !list->empty();
    {
        auto fresh = std::make_shared<const VURLoggerList>(std::move(*list));
        std::lock_guard<std::mutex> g(listLock_);
        // The new list is in place before the hook is queued, so the first message delivered
        // already finds its loggers.
        loggers_ = std::move(fresh);
    }
    // The block carries the instance it was queued for: by the time it runs,
    // that instance may have been given up (deinitLogger) and be released.
    queue_->async([this, inst, install] {
        // Held over the engine calls too, so deinit cannot clear the instance between the
        // comparison and the registration.
        std::lock_guard<std::mutex> g(lock_);
        if (instance_ != inst) return;
        libvlc_log_unset(inst);
        if (install) libvlc_log_set(inst, HandleMessage, this);
    });
}

// The order matters: with the instance cleared first, blocks still queued find a mismatch and do
// nothing, so none can install the hook again after it is removed at the end.
void VURLogger::deinit() {
    libvlc_instance_t* old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = instance_;
        instance_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(listLock_);
        loggers_ = std::make_shared<const VURLoggerList>();
    }
    // The empty block runs after those queued earlier, so this waits for them. On the queue itself
    // the wait would be for the running block and never end, hence the test.
    if (!queue_->is_current()) queue_->sync([] {});
    // Waits for messages being delivered (the engine holds its log lock).
    if (old != nullptr) libvlc_log_unset(old);
}

// Creates the file readable and writable by its owner only, then makes it the single logger. True
// means that the file could be opened; without an instance setLoggers still returns without
// registering anything.
bool VURLogger::setDebugLoggingToFile(const std::string& path, int level, int cache) {
    if (!platform::create_file(path, 0600)) return false;
    auto logger = VURFileLogger::createWithFileHandle(platform::FileHandle::open_for_appending(path));
    if (!logger) return false;
    logger->setLevel(level);
    logger->setLogCache(cache);
    setLoggers(VURLoggerList{logger});
    return true;
}

bool VURLogger::setLoggingToDirectory(const std::string& folder, int level, int cache) {
    // The folder has to exist already; it is not created here.
    if (!platform::is_directory(folder)) return false;
    const platform::LocalDate d = platform::local_date();
    char name[128];
    // The name is exact to the second, so two calls within the same second use the same file.
    std::snprintf(name, sizeof name, "%d年%d月%d日%d时%d分%d秒", d.year, d.month, d.day, d.hour, d.minute, d.second);
    return setDebugLoggingToFile(folder + "/" + name + ".log", level, cache);
}

// --------------------------------------------------------------- engine hook

void HandleMessage(void* data, int level, const vlc_log_t* ctx, const char* format, va_list args) {
    auto* self = static_cast<VURLogger*>(data);
    // Formatted once: the engine's va_list must not be walked twice.
    char* text = nullptr;
    // If formatting fails the message is dropped.
    if (vasprintf(&text, format, args) < 0 || text == nullptr) return;
    const std::string message(text);
    std::free(text);

    int loggerLevel;
    switch (level) {
        case LIBVLC_NOTICE: loggerLevel = VURLogLevelInfo; break;
        case LIBVLC_WARNING: loggerLevel = VURLogLevelWarning; break;
        case LIBVLC_ERROR: loggerLevel = VURLogLevelError; break;
        default: loggerLevel = VURLogLevelDebug; break;
    }

    VURLogContext context;
    const VURLogContext* contextp = nullptr;
    if (ctx != nullptr) {
        // A missing engine string becomes an empty optional, as building a std::string from null
        // is not allowed; the formatter prints it as "(null)".
        auto opt = [](const char* s) { return s != nullptr ? std::optional<std::string>(s) : std::nullopt; };
        context.objectId = ctx->i_object_id;
        context.objectType = opt(ctx->psz_object_type);
        context.module = opt(ctx->psz_module);
        context.header = opt(ctx->psz_header);
        context.file = opt(ctx->file);
        context.line = ctx->line;
        context.function = opt(ctx->func);
        context.threadId = ctx->tid;
        contextp = &context;
    }

    // The list is replaced whole, never changed in place: this reference
    // keeps the loggers alive for the rest of the call.
    const std::shared_ptr<const VURLoggerList> list = self->loggers();
    for (const auto& logger : *list) {
        // A logger's level is the highest number it accepts, so a message at exactly that level
        // still gets through.
        if (logger->level() >= loggerLevel) logger->handleMessage(message, loggerLevel, contextp);
    }
}

// ------------------------------------------------------------ plain functions

bool isDirectory(const std::string& path) { return platform::is_directory(path); }

namespace {
bool contains(const char* text, const char* needle) { return text != nullptr && std::strstr(text, needle) != nullptr; }

// The value after the first "=", cut at a further "=". nullopt without "=".
std::optional<std::string> value_of(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr) return std::nullopt;
    // "--logfile=/tmp/a=b.log" gives "/tmp/a". With nothing after the sign the value is an empty
    // string, which initLogger does not treat as missing.
    std::string value(eq + 1);
    const auto cut = value.find('=');
    if (cut != std::string::npos) value.erase(cut);
    return value;
}
}  // namespace

// Returns -1 when file logging is not asked for or has no path, 1 when the log file is set up and
// 0 when that fails. "--file-logging" must match exactly, the other two options match anywhere in
// an argument, and the last match counts.
int initLogger(int argc, const char* const* argv, libvlc_instance_t* instance) {
    bool fileLogging = false;
    const char* logfile = nullptr;
    const char* verbose = nullptr;
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        const char* a = argv[i];
        if (a == nullptr) continue;
        if (std::strcmp(a, "--file-logging") == 0) fileLogging = true;
        if (contains(a, "--logfile")) logfile = a;
        if (contains(a, "--log-verbose")) verbose = a;
    }
    if (!fileLogging || logfile == nullptr) return -1;
    const std::optional<std::string> path = value_of(logfile);
    if (!path) return -1;
    int level = 0;
    if (verbose != nullptr) {
        const char* eq = std::strchr(verbose, '=');
        // "--log-verbose=2" gives 2; without a "=" or a number the level is 0.
        if (eq != nullptr) level = std::atoi(eq + 1);
    }

    VURLogger* logger = VURLogger::sharedLogger();
    // Must come before the calls below, since they end in setLoggers, which needs the instance.
    logger->setInstance(instance);
    // A directory gets a new file named after the time; another path is taken as the log file
    // itself.
    const bool ok = isDirectory(*path) ? logger->setLoggingToDirectory(*path, level, 0)
                                       : logger->setDebugLoggingToFile(*path, level, 0);
    return ok ? 1 : 0;
}

// Call it while the engine instance is still alive, because deinit removes the hook from that
// instance.
int deinitLogger() {
    VURLogger::sharedLogger()->deinit();
    return 0;
}
