// The worker process: start-up in its fixed order, the main loop that hands one stdin line at
// a time to the router, and the end sequence. Returns the process exit code; the caller ends
// the process with it at once (other threads may still be running).
//
// Thread-safety: called once, on the process's main thread; it starts the writer thread and
// the session-run threads itself.
#pragma once

namespace zavik::worker {

inline constexpr int kExitOk = 0;
inline constexpr int kExitConfig = 64;     // configuration or worker state failed
inline constexpr int kExitInput = 65;      // input ended before the first line, or a read failed
inline constexpr int kExitCrash = 70;      // "--crash-on-start"
inline constexpr int kExitPlatform = 101;  // the writer thread could not be started

int worker_main(int argc, char** argv);

}  // namespace zavik::worker
