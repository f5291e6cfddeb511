/*
 * Implements the sandbox services on Linux, keeping each handle as an entry in one map from a
 * counting id to a variant object. Profiles, grant records and drive letters are files in the
 * per-user state folder, guarded by O_EXCL, O_NOFOLLOW, rename and flock. A run goes in order: the
 * attribute list gets a Landlock ruleset, then its rules, layout and system-call filter;
 * create_process clones the init and waits for its ready report; the job duplicates the init's
 * pidfd; resume_thread opens the gate; the wait and exit-code calls read the init's final report.
 * Termination signals reach that wait through a pipe.
 */
#include "platform/sandbox/linux_sandbox_system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/sched.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "landlock.h"
#include "process_bound.h"
#include "sandbox_start.h"
#include "syscall_filter.h"

extern char** environ;

namespace platform::sandbox {
namespace {

using linux_start::Report;
using linux_start::ReportKind;

// The one mutex name that create_mutex maps to the fixed file drive-allocation.lock; any other
// name becomes its hex form plus ".lock".
constexpr std::string_view kDriveAllocationMutexName = "Local\\Zavik.NativeSandbox.DriveAllocation";
// Every defined drive target must begin with this prefix; drives_ keeps the target with it
// stripped.
constexpr std::string_view kDevicePrefix = "\\??\\";

// The termination signal the launcher caught, and a pipe that wakes the wait for the program.
volatile sig_atomic_t g_termination_signal = 0;
// Both ends stay -1 until catch_termination_signals makes the pipe, and poll skips a -1
// descriptor, so the wait works without it.
int g_termination_pipe[2] = {-1, -1};

// Keeps only the first signal, and saves errno because the write inside the handler could change
// it for the code it interrupted; the pipe is non-blocking, so a full pipe cannot block the
// handler.
void on_termination(int sig) {
  int saved = errno;
  if (g_termination_signal == 0) g_termination_signal = sig;
  if (g_termination_pipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_termination_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

ErrorCode last_error() { return static_cast<ErrorCode>(errno); }

// Two lowercase digits per byte, high nibble first: "app" becomes "617070"; used to turn any bytes
// into a plain file name.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Folds each byte into a 64-bit hash whose starting value mixes in the seed, so seeds 0 to 6 give
// sid_of seven different values for one name; grant record names come from it too.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A folder below the state folder, created on first use.
std::expected<std::string, ErrorCode> state_subdirectory(const char* name) {
  // Each call checks the state folder again, so a folder replaced or opened to others since is
  // refused.
  auto root = sandbox_state_directory();
  if (!root) return root;
  std::string dir = *root + "/" + name;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return dir;
}

bool valid_drive_name(std::string_view name) {
  // Only an uppercase letter and a colon: "C:" passes, "c:" and "C:\" do not.
  return name.size() == 2 && name[0] >= 'A' && name[0] <= 'Z' && name[1] == ':';
}

std::expected<std::string, ErrorCode> read_link(const std::string& path) {
  // readlink does not NUL-terminate, so the buffer is cut to the byte count it returns.
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(last_error());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::expected<std::string, ErrorCode> read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Grant records: the folder's path, then one "sid mask inheritance" line per entry, fields and
// lines NUL-terminated (paths may hold any byte but NUL).
std::string encode_grants(std::string_view folder, const Acl& acl) {
  // Example: folder "/d" with one entry of SID S-1-15-2-1, mask 7 and inheritance 3 encodes as
  // "/d", NUL, "S-1-15-2-1 7 3", NUL.
  std::string out(folder);
  out.push_back('\0');
  for (const AccessEntry& e : acl.entries) {
    out += e.sid + " " + std::to_string(e.access_mask) + " " + std::to_string(e.inheritance);
    out.push_back('\0');
  }
  return out;
}

bool decode_grants(std::string_view text, std::string_view folder, Acl* acl) {
  std::size_t end = text.find('\0');
  // The stored folder must equal the one asked for; a record of another folder with the same hash
  // key, or a record cut short, decodes as a failure, which the caller reports as EINVAL.
  if (end == std::string_view::npos || text.substr(0, end) != folder) return false;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    end = text.find('\0');
    if (end == std::string_view::npos) return false;
    std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    char sid[256];
    unsigned long mask = 0, inheritance = 0;
    if (std::sscanf(line.c_str(), "%255s %lu %lu", sid, &mask, &inheritance) != 3) return false;
    acl->entries.push_back({sid, static_cast<std::uint32_t>(mask), static_cast<std::uint32_t>(inheritance)});
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct MutexObject {
  int fd = -1;
};
struct DescriptorObject {
  int lock_fd = -1;
};
// An attribute list: the Landlock ruleset and ABI from initialisation, then the layout and filter
// that the capabilities call adds and has_capabilities marks as present.
struct AttributeListObject {
  int ruleset_fd = -1;
  int abi = 0;
  bool has_capabilities = false;
  linux_start::Layout layout;
  std::vector<sock_filter> filter;
};
// What the init reported at the end of the run, and the run's pids cgroup (removed once the
// init is reaped), shared by the process and its job.
struct RunState {
  std::optional<Report> report;
  std::string cgroup;
  // Clearing the name means whichever of the process and the job gets here second passes an empty
  // name rather than the run's cgroup again.
  void init_reaped() {
    linux_start::remove_run_cgroup(cgroup);
    cgroup.clear();
  }
};
// The started init: its pid, a pidfd for signalling and waiting, the parent's end of the report
// channel, and whether this process has reaped it.
struct ProcessObject {
  pid_t pid = -1;
  int pidfd = -1;
  int channel = -1;
  bool reaped = false;
  std::shared_ptr<RunState> run = std::make_shared<RunState>();
};
// The gate side: a duplicate of the channel that resume_thread sends the go byte on.
struct ThreadObject {
  int channel = -1;
};
// A job holds its own duplicate of the init's pidfd, so closing the process handle first does not
// take it away.
struct JobObject {
  bool kill_on_close = false;
  int pidfd = -1;
  std::shared_ptr<RunState> run;
};
using Object = std::variant<MutexObject, DescriptorObject, AttributeListObject, ProcessObject, ThreadObject, JobObject>;

// Signalling through the pidfd cannot reach another process that later reuses the init's pid
// number.
int send_kill(int pidfd) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u)); }

// Waits on the pidfd, retrying when a signal interrupts; the options decide whether it blocks and
// whether it reaps.
int wait_pidfd(int pidfd, siginfo_t* info, int options) {
  while (true) {
    int r = waitid(P_PIDFD, static_cast<id_t>(pidfd), info, options);
    if (r == 0 || errno != EINTR) return r;
  }
}

// Kills and then reaps, ignoring errors of either call; used where a failed start must not leave
// the init behind.
void kill_and_reap(int pidfd) {
  send_kill(pidfd);
  siginfo_t info{};
  wait_pidfd(pidfd, &info, WEXITED);
}

// Same scheme as exit_code_of_status, from waitid's record: exit 3 gives 3, death by signal 9
// gives 265.
std::uint32_t exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 256u + static_cast<std::uint32_t>(info.si_status);
}

// Decodes the wait status the init reports for the program; a status neither exited nor signalled
// gives 256.
std::uint32_t exit_code_of_status(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 256u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 256u;
}

class LinuxSandboxSystem final : public SandboxSystem {
 public:
  // close_handle erases each entry it is given, so the loop ends; the drive lock descriptors are
  // closed after, freeing the letters.
  ~LinuxSandboxSystem() override {
    while (!objects_.empty()) close_handle(Handle{objects_.begin()->first});
    for (auto& [name, fd] : drive_locks_) close(fd);
  }

  // Any Landlock ABI at all counts; which rights the ruleset covers follows the ABI found.
  bool isolation_available() override { return landlock::abi_version() >= 1; }

  std::expected<std::string, ErrorCode> canonical_path(std::string_view path) override {
    std::string p(path);
    char* resolved = realpath(p.c_str(), nullptr);
    if (!resolved) return std::unexpected(last_error());
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  bool is_directory(std::string_view path) override {
    struct stat st;
    return stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The path itself is never opened: whatever is there (a link to another file, a FIFO, a
  // folder) may have been put there by a sandboxed program. A new file of a random name is
  // written beside it and renamed over it, which replaces a link rather than its target.
  std::expected<void, ErrorCode> write_file(std::string_view path, std::string_view bytes) override {
    std::string target(path);
    std::string temp;
    int fd = -1;
    // Up to 16 random names are tried; O_EXCL and O_NOFOLLOW make a name that already exists, as
    // file or link, fail with EEXIST and move on to the next, while any other error ends the call.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      unsigned char random[8];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(last_error());
      temp = target + ".tmp-" + hex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
      fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
    }
    if (fd < 0) return std::unexpected(static_cast<ErrorCode>(EEXIST));
    bool ok = write_all(fd, bytes);
    ErrorCode code = last_error();
    // A close error matters only when the write succeeded, so the first error is the one returned.
    if (close(fd) != 0 && ok) {
      ok = false;
      code = last_error();
    }
    // The temporary file sits in the target's folder, so rename swaps the name in one step and
    // replaces a link there without touching what it pointed to.
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
      ok = false;
      code = last_error();
    }
    if (!ok) {
      unlink(temp.c_str());
      return std::unexpected(code);
    }
    return {};
  }

  std::expected<void, ErrorCode> delete_file(std::string_view path) override {
    if (unlink(std::string(path).c_str()) != 0) return std::unexpected(last_error());
    return {};
  }

  HResult create_app_container_profile(std::string_view name, std::string_view display_name,
                                       std::string_view description, Sid* sid) override {
    if (name.empty()) return kHResultInvalidArg;
    auto dir = state_subdirectory("profiles");
    if (!dir) return hresult_from_error(dir.error());
    // The file name is the hex form of the profile name, so any byte in the name, a slash
    // included, still gives a plain file name.
    std::string path = *dir + "/" + hex(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes a second create of the same name report kHResultAlreadyExists rather than
    // overwrite the record.
    if (fd < 0) return errno == EEXIST ? kHResultAlreadyExists : hresult_from_error(last_error());
    // The SID depends only on the name, so create and derive agree for the same name.
    Sid derived = sid_of(name);
    std::string record = "name=" + std::string(name) + "\ndisplay-name=" + std::string(display_name) +
                         "\ndescription=" + std::string(description) + "\nsid=" + derived.text + "\n";
    bool ok = write_all(fd, record);
    ErrorCode code = last_error();
    close(fd);
    if (!ok) {
      // A half-written record is removed so that a retry is not told the profile exists.
      unlink(path.c_str());
      return hresult_from_error(code);
    }
    *sid = derived;
    return kSOk;
  }

  HResult derive_app_container_sid_from_app_container_name(std::string_view name, Sid* sid) override {
    if (name.empty()) return kHResultInvalidArg;
    *sid = sid_of(name);
    return kSOk;
  }

  void free_sid(const Sid&) override {}

  ErrorCode get_named_security_info(std::string_view path, SecurityInfo* info) override {
    std::string folder(path);
    struct stat st;
    // The folder must exist; otherwise its errno is returned before any record is touched.
    if (stat(folder.c_str(), &st) != 0) return last_error();
    auto dir = state_subdirectory("grants");
    if (!dir) return dir.error();
    std::string record = grant_record_path(*dir, folder);
    // The record stays locked from this read until the descriptor is freed, so that two runs
    // merging entries into one folder's record cannot lose one another's.
    int lock_fd = open((record + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return last_error();
    int r;
    while ((r = flock(lock_fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      ErrorCode code = last_error();
      close(lock_fd);
      return code;
    }
    Acl acl;
    // A record that does not exist yet (ENOENT) reads as an empty access list.
    int fd = open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      auto text = read_all(fd);
      close(fd);
      ErrorCode code = text ? 0 : text.error();
      if (text && !decode_grants(*text, folder, &acl)) code = EINVAL;
      if (code != 0) {
        close(lock_fd);
        return code;
      }
    } else if (errno != ENOENT) {
      ErrorCode code = last_error();
      close(lock_fd);
      return code;
    }
    info->dacl = std::move(acl);
    // The lock descriptor goes into the descriptor handle; local_free closes it and with that
    // releases the lock.
    info->descriptor = add(DescriptorObject{lock_fd});
    return 0;
  }

  ErrorCode set_entries_in_acl(const ExplicitAccess& entry, const Acl& old_acl, Acl* new_acl) override {
    // Only grant entries for a non-empty trustee are accepted; anything else is EINVAL.
    if (entry.access_mode != kGrantAccess || entry.trustee.text.empty()) return EINVAL;
    Acl merged = old_acl;
    bool found = false;
    for (AccessEntry& e : merged.entries) {
      if (e.sid == entry.trustee.text) {
        // Example: an existing entry with mask 1 granted mask 4 becomes 5 and takes the new
        // inheritance; every entry with that SID is updated, and a SID not found is appended.
        e.access_mask |= entry.access_permissions;
        e.inheritance = entry.inheritance;
        found = true;
      }
    }
    if (!found) merged.entries.push_back({entry.trustee.text, entry.access_permissions, entry.inheritance});
    *new_acl = std::move(merged);
    return 0;
  }

  ErrorCode set_named_security_info(std::string_view path, const Acl& dacl) override {
    auto dir = state_subdirectory("grants");
    if (!dir) return dir.error();
    std::string folder(path);
    std::string record = grant_record_path(*dir, folder);
    // The temporary name carries the pid, so two launchers writing records at once use different
    // temporary files; O_TRUNC clears one left by an earlier process with the same pid.
    std::string temp = record + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return last_error();
    bool ok = write_all(fd, encode_grants(folder, dacl));
    ErrorCode code = last_error();
    close(fd);
    // rename puts the new record in place in one step, so a reader sees either the old record or
    // the new one.
    if (ok && rename(temp.c_str(), record.c_str()) != 0) {
      ok = false;
      code = last_error();
    }
    if (!ok) {
      unlink(temp.c_str());
      return code;
    }
    return 0;
  }

  void local_free(Handle descriptor) override { close_handle(descriptor); }

  std::expected<Handle, ErrorCode> create_mutex(std::string_view name) override {
    auto dir = sandbox_state_directory();
    if (!dir) return std::unexpected(dir.error());
    std::string file = name == kDriveAllocationMutexName ? "drive-allocation.lock" : hex(name) + ".lock";
    int fd = open((*dir + "/" + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // A flock lock belongs to this open descriptor, so the kernel frees it when the descriptor
    // closes or the process dies; the wait here never reports kWaitAbandoned.
    return add(MutexObject{fd});
  }

  std::expected<std::uint32_t, ErrorCode> wait_for_single_object(Handle handle) override {
    Object* object = find(handle);
    if (!object) return std::unexpected(EBADF);
    if (auto* mutex = std::get_if<MutexObject>(object)) {
      int r;
      while ((r = flock(mutex->fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (r != 0) return std::unexpected(last_error());
      return kWaitObject0;
    }
    if (auto* process = std::get_if<ProcessObject>(object)) {
      // The run is over when the init reports it (it has ended and reaped every other process
      // of the run by then), or when the init itself has ended without a report.
      if (process->reaped || process->run->report) return kWaitObject0;
      // A termination signal ends the run here; the launcher then releases everything as
      // after any other end of the program.
      bool killed = false;
      while (true) {
        // The kill is sent once; after it the termination pipe is left out of the poll, since its
        // byte is never drained and would make poll return at once every time.
        if (g_termination_signal != 0 && !killed) {
          send_kill(process->pidfd);
          killed = true;
        }
        // poll ignores a negative descriptor, so a missing pipe, or one already acted on, is
        // simply not watched.
        pollfd fds[2] = {{process->channel, POLLIN, 0}, {killed ? -1 : g_termination_pipe[0], POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return std::unexpected(last_error());
        // Only activity on the channel ends the loop: a report arriving, or the init's side
        // closing.
        if (r > 0 && fds[0].revents != 0) break;
      }
      Report report{};
      ssize_t n;
      while ((n = recv(process->channel, &report, sizeof report, 0)) < 0 && errno == EINTR) {
      }
      if (n < 0) return std::unexpected(last_error());
      // A full-size message is the init's report; anything else, such as end of file, means the
      // init ended without one.
      if (n == static_cast<ssize_t>(sizeof report)) {
        process->run->report = report;
        return kWaitObject0;
      }
      siginfo_t info{};
      // WNOWAIT waits for the init to end without reaping it, leaving reaping to close_handle or
      // terminate_process and the exit status readable by get_exit_code_process.
      if (wait_pidfd(process->pidfd, &info, WEXITED | WNOWAIT) != 0) return std::unexpected(last_error());
      return kWaitObject0;
    }
    return std::unexpected(EINVAL);
  }

  void release_mutex(Handle handle) override {
    if (auto* mutex = get<MutexObject>(handle)) flock(mutex->fd, LOCK_UN);
  }

  void close_handle(Handle handle) override {
    auto it = objects_.find(handle.value);
    if (it == objects_.end()) return;
    // The object is moved out and erased first, so the map never holds a handle whose descriptors
    // are already closed.
    Object object = std::move(it->second);
    objects_.erase(it);
    if (auto* m = std::get_if<MutexObject>(&object)) close_fd(m->fd);
    if (auto* d = std::get_if<DescriptorObject>(&object)) close_fd(d->lock_fd);
    if (auto* a = std::get_if<AttributeListObject>(&object)) close_fd(a->ruleset_fd);
    if (auto* t = std::get_if<ThreadObject>(&object)) close_fd(t->channel);
    if (auto* p = std::get_if<ProcessObject>(&object)) {
      // An init that has ended is reaped here; a running one is left to its job.
      siginfo_t info{};
      // WNOHANG reaps an init that has already ended; si_pid stays 0 while it is still running.
      if (!p->reaped && wait_pidfd(p->pidfd, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) p->reaped = true;
      if (p->reaped) p->run->init_reaped();
      close_fd(p->pidfd);
      close_fd(p->channel);
    }
    if (auto* j = std::get_if<JobObject>(&object)) {
      // A job without kill-on-close, or with no process assigned, only drops its pidfd.
      if (j->pidfd >= 0 && j->kill_on_close) {
        send_kill(j->pidfd);
        // Reaped here whatever the caller's parent is: under a child subreaper an init left
        // to exit on its own would stay there as a zombie.
        siginfo_t info{};
        wait_pidfd(j->pidfd, &info, WEXITED);
        if (j->run) j->run->init_reaped();
      }
      close_fd(j->pidfd);
    }
  }

  // A defined letter whose launcher has gone (its lock is free) is removed and reported as
  // not defined: the state folder outlives the session that the letters belonged to.
  std::expected<std::string, ErrorCode> query_dos_device(std::string_view drive_name) override {
    if (!valid_drive_name(drive_name)) return std::unexpected(EINVAL);
    auto dir = state_subdirectory("dos-devices");
    if (!dir) return std::unexpected(dir.error());
    std::string name(drive_name);
    std::string link = *dir + "/" + name;
    auto target = read_link(link);
    // A missing link returns readlink's error, ENOENT, which has kErrorFileNotFound's value; a
    // letter this process holds is returned as is.
    if (!target || drive_locks_.contains(name)) return target;
    auto lock = lock_drive(name);
    // The lock is busy, so a live launcher holds the letter and its target stands.
    if (!lock) return target;
    // The lock was free: the link belonged to a launcher that is gone, so it is removed before the
    // lock taken for the check is released.
    unlink(link.c_str());
    close(*lock);
    return std::unexpected(kErrorFileNotFound);
  }

  std::expected<void, ErrorCode> define_dos_device(std::uint32_t flags, std::string_view drive_name,
                                                   std::string_view target) override {
    if (!valid_drive_name(drive_name)) return std::unexpected(EINVAL);
    auto dir = state_subdirectory("dos-devices");
    if (!dir) return std::unexpected(dir.error());
    std::string link = *dir + "/" + std::string(drive_name);
    std::string name(drive_name);
    if (flags & kDddRemoveDefinition) {
      auto current = read_link(link);
      if (!current) return std::unexpected(current.error());
      // With exact match, target must equal the link's text, prefix included.
      if ((flags & kDddExactMatchOnRemove) && *current != target) return std::unexpected(ENOENT);
      if (unlink(link.c_str()) != 0) return std::unexpected(last_error());
      // Removal also forgets the letter in drives_ and releases its lock, freeing it for other
      // launchers.
      drives_.erase(name);
      if (auto lock = drive_locks_.find(name); lock != drive_locks_.end()) {
        close(lock->second);
        drive_locks_.erase(lock);
      }
      return {};
    }
    if (!target.starts_with(kDevicePrefix)) return std::unexpected(EINVAL);
    // The letter's lock is held for as long as this process keeps the letter, and the kernel
    // drops it when the process dies, however it dies.
    auto lock = drive_locks_.contains(name) ? std::expected<int, ErrorCode>(std::unexpected(EEXIST)) : lock_drive(name);
    if (!lock) return std::unexpected(lock.error());
    // symlink fails if a link is still there, including one a gone launcher left that no query has
    // cleaned up yet.
    if (symlink(std::string(target).c_str(), link.c_str()) != 0) {
      ErrorCode code = last_error();
      close(*lock);
      return std::unexpected(code);
    }
    drives_[name] = std::string(target.substr(kDevicePrefix.size()));
    drive_locks_[name] = *lock;
    return {};
  }

  std::vector<std::string> get_environment_strings() override {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  }

  std::optional<std::string> get_environment_variable(std::string_view name) override {
    const char* value = getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  void set_environment_variable(std::string_view name, std::string_view value) override {
    setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }

  void write_standard_error(std::string_view text) override { write_all(2, text); }

  std::expected<std::size_t, ErrorCode> size_proc_thread_attribute_list(int count) override {
    if (count < 1) return std::unexpected(EINVAL);
    if (landlock::abi_version() < 1) return std::unexpected(last_error());
    // The size is only a token that initialisation checks; a missing Landlock is already reported
    // here, with its errno.
    return sizeof(AttributeListObject) * static_cast<std::size_t>(count);
  }

  std::expected<Handle, ErrorCode> initialize_proc_thread_attribute_list(int count, std::size_t size) override {
    // A size smaller than the one size_proc_thread_attribute_list gives for the count is refused.
    if (count < 1 || size < sizeof(AttributeListObject) * static_cast<std::size_t>(count))
      return std::unexpected(EINVAL);
    int abi = landlock::abi_version();
    if (abi < 1) return std::unexpected(last_error());
    // The ruleset handles every right the running ABI knows, so under it any right that no later
    // rule grants is denied.
    int fd = landlock::create_ruleset(abi);
    if (fd < 0) return std::unexpected(last_error());
    AttributeListObject list;
    list.ruleset_fd = fd;
    list.abi = abi;
    return add(std::move(list));
  }

  // The container's rights: Landlock rules for everything the program's root will bind, by
  // host path (a bind shares the inodes the rules name).
  std::expected<void, ErrorCode> update_proc_thread_attribute_security_capabilities(Handle handle,
                                                                                   const Sid& sid) override {
    auto* list = get<AttributeListObject>(handle);
    if (!list || sid.text.empty()) return std::unexpected(EINVAL);
    linux_start::Layout layout;
    // Only drives defined by this process so far go into the layout, so a drive defined after this
    // call is not in the run.
    std::vector<std::pair<std::string, std::string>> drives(drives_.begin(), drives_.end());
    if (int r = linux_start::build_layout(drives, &layout); r != 0) return std::unexpected(static_cast<ErrorCode>(r));
    for (const linux_start::BindMount& b : layout.binds) {
      // O_PATH opens the bind source only to name it for the rule, without read access to its
      // contents.
      int fd = open(b.source.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) return std::unexpected(last_error());
      // Each bind gets the rights its kind calls for at this ABI.
      int r = landlock::add_path_rule(list->ruleset_fd, fd, linux_start::rights_for(b.kind, list->abi));
      ErrorCode code = last_error();
      close(fd);
      if (r != 0) return std::unexpected(code);
    }
    if (int r = linux_start::build_syscall_filter(&list->filter); r != 0) return std::unexpected(static_cast<ErrorCode>(r));
    list->layout = std::move(layout);
    // Only after every rule and the filter are in place may create_process use the list.
    list->has_capabilities = true;
    return {};
  }

  void delete_proc_thread_attribute_list(Handle list) override { close_handle(list); }

  std::expected<ProcessInformation, ProcessError> create_process(std::string_view command_line,
                                                                std::string_view current_directory,
                                                                Handle handle) override {
    auto* list = get<AttributeListObject>(handle);
    if (!list || !list->has_capabilities) return std::unexpected(ProcessError{EINVAL, ProcessFailure::call_failed});
    // Standard descriptors that are closed would be taken by the channel; fill them.
    for (int fd = 0; fd <= 2; ++fd)
      if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
    // The init must be reaped by this process, whatever the launcher's parent set up.
    signal(SIGCHLD, SIG_DFL);

    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
      return std::unexpected(ProcessError{last_error(), ProcessFailure::call_failed});
    linux_start::InitPlan plan{geteuid(),           getegid(),
                               &list->layout,       std::string(command_line),
                               std::string(current_directory), list->ruleset_fd,
                               list->abi,           channel[1],
                               &list->filter};
    auto run = std::make_shared<RunState>();
    // An empty cgroup name means this run has no pids cgroup, and the join below is skipped.
    run->cgroup = linux_start::create_run_cgroup();
    int pidfd = -1;
    clone_args args{};
    // New user, mount, pid, network, IPC and UTS namespaces; CLONE_PIDFD writes the child's pidfd
    // into pidfd, and exit_signal SIGCHLD lets waitid collect it as an ordinary child.
    args.flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0) {
      ErrorCode code = last_error();
      close(channel[0]);
      close(channel[1]);
      run->init_reaped();
      return std::unexpected(ProcessError{code, ProcessFailure::namespaces_refused});
    }
    if (pid == 0) {
      close(channel[0]);
      linux_start::run_init(plan);
    }
    // With the init's end closed here, recv below sees end of file if the init dies before
    // reporting.
    close(channel[1]);
    // Into the run's cgroup before the gate opens, so that the program and all it starts are
    // counted there.
    if (!run->cgroup.empty()) {
      if (int r = linux_start::join_run_cgroup(run->cgroup, static_cast<pid_t>(pid)); r != 0) {
        kill_and_reap(pidfd);
        close(pidfd);
        close(channel[0]);
        run->init_reaped();
        return std::unexpected(ProcessError{static_cast<ErrorCode>(r), ProcessFailure::call_failed});
      }
    }
    Report report{};
    ssize_t n;
    // The first report decides the start: ready, or why the init could not get there.
    while ((n = recv(channel[0], &report, sizeof report, 0)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof report) && report.kind == ReportKind::ready) {
      // The gate gets its own descriptor, numbered 3 or above, so that closing the thread handle
      // leaves the process's channel open.
      int thread_channel = fcntl(channel[0], F_DUPFD_CLOEXEC, 3);
      if (thread_channel < 0) {
        ErrorCode code = last_error();
        kill_and_reap(pidfd);
        close(pidfd);
        close(channel[0]);
        run->init_reaped();
        return std::unexpected(ProcessError{code, ProcessFailure::call_failed});
      }
      ProcessObject started;
      started.pid = static_cast<pid_t>(pid);
      started.pidfd = pidfd;
      started.channel = channel[0];
      started.run = run;
      Handle process = add(std::move(started));
      Handle thread = add(ThreadObject{thread_channel});
      return ProcessInformation{process, thread};
    }
    // Any other first report, or none, kills and reaps the init and removes the run's cgroup.
    kill_and_reap(pidfd);
    close(pidfd);
    close(channel[0]);
    run->init_reaped();
    // No full report means the init went away before reporting: EPIPE.
    if (n != static_cast<ssize_t>(sizeof report)) return std::unexpected(ProcessError{EPIPE, ProcessFailure::call_failed});
    ProcessFailure kind =
        report.kind == ReportKind::namespaces_refused ? ProcessFailure::namespaces_refused : ProcessFailure::call_failed;
    return std::unexpected(ProcessError{report.value, kind});
  }

  std::expected<Handle, ErrorCode> create_job_object() override { return add(JobObject{}); }

  std::expected<void, ErrorCode> set_information_job_object_kill_on_close(Handle handle) override {
    auto* job = get<JobObject>(handle);
    if (!job) return std::unexpected(EBADF);
    job->kill_on_close = true;
    return {};
  }

  std::expected<void, ErrorCode> assign_process_to_job_object(Handle job_handle, Handle process_handle) override {
    auto* job = get<JobObject>(job_handle);
    auto* process = get<ProcessObject>(process_handle);
    if (!job || !process) return std::unexpected(EBADF);
    // A job holds at most one process, and an init already reaped can no longer be signalled
    // through it.
    if (job->pidfd >= 0 || process->reaped) return std::unexpected(EINVAL);
    int fd = fcntl(process->pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return std::unexpected(last_error());
    job->pidfd = fd;
    job->run = process->run;
    return {};
  }

  std::expected<std::uint32_t, ErrorCode> resume_thread(Handle handle) override {
    auto* thread = get<ThreadObject>(handle);
    if (!thread) return std::unexpected(EBADF);
    // Once the launcher is told to end, the program is never let go; the wait ends the run.
    if (g_termination_signal != 0) return 1u;
    char gate = 'g';
    ssize_t n;
    // The gate is a single byte; MSG_NOSIGNAL turns a send to a dead init into EPIPE instead of
    // SIGPIPE.
    while ((n = send(thread->channel, &gate, 1, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n != 1) return std::unexpected(last_error());
    return 1u;
  }

  std::expected<void, ErrorCode> terminate_process(Handle handle) override {
    auto* process = get<ProcessObject>(handle);
    if (!process) return std::unexpected(EBADF);
    if (!process->reaped) {
      // ESRCH means the init has already ended, which still leaves it to reap.
      if (send_kill(process->pidfd) != 0 && errno != ESRCH)
        return std::unexpected(last_error());
      siginfo_t info{};
      // ECHILD means it was already reaped; either way it is marked reaped and its cgroup removed.
      if (wait_pidfd(process->pidfd, &info, WEXITED) != 0 && errno != ECHILD) return std::unexpected(last_error());
      process->reaped = true;
      process->run->init_reaped();
    }
    return {};
  }

  std::expected<std::uint32_t, ProcessError> get_exit_code_process(Handle handle) override {
    auto* process = get<ProcessObject>(handle);
    if (!process) return std::unexpected(ProcessError{EBADF, ProcessFailure::call_failed});
    if (!process->run->report) {
      Report report{};
      ssize_t n;
      // MSG_DONTWAIT reads a report only if one is waiting; EAGAIN just means none yet.
      while ((n = recv(process->channel, &report, sizeof report, MSG_DONTWAIT)) < 0 && errno == EINTR) {
      }
      if (n == static_cast<ssize_t>(sizeof report)) process->run->report = report;
      else if (n < 0 && errno != EAGAIN) return std::unexpected(ProcessError{last_error(), ProcessFailure::call_failed});
    }
    if (const auto& report = process->run->report) {
      // Example: the program exiting with 3 gives 3; killed by signal 9 it gives 265.
      if (report->kind == ReportKind::exited) return exit_code_of_status(static_cast<int>(report->value));
      if (report->kind == ReportKind::start_failed)
        return std::unexpected(ProcessError{report->value, ProcessFailure::start_failed});
      // Any other report kind at the end of a run is EPROTO.
      return std::unexpected(ProcessError{EPROTO, ProcessFailure::call_failed});
    }
    // No report: the init itself ended (killed from outside) or is still running.
    if (process->reaped) return std::unexpected(ProcessError{ECHILD, ProcessFailure::call_failed});
    siginfo_t info{};
    // WNOWAIT looks without reaping, so a later close or terminate still reaps the init.
    if (wait_pidfd(process->pidfd, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return std::unexpected(ProcessError{last_error(), ProcessFailure::call_failed});
    if (info.si_pid == 0) return 259u;  // STILL_ACTIVE
    // With no report, the init's own end is decoded instead.
    return exit_code_of(info);
  }

 private:
  static Sid sid_of(std::string_view name) {
    std::string text = "S-1-15-2";
    // Seven 32-bit parts, each the high half of the hash seeded 0 to 6, follow "S-1-15-2", so a
    // name always gives the same SID.
    for (std::uint64_t i = 0; i < 7; ++i) text += "-" + std::to_string(static_cast<std::uint32_t>(fnv1a(name, i) >> 32));
    return Sid{text};
  }

  // The letter's lock file, locked without waiting: its descriptor, or EWOULDBLOCK while
  // another live launcher holds the letter.
  static std::expected<int, ErrorCode> lock_drive(const std::string& name) {
    auto dir = state_subdirectory("drive-locks");
    if (!dir) return std::unexpected(dir.error());
    int fd = open((*dir + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(last_error());
    // LOCK_NB makes the call fail at once rather than wait for a live launcher to let the letter
    // go.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ErrorCode code = last_error();
      close(fd);
      return std::unexpected(code);
    }
    return fd;
  }

  static std::string grant_record_path(const std::string& dir, const std::string& folder) {
    char key[17];
    // Sixteen hex digits of the unseeded hash of the folder path; decode_grants checks the stored
    // path, so a record of another folder with the same key fails to decode rather than being read
    // as this one's.
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(fnv1a(folder, 0)));
    return dir + "/" + key;
  }

  Handle add(Object object) {
    // Ids start at 1 and only grow, so no handle is 0, the interface's no-handle value, and a
    // closed id is never reused.
    std::uint64_t id = next_handle_++;
    objects_.emplace(id, std::move(object));
    return Handle{id};
  }

  Object* find(Handle handle) {
    auto it = objects_.find(handle.value);
    return it == objects_.end() ? nullptr : &it->second;
  }

  template <class T>
  T* get(Handle handle) {
    Object* object = find(handle);
    return object ? std::get_if<T>(object) : nullptr;
  }

  std::map<std::uint64_t, Object> objects_;
  std::uint64_t next_handle_ = 1;
  std::map<std::string, std::string> drives_;  // drive name -> host folder, defined by this process
  std::map<std::string, int> drive_locks_;     // drive name -> its held lock file
};

}  // namespace

std::expected<std::string, ErrorCode> sandbox_state_directory() {
  const char* configured = getenv("ZAVIK_SANDBOX_STATE_DIR");
  std::string dir = configured && *configured ? configured : "/tmp/zavik-native-sandbox-" + std::to_string(geteuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  struct stat st;
  // lstat rather than stat: a link placed at the folder's name is not followed and fails the
  // folder check with ENOTDIR.
  if (lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(static_cast<ErrorCode>(ENOTDIR));
  // Another user's folder (or one others may write) could hand this user's runs forged drive
  // links and grant records.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(static_cast<ErrorCode>(EPERM));
  return dir;
}

std::string system_error_text(ErrorCode code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf; for 2 the result reads "No such
  // file or directory (os error 2)".
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::unique_ptr<SandboxSystem> make_linux_sandbox_system() { return std::make_unique<LinuxSandboxSystem>(); }

void catch_termination_signals() {
  // The pipe is made once; if pipe2 fails both ends are -1, so the handler skips the write and the
  // wait polls the channel alone.
  if (g_termination_pipe[0] < 0 && pipe2(g_termination_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    g_termination_pipe[0] = g_termination_pipe[1] = -1;
  struct sigaction action{};
  action.sa_handler = on_termination;
  // SA_RESTART restarts most interrupted calls, and the full mask blocks every other signal while
  // the handler runs.
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &action, nullptr);
}

int termination_signal() { return g_termination_signal; }

}  // namespace platform::sandbox
