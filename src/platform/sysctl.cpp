/*
 * Answers the one sysctl key the runtime reads, hw.physicalcpu, from Linux sysfs. sysctl_int
 * dispatches on the name, and physical_cpu_count reads each allowed CPU's topology ids and counts
 * distinct (package, core) pairs. Any other key, or a count that cannot be read, makes sysctl_int
 * return false and leaves value untouched.
 */
#include "platform/sysctl.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

namespace tonvik::platform {
namespace {

bool read_long(const char* path, long& out) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    // fscanf returns 1 only when a number was parsed; the file is closed either way.
    bool ok = std::fscanf(f, "%ld", &out) == 1;
    std::fclose(f);
    return ok;
}

// Physical cores are the distinct (package, core) pairs among the CPUs in this
// process's affinity mask: SMT siblings share both ids.
int physical_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    std::set<std::pair<long, long>> cores;
    char path[128];
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        long package = 0, core = 0;
        std::snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
        // A missing core id gives up entirely and yields 0; a missing package id counts as package
        // 0. Eight CPUs as four cores with two threads each give four pairs.
        if (!read_long(path, core)) return 0;
        std::snprintf(path, sizeof(path),
                      "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        if (!read_long(path, package)) package = 0;
        cores.emplace(package, core);
    }
    return static_cast<int>(cores.size());
}

}  // namespace

bool sysctl_int(const char* name, int& value) {
    if (std::strcmp(name, "hw.physicalcpu") == 0) {
        int n = physical_cpu_count();
        if (n <= 0) return false;
        value = n;
        return true;
    }
    return false;
}

}  // namespace tonvik::platform
