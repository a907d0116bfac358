/* Media duration probe with FFmpeg's format library, for media that the
 * engine has parsed without learning a duration (ADTS audio, for one).
 *
 * The probe runs on the caller's thread, which may be the host's script
 * thread, so it is bounded: one deadline covers opening the location and
 * reading the stream information, and only local files and HTTP(S) are
 * opened. */
#ifndef VUR_LIB_DURATION_PROBE_H
#define VUR_LIB_DURATION_PROBE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vur {

/* The protocols FFmpeg may open, also for nested opens: the three schemes
 * and the transports that http and https run on. */
inline constexpr const char *kProbeProtocols = "file,http,https,tcp,tls";
inline constexpr std::chrono::milliseconds kProbeDeadline{5000};

/* Receives the probe's debug lines, unmasked: the caller's log masks them. */
using ProbeLog = std::function<void(const std::string &line)>;

/* The duration of the media at location in milliseconds, or -1 when it
 * cannot be opened within the deadline or has no positive duration. A
 * "file://" location is opened as the local path it names. */
int64_t probe_duration_ms(const char *location, const ProbeLog &log,
                          std::chrono::milliseconds deadline = kProbeDeadline);

} // namespace vur

#endif
