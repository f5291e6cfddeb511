/*
 * Prepares and runs the sandboxed program. It builds the host-to-drive path texts, rewrites the
 * environment and arguments to drive paths, and picks the program path. start_and_wait then starts
 * the program with the container SID in a fixed order: an attribute list carrying the SID, process
 * creation, and assignment to a kill-on-close job. Only after that is the first thread resumed and
 * the process waited on. Once the process is in the job, each exit path closes the job handle
 * last.
 */
#include "zavik/sandbox/process_start.h"

#include "platform/sandbox/linux_sandbox_system.h"
#include "zavik/sandbox/command_text.h"
#include "zavik/sandbox/messages.h"

namespace zavik::sandbox {

using namespace platform::sandbox;

PathTexts path_texts(const SandboxRequest& request, std::string_view project_root, std::string_view scratch_root,
                     PathStyle style) {
  // Host texts drop any verbatim prefix, so "\\?\C:\proj" is matched as "C:\proj"; drive texts are
  // roots without trailing separators, such as "P:".
  return PathTexts{strip_verbatim_prefix(request.project_folder),
                   strip_verbatim_prefix(request.scratch_folder),
                   std::string(project_root),
                   std::string(scratch_root),
                   drive_text(project_root, style),
                   drive_text(scratch_root, style)};
}

// Maps both the escaped and the plain form of each folder. A value that spells the folder with
// doubled backslashes gets the escaped drive text, and one that spells it plainly gets the plain
// drive text.
std::string rewrite_value(std::string_view value, const PathTexts& t) {
  std::string escaped_project = escaped_form(t.project_host);
  std::string escaped_scratch = escaped_form(t.scratch_host);
  std::string escaped_project_drive = escaped_form(t.project_drive);
  std::string escaped_scratch_drive = escaped_form(t.scratch_drive);
  return replace_path_texts(value, {{escaped_project, escaped_project_drive},
                                    {escaped_scratch, escaped_scratch_drive},
                                    {t.project_host, t.project_drive},
                                    {t.scratch_host, t.scratch_drive}});
}

void rewrite_environment(SandboxSystem& system, const PathTexts& texts) {
  for (const std::string& entry : system.get_environment_strings()) {
    // Names may begin with "=" on Windows; the separator is the first "=" after that.
    std::size_t eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    // For "=C:=C:\x" the name is "=C:" and the value is "C:\x"; an entry with no '=' after its
    // first character is skipped.
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    // Entries whose name or value is not UTF-8 are left untouched; only values that changed are
    // written back.
    if (!is_valid_utf8(value) || !is_valid_utf8(name)) continue;
    std::string rewritten = rewrite_value(value, texts);
    if (rewritten != value) system.set_environment_variable(name, rewritten);
  }
}

// TEMP and TMP are set to the scratch drive root, replacing any value the rewrite produced.
void set_root_variables(SandboxSystem& system, const PathTexts& texts) {
  system.set_environment_variable("ZAVIK_PROJECT_ROOT", texts.project_root);
  system.set_environment_variable("ZAVIK_SCRATCH_ROOT", texts.scratch_root);
  system.set_environment_variable("TEMP", texts.scratch_root);
  system.set_environment_variable("TMP", texts.scratch_root);
}

// Collects the canonical forms of kSystemRuntimeRootNames; a name that does not resolve is left
// out.
std::vector<std::string> system_runtime_roots(SandboxSystem& system) {
  std::vector<std::string> roots;
  for (const char* name : kSystemRuntimeRootNames)
    if (auto canonical = system.canonical_path(name)) roots.push_back(std::move(*canonical));
  return roots;
}

std::expected<std::string, std::string> resolve_sandbox_program(SandboxSystem& system, const SandboxRequest& request,
                                                                const PathTexts& texts) {
  const PathStyle style = kHostPathStyle;
  const std::string& program = request.program;
  // A relative path with more than one component is taken relative to the project folder.
  bool absolute = is_absolute_path(program, style);
  if (!absolute && is_bare_name(program, style)) return program;
  std::string candidate = absolute ? program : join_path(request.project_folder, program, style);
  // The prefix checks below compare this canonical text with the canonical folders stored in the
  // request.
  auto canonical = system.canonical_path(candidate);
  if (!canonical)
    return std::unexpected("cannot resolve sandbox program " + candidate + ": " + system_error_text(canonical.error()));
  // Inside the project folder, "/h/proj/bin/t" with root "/p/" becomes "/p/bin/t"; the scratch
  // folder is handled the same way on the next line.
  if (auto rest = path_remainder(*canonical, request.project_folder, style)) return join_path(texts.project_root, *rest, style);
  if (auto rest = path_remainder(*canonical, request.scratch_folder, style)) return join_path(texts.scratch_root, *rest, style);
  // A relative program outside both folders is refused. Only an absolute one may fall through to
  // the runtime roots, and it is then used by its host path.
  if (!absolute) return std::unexpected(std::string(messages::kRelativeProgramEscaped));
  for (const std::string& root : system_runtime_roots(system))
    if (path_remainder(*canonical, root, style)) return strip_verbatim_prefix(*canonical);
  return std::unexpected(std::string(messages::kAbsoluteProgramUntrusted));
}

std::string map_argument_paths(std::string_view argument, const PathTexts& t) {
  return replace_path_texts(argument, {{t.project_host, t.project_drive}, {t.scratch_host, t.scratch_drive}});
}

std::expected<Handle, std::string> create_sandbox_job(SandboxSystem& system) {
  auto job = system.create_job_object();
  // A call that succeeds but gives a null handle is reported with code 0.
  if (!job || !*job) return std::unexpected(win32_error("cannot create sandbox job", job ? 0 : job.error()));
  // The job handle is closed if configuring it fails.
  if (auto set = system.set_information_job_object_kill_on_close(*job); !set) {
    system.close_handle(*job);
    return std::unexpected(win32_error("cannot configure sandbox job", set.error()));
  }
  return *job;
}

std::expected<int, std::string> start_and_wait(SandboxSystem& system, std::string_view command_line,
                                               std::string_view project_root, const Sid& sid) {
  // One attribute slot: only the security capabilities attribute is set.
  auto size = system.size_proc_thread_attribute_list(1);
  if (!size || *size == 0) return std::unexpected(win32_error("cannot size process attribute list", size ? 0 : size.error()));
  auto list = system.initialize_proc_thread_attribute_list(1, *size);
  if (!list) return std::unexpected(win32_error("cannot initialize process attribute list", list.error()));
  if (auto applied = system.update_proc_thread_attribute_security_capabilities(*list, sid); !applied) {
    system.delete_proc_thread_attribute_list(*list);
    return std::unexpected(win32_error("cannot apply AppContainer process attribute", applied.error()));
  }

  trace_stage(system, "create-process");
  auto started = system.create_process(command_line, project_root, *list);
  // The attribute list is deleted right after the creation attempt, whether or not it succeeded.
  system.delete_proc_thread_attribute_list(*list);
  if (!started) {
    // A refusal to create namespaces gets its own message, which says the program will not run
    // unsandboxed.
    if (started.error().kind == ProcessFailure::namespaces_refused) return std::unexpected(namespaces_refused(started.error().code));
    return std::unexpected(win32_error("cannot create AppContainer process", started.error().code));
  }
  const Handle process = started->process;
  const Handle thread = started->thread;

  // A process that never joined a job is ended here rather than left suspended.
  auto abandon = [&] {
    (void)system.terminate_process(process);
    system.close_handle(thread);
    system.close_handle(process);
  };

  // Until the process is in the job, closing the job would not end it, so each failure here
  // terminates it directly through abandon.
  trace_stage(system, "assign-job");
  auto job = create_sandbox_job(system);
  if (!job) {
    abandon();
    return std::unexpected(job.error());
  }
  if (auto assigned = system.assign_process_to_job_object(*job, process); !assigned) {
    abandon();
    system.close_handle(*job);
    return std::unexpected(win32_error("cannot assign AppContainer process to job", assigned.error()));
  }

  trace_stage(system, "resume");
  auto resumed = system.resume_thread(thread);
  // The thread handle is closed whatever the resume result.
  system.close_handle(thread);
  if (!resumed) {
    system.close_handle(process);
    system.close_handle(*job);  // ends the process, now in the job
    return std::unexpected(win32_error("cannot resume AppContainer process", resumed.error()));
  }

  trace_stage(system, "wait");
  if (auto waited = system.wait_for_single_object(process); !waited) {
    system.close_handle(process);
    system.close_handle(*job);
    return std::unexpected(win32_error("cannot wait for AppContainer process", waited.error()));
  }

  trace_stage(system, "settled");
  // A start_failed kind here means the program never started, and it is reported as a creation
  // failure.
  auto exit_code = system.get_exit_code_process(process);
  system.close_handle(process);
  system.close_handle(*job);  // ends whatever the program left running
  if (!exit_code) {
    if (exit_code.error().kind == ProcessFailure::start_failed)
      return std::unexpected(win32_error("cannot create AppContainer process", exit_code.error().code));
    return std::unexpected(win32_error("cannot read AppContainer exit code", exit_code.error().code));
  }
  // Codes of 256 or more become 125, so the result fits in a byte.
  return *exit_code < 256 ? static_cast<int>(*exit_code) : 125;
}

}  // namespace zavik::sandbox
