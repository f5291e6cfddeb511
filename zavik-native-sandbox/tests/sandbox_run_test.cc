// The launcher's command line and run sequence against the recording fake: every failure
// forced at its call, with what is released after it and in which order.
#include <gtest/gtest.h>

#include <functional>

#include "recording_sandbox_system.h"
#include "zavik/sandbox/launcher.h"

namespace zavik::sandbox {
namespace {

using platform::sandbox::ProcessFailure;
using platform::sandbox::testing::RecordingSandboxSystem;
using Calls = std::vector<std::string>;

// Prefix of the single failure line the launcher writes last to standard error;
// EachFailureReleasesInOrder appends a case's message and a newline to it, then cuts that line off
// the trace before reading the last stage.
constexpr const char* kFailure = "native sandbox failed: ";

// A world with a project and a scratch folder, a tool in the project and the system roots.
void furnish(RecordingSandboxSystem& s) {
  // Each folder resolves to itself. "/w/file" resolves but is not a directory, which drives the
  // "not a directory" case. The folder whose name contains "--scratch" shows that option values
  // are taken by position.
  for (const char* dir : {"/w/project", "/w/scratch", "/w/file", "/usr", "/w/folder named --scratch"}) {
    s.canonical[dir] = dir;
    if (std::string(dir) != "/w/file") s.directories.insert(dir);
  }
  // A second spelling of the project that resolves to "/w/project", so the accepted request is
  // shown to hold the resolved path, not the typed one.
  s.canonical["project-link"] = "/w/project";
  s.canonical["/bin"] = "/usr/bin";
  // The only program file the fake knows, inside the project. SuccessfulRun starts it as
  // "bin/tool" and sees it as "/Z/bin/tool".
  s.canonical["/w/project/bin/tool"] = "/w/project/bin/tool";
  // The PATH entry inside the project is rewritten to the project drive ("/Z/bin"). HOME lies
  // outside both mounts and comes through unchanged.
  s.environment = {{"PATH", "/usr/bin:/w/project/bin"}, {"HOME", "/w"}};
}

// A command line that passes every check, with profile "agent" and network "deny". Everything
// given is placed after "--" as the program and its arguments.
std::vector<std::string> args_for(std::vector<std::string> program_and_args) {
  std::vector<std::string> args = {"--project", "/w/project", "--scratch", "/w/scratch", "--profile", "agent",
                                   "--network", "deny", "--"};
  args.insert(args.end(), program_and_args.begin(), program_and_args.end());
  return args;
}

// Each case stops at one check, and the order of the cases shows which check wins. Options are
// read in pairs from the left, so a word with no value fails before its name is checked ("stray").
// An unknown name fails where it stands ("--bogus" before "odd"). The project is resolved before
// "--scratch" is looked for. Network, project, scratch and profile are checked in that order.
TEST(SandboxCommandLine, ChecksInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" when the command line is accepted
  } cases[] = {
      {{}, "usage: zavik-native-sandbox --project <path> --scratch <path> --profile <name> --network deny -- "
           "<program> [args...]"},
      {{"--project", "/w/project", "tool"}, "usage: zavik-native-sandbox --project <path> --scratch <path> --profile "
                                            "<name> --network deny -- <program> [args...]"},
      {{"--network", "deny", "--"}, "usage: zavik-native-sandbox --project <path> --scratch <path> --profile <name> "
                                    "--network deny -- <program> [args...]"},
      {{"--project", "/w/project", "--scratch", "/w/scratch", "--", "t"},
       "native processes cannot receive direct network access"},
      {{"--network", "deny", "stray", "--", "t"}, "missing value for stray"},
      {{"stray", "--", "t"}, "missing value for stray"},
      {{"--Project", "/w/project", "--network", "deny", "--", "t"}, "unknown sandbox option: --Project"},
      {{"--bogus", "x", "--network", "deny", "odd", "--", "t"}, "unknown sandbox option: --bogus"},
      {{"--network", "deny", "--network", "allow", "--", "t"}, "native processes cannot receive direct network access"},
      {{"--network", "deny", "--", "t"}, "missing --project"},
      {{"--project", "--scratch", "--network", "deny", "--", "t"},
       "cannot resolve --scratch: No such file or directory (os error 2)"},
      {{"--project", "/w/project", "--network", "deny", "--", "t"}, "missing --scratch"},
      {{"--project", "/w/file", "--scratch", "/w/scratch", "--network", "deny", "--", "t"},
       "sandbox mount is not a directory: /w/file"},
      {{"--project", "/w/project", "--scratch", "/nope", "--network", "deny", "--", "t"},
       "cannot resolve /nope: No such file or directory (os error 2)"},
      {{"--project", "/w/project", "--scratch", "/w/scratch", "--network", "deny", "--", "t"}, "missing --profile"},
      {{"--project", "/w/project", "--scratch", "/w/scratch", "--network", "deny", "--profile", "a/b", "--", "t"},
       "invalid AppContainer profile name"},
      {{"--project", "project-link", "--scratch", "/w/scratch", "--network", "deny", "--profile", "", "--", "t"}, ""},
  };
  // A fresh fake per case, so no case sees another's recorded calls or state.
  for (const Case& c : cases) {
    RecordingSandboxSystem s;
    furnish(s);
    auto request = parse_sandbox_command_line(s, c.args);
    // An accepted request compares as the empty string, which matches the last case's empty
    // message.
    EXPECT_EQ(request ? std::string() : request.error(), c.message);
    // Resolving and directory tests are answered from the fake's maps. Any recorded call here
    // would mean parsing changed system state.
    EXPECT_TRUE(s.calls.empty()) << "the checks only read";
  }
}

TEST(SandboxCommandLine, RequestFields) {
  RecordingSandboxSystem s;
  furnish(s);
  // Values are taken by position, the last of a repeated option wins, and "--" after the
  // program is an ordinary argument.
  auto request = parse_sandbox_command_line(
      s, {"--project", "/w/folder named --scratch", "--project", "project-link", "--scratch", "/w/scratch",
          "--profile", "--x", "--network", "deny", "--", "tool", "--", "a", "--"});
  ASSERT_TRUE(request) << request.error();
  // The first --project value is overwritten by the second, and "project-link" is stored in its
  // resolved form.
  EXPECT_EQ(request->project_folder, "/w/project");
  EXPECT_EQ(request->scratch_folder, "/w/scratch");
  // "--x" is taken as the profile's value only because it follows --profile, not as an option.
  EXPECT_EQ(request->profile_name, "--x");
  EXPECT_EQ(request->program, "tool");
  // Only the first "--" ends the options; later ones reach the program untouched.
  EXPECT_EQ(request->arguments, (std::vector<std::string>{"--", "a", "--"}));
}

TEST(SandboxRun, SuccessfulRunInOrder) {
  RecordingSandboxSystem s;
  furnish(s);
  // The trace variable is present with an empty value, and the stage lines checked below still
  // appear, so its presence alone turns tracing on.
  s.environment.emplace_back("ZAVIK_SANDBOX_TRACE", "");
  // Holds a path inside the project and the scratch folder. It also holds "/w/project2", which
  // shares the project's text prefix without lying inside it.
  s.environment.emplace_back("SRC", "/w/project/src:/w/project2:/w/scratch");
  // A program status inside 0–255 is returned as the launcher's own exit code.
  s.exit_code = 3;
  // Covers a path argument inside the project, an argument with a space that needs quoting, and an
  // empty argument that must survive as "".
  int code = launcher_main(s, args_for({"bin/tool", "/w/project/out", "a b", ""}));
  EXPECT_EQ(code, 3);
  // The two ACL grants come first, project then scratch, each reading, merging, setting and
  // freeing. Both drives are defined and the record written only while the mutex is held. The job
  // is assigned before the thread is resumed. Teardown runs in reverse: handles, then Y: before
  // Z:, then the record, then the SID.
  EXPECT_EQ(s.calls, (Calls{
                         "CreateAppContainerProfile",
                         "GetNamedSecurityInfoW", "SetEntriesInAclW", "SetNamedSecurityInfoW", "LocalFree",
                         "GetNamedSecurityInfoW", "SetEntriesInAclW", "SetNamedSecurityInfoW", "LocalFree",
                         "CreateMutexW", "WaitForSingleObject(mutex)",
                         "DefineDosDeviceW(Z:)", "DefineDosDeviceW(Y:)", "WriteFile",
                         "ReleaseMutex", "CloseHandle(mutex)",
                         "SetEnvironmentVariableW(PATH)", "SetEnvironmentVariableW(SRC)",
                         "SetEnvironmentVariableW(ZAVIK_PROJECT_ROOT)", "SetEnvironmentVariableW(ZAVIK_SCRATCH_ROOT)",
                         "SetEnvironmentVariableW(TEMP)", "SetEnvironmentVariableW(TMP)",
                         "InitializeProcThreadAttributeList(size)", "InitializeProcThreadAttributeList",
                         "UpdateProcThreadAttribute", "CreateProcessW", "DeleteProcThreadAttributeList",
                         "CreateJobObjectW", "SetInformationJobObject", "AssignProcessToJobObject",
                         "ResumeThread", "CloseHandle(thread)", "WaitForSingleObject(process)", "GetExitCodeProcess",
                         "CloseHandle(process)", "CloseHandle(job)",
                         "DefineDosDeviceW(remove Y:)", "DefineDosDeviceW(remove Z:)", "DeleteFile", "FreeSid",
                     }));
  // One grant-mount block per folder, each with four ACL stages. The process stages follow in the
  // same order as the calls above.
  EXPECT_EQ(s.standard_error,
            "sandbox-stage=grant-project\nsandbox-stage=grant-mount path=/w/project\n"
            "sandbox-stage=acl-read\nsandbox-stage=acl-merge\nsandbox-stage=acl-set\nsandbox-stage=acl-done\n"
            "sandbox-stage=grant-scratch\nsandbox-stage=grant-mount path=/w/scratch\n"
            "sandbox-stage=acl-read\nsandbox-stage=acl-merge\nsandbox-stage=acl-set\nsandbox-stage=acl-done\n"
            "sandbox-stage=create-process\nsandbox-stage=assign-job\nsandbox-stage=resume\nsandbox-stage=wait\n"
            "sandbox-stage=settled\n");
  // "/w/project/out" becomes "/Z/out", "a b" is quoted, and the empty argument is passed as a pair
  // of quotes.
  EXPECT_EQ(s.started_command_line, "/Z/bin/tool /Z/out \"a b\" \"\"");
  // The program starts in the root of the project drive.
  EXPECT_EQ(s.started_directory, "/Z/");
  // "/w/project2" keeps its form because matching stops at whole path components. The bare scratch
  // folder becomes "/Y", the drive without its trailing separator.
  EXPECT_EQ(s.env("SRC"), "/Z/src:/w/project2:/Y");
  EXPECT_EQ(s.env("PATH"), "/usr/bin:/Z/bin");
  EXPECT_EQ(s.env("HOME"), "/w");
  // TEMP and TMP, like ZAVIK_SCRATCH_ROOT, point at the scratch drive's root.
  EXPECT_EQ(s.env("TEMP"), "/Y/");
  EXPECT_EQ(s.env("TMP"), "/Y/");
  EXPECT_EQ(s.env("ZAVIK_PROJECT_ROOT"), "/Z/");
  EXPECT_EQ(s.env("ZAVIK_SCRATCH_ROOT"), "/Y/");
  // The grant adds exactly one entry to the project's ACL. The fake keeps the mask and inheritance
  // values as they were passed to it.
  EXPECT_EQ(s.acls["/w/project"].entries.size(), 1u);
  EXPECT_EQ(s.acls["/w/project"].entries[0].access_mask, 0x001301BFu);
  EXPECT_EQ(s.acls["/w/project"].entries[0].inheritance, 3u);
  // After a normal exit no drive mapping, record file or handle survives.
  EXPECT_TRUE(s.dos_devices.empty());
  EXPECT_TRUE(s.files.empty());
  EXPECT_TRUE(s.open_handles().empty());
}

// 0, 126 and 255 pass through unchanged. 256 and the large status both become 125, so a status
// beyond one byte is never mistaken for the launcher's own 126.
TEST(SandboxRun, ExitStatusMapping) {
  for (auto [status, expected] : {std::pair{0u, 0}, {255u, 255}, {126u, 126}, {256u, 125}, {0xC0000005u, 125}}) {
    RecordingSandboxSystem s;
    furnish(s);
    s.exit_code = status;
    EXPECT_EQ(launcher_main(s, args_for({"tool"})), expected);
    // Standard error stays empty here because tracing is off and the program's status is not a
    // launcher failure.
    EXPECT_EQ(s.standard_error, "") << "no failure line for a program status";
  }
}

// With isolation unavailable the launcher exits 126 before making any recorded call.
TEST(SandboxRun, RefusesWithoutIsolationBeforeAnything) {
  RecordingSandboxSystem s;
  furnish(s);
  s.isolation = false;
  EXPECT_EQ(launcher_main(s, args_for({"tool"})), 126);
  EXPECT_EQ(s.standard_error,
            "native sandbox failed: Landlock is not available in this kernel; refusing to run unsandboxed\n");
  EXPECT_TRUE(s.calls.empty());
}

// "caf\xe9" is not valid UTF-8; the check runs before the first system call.
TEST(SandboxRun, RefusesArgumentsThatAreNotUtf8) {
  RecordingSandboxSystem s;
  furnish(s);
  EXPECT_EQ(launcher_main(s, args_for({"tool", "caf\xe9"})), 126);
  EXPECT_EQ(s.standard_error, "native sandbox failed: command-line argument is not valid UTF-8\n");
  EXPECT_TRUE(s.calls.empty());
}

// With the profile already present, creation is still attempted first and the SID is then derived
// by name.
TEST(SandboxRun, ReusedProfileDerivesTheSid) {
  RecordingSandboxSystem s;
  furnish(s);
  s.profiles.insert("agent");
  EXPECT_EQ(launcher_main(s, args_for({"tool"})), 0);
  EXPECT_EQ((Calls{s.calls[0], s.calls[1]}),
            (Calls{"CreateAppContainerProfile", "DeriveAppContainerSidFromAppContainerName"}));
}

// One forced failure: what setup breaks, what the launcher must print, and which calls must follow
// the anchor.
struct FailureCase {
  std::string name;
  // May be empty ("program missing"), in which case the run proceeds with the plain furnished
  // fake.
  std::function<void(RecordingSandboxSystem&)> setup;
  std::vector<std::string> program;
  // Empty means the run is expected to recover and exit 0.
  std::string message;
  std::string anchor;  // the last call before the release sequence (the failing call, mostly)
  // Calls recorded after the last occurrence of anchor, in order.
  Calls released;
  std::string last_stage;  // the last trace line printed
};

// Release once both drives are mapped: drives in reverse order, then the record, then the SID.
const Calls kUnmapAll = {"DefineDosDeviceW(remove Y:)", "DefineDosDeviceW(remove Z:)", "DeleteFile", "FreeSid"};
// Release while the lock is held but no drive is mapped yet. The record is deleted even though it
// was never written.
const Calls kUnlockAll = {"ReleaseMutex", "CloseHandle(mutex)", "DeleteFile", "FreeSid"};

// Concatenates two call lists, used to put case-specific releases before a shared tail.
Calls then(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Maps every letter from `from` down to D to a foreign target. With 'Z' no slot is left. With 'Y'
// only Z: is free, so the project maps and the scratch folder cannot.
void fill_drives(RecordingSandboxSystem& s, char from) {
  for (char l = from; l >= 'D'; --l) s.dos_devices[std::string(1, l) + ":"] = "\\??\\elsewhere";
}

std::vector<FailureCase> failure_cases() {
  // `occurrence` picks which call of that name fails; occurrence 2 of GetNamedSecurityInfoW is the
  // scratch folder's read, after the project's read succeeded.
  auto fail = [](std::string call, std::uint32_t code, int occurrence = 1) {
    return [=](RecordingSandboxSystem& s) { s.fail(call, code, occurrence); };
  };
  // Cases follow the launcher's run from profile to exit code. "define refused, next letter" shows
  // that a refused DefineDosDeviceW moves to another letter and the run still settles.
  return {
      {"profile", fail("CreateAppContainerProfile", 0x80070005), {"tool"},
       "cannot create AppContainer profile: HRESULT 0x80070005", "CreateAppContainerProfile", {}, ""},
      {"derive",
       [](RecordingSandboxSystem& s) {
         // The existing profile makes the launcher take the derive path, which is then made to
         // fail.
         s.profiles.insert("agent");
         s.fail("DeriveAppContainerSidFromAppContainerName", 0x80070057);
       },
       {"tool"}, "cannot derive AppContainer SID: HRESULT 0x80070057", "DeriveAppContainerSidFromAppContainerName", {},
       ""},
      {"read project acl", fail("GetNamedSecurityInfoW", 5), {"tool"}, "cannot read ACL for /w/project: Win32 5",
       "GetNamedSecurityInfoW", {"FreeSid"}, "acl-read"},
      {"merge project acl", fail("SetEntriesInAclW", 87), {"tool"}, "cannot merge ACL for /w/project: Win32 87",
       "SetEntriesInAclW", {"LocalFree", "FreeSid"}, "acl-merge"},
      {"set project acl", fail("SetNamedSecurityInfoW", 5), {"tool"}, "cannot set ACL for /w/project: Win32 5",
       "SetNamedSecurityInfoW", {"LocalFree", "FreeSid"}, "acl-done"},
      {"read scratch acl", fail("GetNamedSecurityInfoW", 13, 2), {"tool"}, "cannot read ACL for /w/scratch: Win32 13",
       "GetNamedSecurityInfoW", {"FreeSid"}, "acl-read"},
      {"scratch without parent",
       [](RecordingSandboxSystem& s) {
         // The scratch folder resolves to "/", which has no parent for the mount record. This
         // failure comes after both ACL grants, so only the SID is released.
         s.canonical["/w/scratch"] = "/";
         // Registering "/" as a directory lets the mount check pass, so the failure comes from the
         // record path.
         s.directories.insert("/");
       },
       {"tool"}, "sandbox scratch path has no parent", "LocalFree", {"FreeSid"}, "acl-done"},
      {"create lock", fail("CreateMutexW", 24), {"tool"}, "cannot create sandbox allocation lock: Win32 24",
       "CreateMutexW", {"DeleteFile", "FreeSid"}, "acl-done"},
      {"wait for lock", fail("WaitForSingleObject(mutex)", 9), {"tool"},
       "cannot acquire sandbox allocation lock: 4294967295", "WaitForSingleObject(mutex)",
       {"CloseHandle(mutex)", "DeleteFile", "FreeSid"}, "acl-done"},
      {"lock wait timed out", [](RecordingSandboxSystem& s) { s.mutex_wait_result = 0x102; }, {"tool"},
       "cannot acquire sandbox allocation lock: 258", "WaitForSingleObject(mutex)",
       {"CloseHandle(mutex)", "DeleteFile", "FreeSid"}, "acl-done"},
      {"project not on a local drive",
       [](RecordingSandboxSystem& s) {
         // A resolved project path without a leading slash fails the local-drive check. This
         // happens only after the lock is taken, so the unlock sequence follows.
         s.canonical["/w/project"] = "relative/project";
         // Listed as a directory so the command-line checks accept it and the failure moves to the
         // mount stage.
         s.directories.insert("relative/project");
       },
       {"tool"}, "Windows sandbox mounts must use local drive paths", "WaitForSingleObject(mutex)", kUnlockAll,
       "acl-done"},
      {"no slot for the project", [](RecordingSandboxSystem& s) { fill_drives(s, 'Z'); }, {"tool"},
       "no DOS drive slot is available for the native sandbox", "WaitForSingleObject(mutex)", kUnlockAll, "acl-done"},
      {"no slot for the scratch folder", [](RecordingSandboxSystem& s) { fill_drives(s, 'Y'); }, {"tool"},
       "no DOS drive slot is available for the native sandbox", "DefineDosDeviceW(Z:)",
       then({"DefineDosDeviceW(remove Z:)"}, kUnlockAll), "acl-done"},
      {"define refused, next letter", fail("DefineDosDeviceW(Z:)", 5), {"tool"}, "", "", {}, "settled"},
      {"write record", fail("WriteFile", 28), {"tool"},
       "cannot write sandbox mount record: No space left on device (os error 28)", "WriteFile",
       then({"DefineDosDeviceW(remove Y:)", "DefineDosDeviceW(remove Z:)"}, kUnlockAll), "acl-done"},
      {"program missing", {}, {"bin/missing"},
       "cannot resolve sandbox program /w/project/bin/missing: No such file or directory (os error 2)",
       "SetEnvironmentVariableW(TMP)", kUnmapAll, "acl-done"},
      {"relative program escaping",
       [](RecordingSandboxSystem& s) { s.canonical["/w/project/../x"] = "/w/x"; },
       {"../x"}, "relative sandbox program escaped the project mount", "SetEnvironmentVariableW(TMP)", kUnmapAll,
       "acl-done"},
      {"absolute program elsewhere", [](RecordingSandboxSystem& s) { s.canonical["/opt/t"] = "/opt/t"; }, {"/opt/t"},
       "absolute sandbox program is outside trusted system runtime roots", "SetEnvironmentVariableW(TMP)", kUnmapAll,
       "acl-done"},
      {"size attribute list", fail("InitializeProcThreadAttributeList(size)", 38), {"tool"},
       "cannot size process attribute list: Win32 38", "InitializeProcThreadAttributeList(size)", kUnmapAll,
       "acl-done"},
      {"initialize attribute list", fail("InitializeProcThreadAttributeList", 12), {"tool"},
       "cannot initialize process attribute list: Win32 12", "InitializeProcThreadAttributeList", kUnmapAll,
       "acl-done"},
      {"apply attribute", fail("UpdateProcThreadAttribute", 2), {"tool"},
       "cannot apply AppContainer process attribute: Win32 2", "UpdateProcThreadAttribute",
       then({"DeleteProcThreadAttributeList"}, kUnmapAll), "acl-done"},
      {"create process", fail("CreateProcessW", 2), {"tool"}, "cannot create AppContainer process: Win32 2",
       "CreateProcessW", then({"DeleteProcThreadAttributeList"}, kUnmapAll), "create-process"},
      {"namespaces refused",
       [](RecordingSandboxSystem& s) {
         // The same CreateProcessW failure reported as refused namespaces yields a different
         // message, with the same releases as an ordinary creation failure.
         s.fail("CreateProcessW", 1);
         s.create_failure_kind = ProcessFailure::namespaces_refused;
       },
       {"tool"},
       "cannot create sandbox namespaces: Operation not permitted (os error 1); refusing to run unsandboxed",
       "CreateProcessW", then({"DeleteProcThreadAttributeList"}, kUnmapAll), "create-process"},
      {"create job", fail("CreateJobObjectW", 12), {"tool"}, "cannot create sandbox job: Win32 12", "CreateJobObjectW",
       then({"TerminateProcess", "CloseHandle(thread)", "CloseHandle(process)"}, kUnmapAll), "assign-job"},
      {"configure job", fail("SetInformationJobObject", 22), {"tool"}, "cannot configure sandbox job: Win32 22",
       "SetInformationJobObject",
       then({"CloseHandle(job)", "TerminateProcess", "CloseHandle(thread)", "CloseHandle(process)"}, kUnmapAll),
       "assign-job"},
      {"assign job", fail("AssignProcessToJobObject", 5), {"tool"},
       "cannot assign AppContainer process to job: Win32 5", "AssignProcessToJobObject",
       then({"TerminateProcess", "CloseHandle(thread)", "CloseHandle(process)", "CloseHandle(job)"}, kUnmapAll),
       "assign-job"},
      {"resume", fail("ResumeThread", 32), {"tool"}, "cannot resume AppContainer process: Win32 32", "ResumeThread",
       then({"CloseHandle(thread)", "CloseHandle(process)", "CloseHandle(job)"}, kUnmapAll), "resume"},
      {"wait", fail("WaitForSingleObject(process)", 4), {"tool"}, "cannot wait for AppContainer process: Win32 4",
       "WaitForSingleObject(process)", then({"CloseHandle(process)", "CloseHandle(job)"}, kUnmapAll), "wait"},
      {"exit code", fail("GetExitCodeProcess", 6), {"tool"}, "cannot read AppContainer exit code: Win32 6",
       "GetExitCodeProcess", then({"CloseHandle(process)", "CloseHandle(job)"}, kUnmapAll), "settled"},
      {"program fails to start after resume",
       [](RecordingSandboxSystem& s) {
         // A start failure reported at GetExitCodeProcess is worded as a creation failure, though
         // the process was already resumed.
         s.fail("GetExitCodeProcess", 8);
         s.exit_failure_kind = ProcessFailure::start_failed;
       },
       {"tool"}, "cannot create AppContainer process: Win32 8", "GetExitCodeProcess",
       then({"CloseHandle(process)", "CloseHandle(job)"}, kUnmapAll), "settled"},
  };
}

// Trace is on for every case, so the last stage line shows how far the run got before failing.
TEST(SandboxRun, EachFailureReleasesInOrder) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    RecordingSandboxSystem s;
    furnish(s);
    s.environment.emplace_back("ZAVIK_SANDBOX_TRACE", "1");
    // Setup runs after furnish, so it can override any furnished path or add failures.
    if (c.setup) c.setup(s);
    int code = launcher_main(s, args_for(c.program));
    std::string trace = s.standard_error;
    // Recovered cases only need the success code; their call list is not checked.
    if (c.message.empty()) {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_EQ(code, 126);
      std::string line = kFailure + c.message + "\n";
      ASSERT_TRUE(trace.ends_with(line)) << trace;
      // What remains of standard error holds only stage lines.
      trace.resize(trace.size() - line.size());
      // Searches from the end because calls such as GetNamedSecurityInfoW and LocalFree occur
      // twice; released is what follows the last one.
      auto last = std::find(s.calls.rbegin(), s.calls.rend(), c.anchor);
      ASSERT_NE(last, s.calls.rend()) << c.anchor;
      EXPECT_EQ(Calls(last.base(), s.calls.end()), c.released);
    }
    std::string last_stage;
    if (!trace.empty()) {
      // Starting the search at size-2 skips the final newline. For example,
      // "x\nsandbox-stage=wait\n" yields "sandbox-stage=wait\n", then "wait\n", then "wait" after
      // pop_back.
      std::size_t from = trace.rfind('\n', trace.size() - 2);
      last_stage = trace.substr(from == std::string::npos ? 0 : from + 1);
      last_stage = last_stage.substr(std::string("sandbox-stage=").size());
      last_stage.pop_back();
    }
    EXPECT_EQ(last_stage, c.last_stage);
    EXPECT_TRUE(s.open_handles().empty());
    // Drives filled by fill_drives remain mapped to the foreign target. Only the map's first entry
    // is compared, so the launcher's own mappings must be gone.
    EXPECT_TRUE(s.dos_devices.empty() || s.dos_devices.begin()->second == "\\??\\elsewhere");
    EXPECT_TRUE(s.files.empty()) << "no record survives a run";
  }
}

// A leftover record next to the scratch folder is removed even when creating the lock fails.
TEST(SandboxRun, StaleRecordIsDeletedEvenWhenTheLockFails) {
  RecordingSandboxSystem s;
  furnish(s);
  // The record lives in the scratch folder's parent, named "." plus the folder name plus a fixed
  // suffix.
  s.files["/w/.scratch.zavik-native-sandbox-mounts"] = "stale";
  s.fail("CreateMutexW", 24);
  EXPECT_EQ(launcher_main(s, args_for({"tool"})), 126);
  EXPECT_TRUE(s.files.empty());
}

// With Z: already taken, the project gets Y: and the scratch folder X:, each the next free letter
// downward.
TEST(SandboxRun, RecordHoldsBothMountsOnTheNextFreeLetters) {
  RecordingSandboxSystem s;
  furnish(s);
  s.dos_devices["Z:"] = "\\??\\taken";
  EXPECT_EQ(launcher_main(s, args_for({"tool"})), 0);
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0].first, "/w/.scratch.zavik-native-sandbox-mounts");
  EXPECT_EQ(s.writes[0].second, std::string("Y:\0\\??\\/w/project\0X:\0\\??\\/w/scratch\0", 36));
  EXPECT_EQ(s.env("ZAVIK_PROJECT_ROOT"), "/Y/");
  EXPECT_EQ(s.env("ZAVIK_SCRATCH_ROOT"), "/X/");
  // The foreign Z: mapping is left as found, and the launcher's two mappings are removed.
  EXPECT_EQ(s.dos_devices, (std::map<std::string, std::string>{{"Z:", "\\??\\taken"}}));
}

}  // namespace
}  // namespace zavik::sandbox
