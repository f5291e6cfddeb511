// The project continuation key: 32 random bytes kept in a file of its own beside the session
// store (the store path with extension "continuation.key"), with which the runtime seals the
// reasoning signatures a model hands back.
//
// The first start on a store creates the file, from the system's random generator, with mode
// 0600; every later start reads it. Both happen under the store's start-up lock, so workers
// started together on one store agree on one key. The file is never followed through a link,
// and one that is not a regular file, has another mode or does not hold exactly 32 bytes is
// refused rather than replaced: a key that changed would orphan every continuation sealed so
// far, and a file someone else can read is no secret.
//
// The key's bytes go nowhere else: not into an error text, a frame, an event or a log line.
//
// Thread-safety: stateless; call at start-up. Concurrent calls on one store path, from threads
// or processes, wait for each other.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zavik/runtime/agent_runtime.h"

namespace zavik::worker {

// The key file of the store at `store_path`.
std::filesystem::path continuation_key_path(const std::filesystem::path& store_path);

// The store's key: created when its file does not exist yet, read otherwise. The error is a
// text for the start-up failure line; it names the file and why it was refused.
std::expected<runtime::ContinuationKey, std::string> provision_continuation_key(
    const std::filesystem::path& store_path);

}  // namespace zavik::worker
