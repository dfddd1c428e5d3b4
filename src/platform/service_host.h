#pragma once
// What a privileged service asks of the system for itself: trust in the
// folders it reads, the signals that end it, the processes and addresses a
// run of it left behind.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mv::platform {

// Why `path` cannot be trusted as data of a root service: it (or a folder
// above it, or a file or link target below it) is not owned by root, or can
// be written by a group or by everyone. nullopt when it can be trusted.
std::optional<std::string> UntrustedReason(const std::string& path);

// Makes `path` a folder owned by root that only root may enter (0700),
// creating it and its parents as needed. False when it cannot be made so
// (it exists as something else, or belongs to someone else).
[[nodiscard]] bool MakePrivateFolder(const std::string& path);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every thread
// it starts afterwards, so one thread can wait for them.
void BlockTerminationSignals();
// Waits for one of them and returns its number.
int WaitForTerminationSignal();
// Sends one of them to this process (to wake the waiter at the end).
void RaiseTerminationSignal();

// When the process started, in the system's clock ticks since boot; nullopt
// when there is no such process. With the id it names one process for good:
// an id is reused only by a process that started later.
std::optional<std::uint64_t> ProcessStartTicks(pid_t pid);
// Sends `signal` to the process only while its start time is `startTicks`.
bool SignalProcess(pid_t pid, std::uint64_t startTicks, int signal);

// Removes every IPv4 address of the interface; false when it has none left
// to remove or cannot be asked.
bool RemoveIPv4Addresses(const std::string& interface);

// An exclusive lock on a file, held while the object lives (and released by
// the system when the process ends, however it ends).
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Takes the lock, making the file (0600) if need be; nullptr when another
// process holds it or the file cannot be opened (`busy` says which).
std::unique_ptr<FileLock> TryLockFile(const std::string& path, bool* busy = nullptr);

// Takes a tunnel's link back to how it was before the tunnel: its routes in
// the main table and its addresses gone, the link down. False when there is
// no such link (or it could not be set down).
bool ResetLink(const std::string& interface);

// Whether the main table holds a route to exactly this host (dotted IPv4).
bool HasHostRoute(const std::string& address);
// Deletes the main table's routes to exactly this host; false when there
// were none (or none could be deleted).
bool DeleteHostRoute(const std::string& address);

}  // namespace mv::platform
