#include "talvo/shell/embedded_assets.h"

// Until the front-end build's files are embedded, the shell carries an empty table: every
// look-up finds nothing and no page has hash sources.

namespace talvo::shell {

struct EmbeddedAssetTable::Data {};

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view) const {
  return std::nullopt;
}

std::vector<EmbeddedFile> EmbeddedAssetTable::list() const { return {}; }

std::vector<CspHashSource> EmbeddedAssetTable::page_hashes(std::string_view) const { return {}; }

EmbeddedAssetTable embedded_asset_table() { return EmbeddedAssetTable{}; }

}  // namespace talvo::shell
