/*
 * Handles paths as text only, in POSIX or Windows style, without touching the file system. It
 * tests separators and absolute or bare paths, measures roots, joins paths and splits a path from
 * its folder prefix. It also replaces host folder texts with drive texts as whole tokens. The
 * process code uses these functions to turn host paths into drive paths, and to place the mount
 * record beside the scratch folder. Windows style accepts both '/' and '\' as separators but
 * writes '\'.
 */
#include "zavik/sandbox/path_text.h"

#include <vector>

#include "zavik/sandbox/command_text.h"
#include "zavik/sandbox/messages.h"

namespace zavik::sandbox {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// These characters count as part of a name when replace_path_texts decides whether a match stands
// alone.
bool is_portable_name_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool has_drive_prefix(std::string_view path) { return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':'; }

char preferred_separator(PathStyle style) { return style == PathStyle::windows ? '\\' : '/'; }

// Length of the prefix and root: "\\?\UNC\server\share\", "\\?\C:\", "\\server\share\", "C:\",
// "/". Components follow it.
std::size_t root_length(std::string_view path, PathStyle style) {
  // Examples: "\\?\C:\x" gives 7; "\\server\share\dir" skips two components after the leading pair
  // and returns the index just past the share's separator.
  if (style == PathStyle::posix) return path.starts_with('/') ? 1 : 0;
  // Skips count components from start, each with its trailing separator; stops at the end of the
  // text if a separator is missing.
  auto after_components = [&](std::size_t start, int count) {
    std::size_t i = start;
    for (int k = 0; k < count; ++k) {
      while (i < path.size() && !is_path_separator(path[i], style)) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  };
  // After the 8-character verbatim UNC prefix, server and share form the root.
  if (path.starts_with("\\\\?\\UNC\\")) return after_components(8, 2);
  if (path.starts_with("\\\\?\\")) {
    std::string_view rest = path.substr(4);
    // The 4 prefix characters plus "C:" make 6, and a following separator makes 7.
    if (has_drive_prefix(rest)) return rest.size() > 2 && is_path_separator(rest[2], style) ? 7 : 6;
    // Other verbatim forms take one component as the root.
    return after_components(4, 1);
  }
  if (path.size() >= 2 && is_path_separator(path[0], style) && is_path_separator(path[1], style))
    return after_components(2, 2);
  if (has_drive_prefix(path)) return path.size() > 2 && is_path_separator(path[2], style) ? 3 : 2;
  // An empty path, or one not starting with a separator, has root length 0.
  return is_path_separator(path.empty() ? 'x' : path[0], style) ? 1 : 0;
}

}  // namespace

// "\\?\UNC\srv\share" becomes "\\srv\share" and "\\?\C:\a" becomes "C:\a"; any other text is
// returned as is.
std::string strip_verbatim_prefix(std::string_view canonical) {
  if (canonical.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(canonical.substr(8));
  if (canonical.starts_with("\\\\?\\")) return std::string(canonical.substr(4));
  return std::string(canonical);
}

bool is_path_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::windows && c == '\\'); }

bool is_absolute_path(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return path.starts_with('/');
  if (path.size() >= 2 && is_path_separator(path[0], style) && is_path_separator(path[1], style)) return true;
  return path.size() >= 3 && has_drive_prefix(path) && is_path_separator(path[2], style);
}

// A bare name is a single component with no drive prefix. Trailing separators are ignored, so
// "tool/" counts, but an empty path and "/" do not.
bool is_bare_name(std::string_view path, PathStyle style) {
  if (is_absolute_path(path, style)) return false;
  if (style == PathStyle::windows && has_drive_prefix(path)) return false;
  while (!path.empty() && is_path_separator(path.back(), style)) path.remove_suffix(1);
  if (path.empty()) return false;
  for (char c : path)
    if (is_path_separator(c, style)) return false;
  return true;
}

// Returns the part of path after folder, or nullopt when path is not inside it. Matching is by
// text, so folder "/a/b" matches "/a/b" (empty remainder) and "/a/b/c" ("c"), but not "/a/bc".
// Separators after the folder are skipped.
std::optional<std::string> path_remainder(std::string_view path, std::string_view folder, PathStyle style) {
  while (!folder.empty() && is_path_separator(folder.back(), style)) folder.remove_suffix(1);
  if (!path.starts_with(folder)) return std::nullopt;
  std::string_view rest = path.substr(folder.size());
  if (rest.empty()) return std::string();
  if (!is_path_separator(rest.front(), style)) return std::nullopt;
  while (!rest.empty() && is_path_separator(rest.front(), style)) rest.remove_prefix(1);
  return std::string(rest);
}

std::string join_path(std::string_view base, std::string_view rest, PathStyle style) {
  std::string out(base);
  if (rest.empty()) return out;
  // Adds a separator only when base lacks one, so "C:\" plus "x" gives "C:\x".
  if (!out.empty() && !is_path_separator(out.back(), style)) out.push_back(preferred_separator(style));
  out.append(rest);
  return out;
}

bool is_local_drive_path(std::string_view plain, PathStyle style) {
  if (style == PathStyle::posix) return plain.starts_with('/');
  // Windows style checks only for a colon in the second place.
  return plain.size() >= 2 && plain[1] == ':';
}

std::string drive_root(std::string_view drive_name, PathStyle style) {
  if (style == PathStyle::windows) return std::string(drive_name) + "\\";
  // POSIX roots use only the first character of the drive name: "p:" gives "/p/".
  return "/" + std::string(drive_name.substr(0, 1)) + "/";
}

std::string drive_text(std::string_view root, PathStyle style) {
  while (!root.empty() && root.back() == preferred_separator(style)) root.remove_suffix(1);
  return std::string(root);
}

// Doubles each backslash, so C:\a becomes C:\\a, which is the spelling found in text with escaped
// backslashes.
std::string escaped_form(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\\') out.push_back('\\');
  }
  return out;
}

// Scans left to right and tries the replacements in list order at each position. The first match
// that is not touching name characters on either side wins, and the scan resumes after it.
// Replacements whose from text is empty are skipped.
std::string replace_path_texts(std::string_view text, std::initializer_list<PathReplacement> replacements) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const PathReplacement& r : replacements) {
      if (r.from.empty() || text.compare(i, r.from.size(), r.from) != 0) continue;
      std::size_t end = i + r.from.size();
      // With from "/p", the text "/p/x" is replaced, but "/px" (followed by 'x') and "a/p"
      // (preceded by 'a') are not.
      bool alone = (i == 0 || !is_portable_name_char(text[i - 1])) &&
                   (end == text.size() || !is_portable_name_char(text[end]));
      if (!alone) continue;
      out.append(r.to);
      i = end;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// Example: "/tmp/w/scratch/" has root 1, parts "tmp/w/scratch", name "scratch" and parent
// "/tmp/w", giving "/tmp/w/.scratch.zavik-native-sandbox-mounts".
std::expected<std::string, std::string> mount_record_path(std::string_view scratch, PathStyle style) {
  std::size_t root = root_length(scratch, style);
  std::string_view parts = scratch.substr(root);
  while (!parts.empty() && is_path_separator(parts.back(), style)) parts.remove_suffix(1);
  // A scratch folder that is only a root, such as "/" or "C:\", has no parent to hold the record.
  if (parts.empty()) return std::unexpected(std::string(messages::kScratchHasNoParent));
  std::size_t last = parts.size();
  while (last > 0 && !is_path_separator(parts[last - 1], style)) --last;
  std::string_view name = parts.substr(last);
  std::string_view parent = scratch.substr(0, root + last);
  // Keep the root's separator ("C:\", "/"); drop the one before the name otherwise.
  if (parent.size() > root && is_path_separator(parent.back(), style)) parent.remove_suffix(1);
  // The record name is built from the folder name, so names "." and "..", and names that are not
  // UTF-8, are refused.
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
    return std::unexpected(std::string(messages::kScratchHasNoUtf8Name));
  return join_path(parent, "." + std::string(name) + ".zavik-native-sandbox-mounts", style);
}

}  // namespace zavik::sandbox
