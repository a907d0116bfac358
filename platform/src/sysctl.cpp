/*
 * Looks up strings by name in one process-wide table and reports failures through errno, in the
 * manner of the BSD call. The table is built on first use, with the processor's name read from
 * /proc/cpuinfo, and is changed afterwards by the set and remove functions. The Metal device name
 * lies beside the map under the same mutex, so lookups and changes may come from different
 * threads.
 */
#include "platform/sysctl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/machine.h"

namespace platform {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::string> values;
    std::string device_name = kDefaultMetalDeviceName;

    // Takes the first "model name" line that has a colon: "model name : Foo 9" gives "Foo 9". If
    // the file can't be opened or has no such line, the key stays absent and a lookup of it ends
    // in ENOENT.
    Table() {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("model name", 0) != 0) continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string v = line.substr(colon + 1);
            // A value of blanks alone gives npos here, which erases it all and leaves an empty
            // string.
            v.erase(0, v.find_first_not_of(" \t"));
            values["machdep.cpu.brand_string"] = v;
            break;
        }
    }
    static Table& get() {
        static Table* t = new Table;  // never destroyed: read while the process exits
        return *t;
    }
};

}  // namespace

int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, const void* newp, std::size_t) {
    // The table can't be written through this call; changes go through sysctl_set.
    if (newp != nullptr) {
        errno = EPERM;
        return -1;
    }
    Table& t = Table::get();
    std::lock_guard<std::mutex> lock(t.mutex);
    // A null name is treated like an unknown one, since std::map can't build a key from it.
    auto it = name ? t.values.find(name) : t.values.end();
    if (it == t.values.end()) {
        errno = ENOENT;
        return -1;
    }
    // The size includes the terminating NUL: a value of 5 characters needs 6 bytes.
    const std::size_t need = it->second.size() + 1;
    if (oldlenp == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // No buffer means the caller asks for the size, to allocate and call again.
    if (oldp == nullptr) {
        *oldlenp = need;
        return 0;
    }
    // Nothing is copied into a short buffer, but the caller learns the size it needs.
    if (*oldlenp < need) {
        *oldlenp = need;
        errno = ENOMEM;
        return -1;
    }
    std::memcpy(oldp, it->second.c_str(), need);
    *oldlenp = need;
    return 0;
}

void sysctl_set(const std::string& name, const std::string& value) {
    Table& t = Table::get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.values[name] = value;
}

void sysctl_remove(const std::string& name) {
    Table& t = Table::get();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.values.erase(name);
}

std::string metal_device_name() {
    Table& t = Table::get();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.device_name;
}

void set_metal_device_name(const std::string& name) {
    Table& t = Table::get();
    std::lock_guard<std::mutex> lock(t.mutex);
    // An empty name brings the default back.
    t.device_name = name.empty() ? kDefaultMetalDeviceName : name;
}

}  // namespace platform
