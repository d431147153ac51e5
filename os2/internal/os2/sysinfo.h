// Internal helpers of the host layer (os2/system.cc): where the processor
// counts are read from, so that the tests can point them at files of their
// own.
#ifndef OS2_SYSINFO_H
#define OS2_SYSINFO_H

namespace os2host {

// The files the processor counts are read from: the process's control-group
// list (/proc/self/cgroup), the root the unified control-group hierarchy is
// mounted at (/sys/fs/cgroup) and the load figures (/proc/loadavg). A null
// argument puts that one back to its default. Not for use while another
// thread queries the counts.
void setsysinfofiles(const char *cgrouplist, const char *cgrouproot, const char *loadavg);

}  // namespace os2host

#endif
