#include "zavik/tools/canonical_json.h"

#include "base/crypto.h"
#include "json/writer.h"

namespace zavik::tools {

// The compact writer already is the canonical form: objects hold their members in byte order
// of the keys, integers stay integers, floats are written shortest with ".0" or an exponent, and
// strings escape only what must be escaped.
std::string canonical_json(const json::Value& value) { return json::to_string(value); }

std::string arguments_sha256(const json::Value& value) { return base::sha256_hex(canonical_json(value)); }

}  // namespace zavik::tools
