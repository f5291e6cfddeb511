// Landlock's system calls and constants, defined here because Debian's kernel headers stop at
// ABI 2 (no truncate, network, device-ioctl or scope rights). Values are the kernel's ABI.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform::sandbox::landlock {

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // ABI 4
  std::uint64_t scoped;              // ABI 6
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));

inline constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;
inline constexpr int kRulePathBeneath = 1;

inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;     // ABI 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;  // ABI 3
inline constexpr std::uint64_t kIoctlDev = 1ull << 15;  // ABI 5

inline constexpr std::uint64_t kNetBindTcp = 1ull << 0;     // ABI 4
inline constexpr std::uint64_t kNetConnectTcp = 1ull << 1;  // ABI 4

inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ull << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ull << 1;              // ABI 6

// Rights that apply to a file (not a folder) rule.
inline constexpr std::uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Every filesystem right the running ABI knows.
inline std::uint64_t fs_rights(int abi) {
  std::uint64_t rights = (1ull << 13) - 1;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}
// What a writable folder of the sandbox allows: everything but making links, FIFOs and
// device nodes, which tools on the host would follow or block on.
inline std::uint64_t writable_folder_rights(int abi) {
  return fs_rights(abi) & ~(kMakeSym | kMakeFifo | kMakeChar | kMakeBlock);
}
inline std::uint64_t net_rights(int abi) { return abi >= 4 ? (kNetBindTcp | kNetConnectTcp) : 0; }
inline std::uint64_t scopes(int abi) { return abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0; }

// The ABI version, or -1 with errno set when Landlock is missing or disabled.
inline int abi_version() {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion));
}

// A ruleset handling every right of `abi`; -1 with errno on failure. Its size follows the ABI
// so that an older kernel is not handed fields it does not know.
inline int create_ruleset(int abi) {
  RulesetAttr attr{fs_rights(abi), net_rights(abi), scopes(abi)};
  std::size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0u));
}

// Allows `access` beneath the open path `fd`; 0, or -1 with errno.
inline int add_path_rule(int ruleset_fd, int fd, std::uint64_t access) {
  PathBeneathAttr attr{access, fd};
  return static_cast<int>(syscall(SYS_landlock_add_rule, ruleset_fd, kRulePathBeneath, &attr, 0u));
}

inline int restrict_self(int ruleset_fd) {
  return static_cast<int>(syscall(SYS_landlock_restrict_self, ruleset_fd, 0u));
}

}  // namespace platform::sandbox::landlock
