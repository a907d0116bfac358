// The engine log sink: writes the engine's messages to a log file, one dated
// line per message.
//
// initLogger reads the player's engine arguments:
//   "--file-logging"        file logging is asked for
//   "--logfile=PATH"        the last such argument wins; PATH is cut at a
//                           further "="; a folder gets a dated file inside it
//   "--log-verbose=N"       0 error, 1 warning, 2 information, 3 debug
// The file is created (emptied) with mode 0600, since debug lines can carry
// tokens in locations.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TolvanPlayer/export.h"

struct libvlc_instance_t;
struct vlc_log_t;

namespace platform {
class FileHandle;
class SerialQueue;
}  // namespace platform

// 1 a file logger was installed; 0 file logging was asked but the file could
// not be opened; -1 file logging was not asked (nothing is recorded then).
TOLVANPLAYER_API int initLogger(int argc, const char* const* argv, libvlc_instance_t* instance);
// Removes the engine's log callback and the loggers; once it returns, no
// message reaches a logger and no queued install can still happen. 0.
TOLVANPLAYER_API int deinitLogger();
TOLVANPLAYER_API bool isDirectory(const std::string& path);

// Logger levels: a logger takes messages whose level is at most its own.
enum { VURLogLevelError = 0, VURLogLevelWarning = 1, VURLogLevelInfo = 2, VURLogLevelDebug = 3 };

// The context of one engine message; absent texts are empty optionals.
struct VURLogContext {
    uintptr_t objectId = 0;
    std::optional<std::string> objectType;
    std::optional<std::string> module;
    std::optional<std::string> header;
    std::optional<std::string> file;
    int line = 0;
    std::optional<std::string> function;
    unsigned long threadId = 0;
};

class VURLogMessageFormatter {
public:
    // Bits of contextFlags.
    enum { ModuleAndType = 1, FileAndLine = 2, Function = 4, CustomContext = 8 };

    int contextFlags() const { return contextFlags_; }
    void setContextFlags(int flags) { contextFlags_ = flags; }
    const std::optional<std::string>& customContext() const { return customContext_; }
    // A non-empty context also sets the CustomContext bit.
    void setCustomContext(std::optional<std::string> context);

    // "ERR", "WARN", "INF", "DBG" (any other level "DBG").
    static std::string prefixFromLevel(int level);
    // The context text selected by contextFlags; a null context reads as all
    // fields absent.
    std::string contextDescription(const VURLogContext* context) const;
    // "[PREFIX] message<context>\n".
    std::string formatWithMessage(const std::string& message, int level, const VURLogContext* context) const;

private:
    int contextFlags_ = 0;
    std::optional<std::string> customContext_;
};

// What every logger of VURLogger's list does.
class VURBaseLogger {
public:
    VURBaseLogger();
    virtual ~VURBaseLogger() = default;
    virtual void handleMessage(const std::string& message, int level, const VURLogContext* context) = 0;
    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    std::shared_ptr<VURLogMessageFormatter> formatter() const;
    // A null formatter is refused with a system-log line; the previous stays.
    void setFormatter(std::shared_ptr<VURLogMessageFormatter> formatter);

private:
    int level_ = VURLogLevelError;
    mutable std::mutex formatterLock_;
    std::shared_ptr<VURLogMessageFormatter> formatter_;
};

// Writes each message at once as "Y-M-D h:m:s [PREFIX] message\n", one
// write() per line.
class VURFileLogger : public VURBaseLogger {
public:
    static std::shared_ptr<VURFileLogger> createWithFileHandle(std::unique_ptr<platform::FileHandle> handle);
    ~VURFileLogger() override;

    void handleMessage(const std::string& message, int level, const VURLogContext* context) override;
    int logCache() const { return logCache_; }
    // 0 becomes 102400. Kept for compatibility; lines are never buffered.
    void setLogCache(int cache) { logCache_ = cache == 0 ? 102400 : cache; }
    platform::FileHandle* fileHandle() const { return fileHandle_.get(); }
    const std::string& loggerData() const { return loggerData_; }
    // Written to the file when the logger is destroyed, if not empty.
    void setLoggerData(std::string data) { loggerData_ = std::move(data); }

private:
    explicit VURFileLogger(std::unique_ptr<platform::FileHandle> handle);
    std::unique_ptr<platform::FileHandle> fileHandle_;
    int logCache_ = 102400;
    std::string loggerData_;
};

// Formats each message and discards the text.
class VURConsoleLogger : public VURBaseLogger {
public:
    void handleMessage(const std::string& message, int level, const VURLogContext* context) override;
};

using VURLoggerList = std::vector<std::shared_ptr<VURBaseLogger>>;

// The shared logger: the engine instance whose messages it takes and the
// current list of loggers. Created on first use and never destroyed.
class VURLogger {
public:
    static VURLogger* sharedLogger();

    void setInstance(libvlc_instance_t* instance);
    libvlc_instance_t* instance() const;
    // Without an instance: nothing. With no list: removes the engine's
    // callback at once. With a list: it becomes current, and the callback is
    // installed on the serial queue, only if the instance is still this
    // logger's when the block runs.
    void setLoggers(std::optional<VURLoggerList> loggers);
    std::shared_ptr<const VURLoggerList> loggers() const;
    platform::SerialQueue& logSyncQueue() { return *queue_; }

    bool setDebugLoggingToFile(const std::string& path, int level, int cache);
    bool setLoggingToDirectory(const std::string& folder, int level, int cache);

    // Forgets the instance and loggers, waits for queued installs, then
    // removes the callback from the old instance.
    void deinit();

private:
    VURLogger();
    ~VURLogger() = delete;

    mutable std::mutex lock_;  // instance_ and the install/remove of the callback
    libvlc_instance_t* instance_ = nullptr;
    mutable std::mutex listLock_;  // swaps of the list only
    std::shared_ptr<const VURLoggerList> loggers_;
    platform::SerialQueue* queue_;
};

// The engine's log callback: data is the shared VURLogger.
void HandleMessage(void* data, int level, const vlc_log_t* context, const char* format, va_list args);
