// The layout behind an EmbeddedAssetTable: constant arrays that the asset generator writes
// into the build (and that tests may build by hand). Nothing here is ever modified, so any
// thread may read it.
#pragma once

#include <span>
#include <string_view>

#include "talvo/shell/embedded_assets.h"

namespace talvo::shell {

// One HTML page's own hash sources (its inline scripts).
struct PageHashSources {
  std::string_view path;
  std::span<const CspHashSource> hashes;
};

struct EmbeddedAssetTable::Data {
  std::span<const EmbeddedFile> files;  // paths unique
  // Scripts the host puts into every page.
  std::span<const CspHashSource> global_hashes;
  std::span<const PageHashSources> pages;  // paths unique
};

}  // namespace talvo::shell
