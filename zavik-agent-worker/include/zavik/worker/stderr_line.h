// Writing the worker's few stderr lines (start-up failures, failed runs, failed clean-ups).
// Each text goes out in one write where the system allows, so the lines of concurrent runs do
// not interleave; a full non-blocking stderr is waited on.
//
// Thread-safety: any thread.
#pragma once

#include <string_view>

namespace zavik::worker {

void write_stderr(std::string_view text);

}  // namespace zavik::worker
