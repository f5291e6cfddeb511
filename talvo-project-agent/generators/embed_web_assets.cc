// Build step: compresses the web UI's files and writes the C++ source of the shell's
// EmbeddedAssetTable, with the hash sources of each HTML page's inline scripts.
//
//   talvo-embed-web-assets --root DIR --out FILE.cc [--global-script FILE]... PATH...
//
// PATH is a table path such as "/index.html", read from DIR. A file that cannot be read fails
// the build. Each --global-script is a script the host puts into every page; its hash source
// applies to all pages.

#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace {

constexpr int kQuality = 11;
constexpr int kWindowBits = 22;

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "talvo-embed-web-assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) fail("cannot read " + path.string());
  return std::move(text).str();
}

std::vector<std::uint8_t> compress(std::string_view bytes, const std::string& path) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             out.data())) {
    fail("cannot compress " + path);
  }
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view script) {
  base::Digest digest = base::sha256(script);
  return "'sha256-" + base::base64_encode(digest) + "'";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lowercase ASCII) in `text` from `from`, ignoring ASCII case.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text of every inline script (one without a src attribute), from the character after its
// opening tag to the character before its closing tag. Comments are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html, const std::string& path) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t tag = html.find('<', i);
    if (tag == std::string_view::npos) break;
    if (html.substr(tag, 4) == "<!--") {
      std::size_t end = html.find("-->", tag + 4);
      if (end == std::string_view::npos) fail(path + ": unterminated comment");
      i = end + 3;
      continue;
    }
    if (find_nocase(html.substr(tag, 7), "<script", 0) != 0 || tag + 7 >= html.size() ||
        !(is_space(html[tag + 7]) || html[tag + 7] == '>')) {
      i = tag + 1;
      continue;
    }
    // Attributes up to the tag's end, with quoted values skipped whole.
    std::size_t p = tag + 7;
    bool has_src = false;
    for (;;) {
      while (p < html.size() && is_space(html[p])) ++p;
      if (p >= html.size()) fail(path + ": unterminated script tag");
      if (html[p] == '>') break;
      std::size_t name_start = p;
      while (p < html.size() && !is_space(html[p]) && html[p] != '=' && html[p] != '>') ++p;
      std::string name;
      for (char c : html.substr(name_start, p - name_start)) name += lower(c);
      if (name == "src") has_src = true;
      while (p < html.size() && is_space(html[p])) ++p;
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && is_space(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          std::size_t close = html.find(html[p], p + 1);
          if (close == std::string_view::npos) fail(path + ": unterminated attribute value");
          p = close + 1;
        } else {
          while (p < html.size() && !is_space(html[p]) && html[p] != '>') ++p;
        }
      }
    }
    std::size_t body = p + 1;
    std::size_t end = find_nocase(html, "</script", body);
    if (end == std::string_view::npos) fail(path + ": script without closing tag");
    if (!has_src) scripts.push_back(html.substr(body, end - body));
    i = end + 8;
  }
  return scripts;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(bytes[i]) << ',';
    if (i % 24 == 23) out << '\n';
  }
  out << '\n';
}

struct Page {
  std::string path;
  std::vector<std::string> hashes;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> root, out_path;
  std::vector<std::string> paths;
  std::vector<std::filesystem::path> global_scripts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--root" || arg == "--out" || arg == "--global-script") && i + 1 < argc) {
      std::filesystem::path value = argv[++i];
      if (arg == "--root")
        root = value;
      else if (arg == "--out")
        out_path = value;
      else
        global_scripts.push_back(value);
    } else if (arg.starts_with("/")) {
      paths.emplace_back(arg);
    } else {
      fail("unexpected argument " + std::string(arg));
    }
  }
  if (!root || !out_path || paths.empty()) {
    fail("usage: --root DIR --out FILE.cc [--global-script FILE]... /PATH...");
  }

  std::vector<std::vector<std::uint8_t>> stored;
  std::vector<Page> pages;
  std::size_t stored_total = 0, plain_total = 0;
  for (const std::string& path : paths) {
    std::string bytes = read_file(*root / path.substr(1));
    stored.push_back(compress(bytes, path));
    stored_total += stored.back().size();
    plain_total += bytes.size();
    if (path.ends_with(".html")) {
      Page page{path, {}};
      for (std::string_view script : inline_scripts(bytes, path)) {
        page.hashes.push_back(hash_source(script));
      }
      if (!page.hashes.empty()) pages.push_back(std::move(page));
    }
  }
  std::vector<std::string> globals;
  for (const auto& script : global_scripts) globals.push_back(hash_source(read_file(script)));

  std::ostringstream out;
  out << "// Generated by talvo-embed-web-assets at build time; do not edit.\n"
      << "// " << paths.size() << " files: " << stored_total << " bytes stored for " << plain_total
      << " bytes uncompressed (quality " << kQuality << ", window " << kWindowBits << ").\n\n"
      << "#include \"talvo/shell/embedded_asset_data.h\"\n\n"
      << "namespace talvo::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "// " << paths[i] << "\nconstexpr std::uint8_t kFile" << i << "[] = {\n";
    write_bytes(out, stored[i]);
    out << "};\n\n";
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "    {" << cpp_string(paths[i]) << ", kFile" << i << "},\n";
  }
  out << "};\n\n";
  auto write_hashes = [&](const std::string& name, const std::vector<std::string>& hashes) {
    out << "constexpr CspHashSource " << name << "[] = {\n";
    for (const std::string& h : hashes) {
      out << "    {CspHashSource::Kind::Script, " << cpp_string(h) << "},\n";
    }
    out << "};\n";
  };
  for (std::size_t i = 0; i < pages.size(); ++i)
    write_hashes("kPage" + std::to_string(i), pages[i].hashes);
  if (!globals.empty()) write_hashes("kGlobal", globals);
  if (!pages.empty()) {
    out << "constexpr PageHashSources kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {" << cpp_string(pages[i].path) << ", kPage" << i << "},\n";
    }
    out << "};\n";
  }
  out << "\nconstexpr EmbeddedAssetTable::Data kData{\n    kFiles,\n    "
      << (globals.empty() ? "std::span<const CspHashSource>{}" : "kGlobal") << ",\n    "
      << (pages.empty() ? "std::span<const PageHashSources>{}" : "kPages") << ",\n};\n\n"
      << "}  // namespace\n\n"
      << "EmbeddedAssetTable embedded_asset_table() { return EmbeddedAssetTable(&kData); }\n\n"
      << "}  // namespace talvo::shell\n";

  // Written beside the target and renamed, so a failed run never leaves half a file.
  std::filesystem::path tmp = *out_path;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, *out_path, ec);
  if (ec) fail("cannot write " + out_path->string() + ": " + ec.message());
  return 0;
}
