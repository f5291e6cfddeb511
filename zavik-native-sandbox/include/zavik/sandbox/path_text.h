// Path-text rules of the launcher: pure functions over path texts in either Windows form
// ("C:\work\project", "\\?\UNC\server\share") or the POSIX form this build runs with. On
// Linux a drive is a top-level folder named by its letter: root "/Z/", drive text "/Z".
// Stateless; any thread.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace zavik::sandbox {

enum class PathStyle { windows, posix };
inline constexpr PathStyle kHostPathStyle = PathStyle::posix;

// "\\?\UNC\server\share" -> "\\server\share"; "\\?\C:\x" -> "C:\x"; anything else unchanged.
std::string strip_verbatim_prefix(std::string_view canonical);

bool is_path_separator(char c, PathStyle style);
// Absolute: a drive or network prefix and a root (Windows), a leading "/" (POSIX).
bool is_absolute_path(std::string_view path, PathStyle style);
// A relative path of exactly one component, such as cmd.exe (trailing separators ignored).
bool is_bare_name(std::string_view path, PathStyle style);

// The part of `path` below `folder`, when `path` is `folder` or lies within it, comparing
// whole components; "" for the folder itself.
std::optional<std::string> path_remainder(std::string_view path, std::string_view folder, PathStyle style);
// `base` and `rest` joined by one separator.
std::string join_path(std::string_view base, std::string_view rest, PathStyle style);

// Whether plain path text names a folder on a local drive ("C:..."; on POSIX any absolute path).
bool is_local_drive_path(std::string_view plain, PathStyle style);
// "X:" -> "X:\" (Windows), "/X/" (POSIX).
std::string drive_root(std::string_view drive_name, PathStyle style);
// The root without its trailing separators: "X:", "/X".
std::string drive_text(std::string_view root, PathStyle style);

// The text with every "\" doubled.
std::string escaped_form(std::string_view text);

// One text replacement: `from` becomes `to`.
struct PathReplacement {
  std::string_view from;
  std::string_view to;
};
// Replaces host path texts, left to right in one pass: at each position the first
// replacement (in list order) whose text occurs there and stands alone wins, and its output is
// not scanned again. Standing alone: the characters just before and after it are absent or
// not portable file-name characters (ASCII letter, digit, ".", "_", "-"), so
// C:\work\project2 is no match for C:\work\project.
std::string replace_path_texts(std::string_view text, std::initializer_list<PathReplacement> replacements);

// Where the mount record of a scratch folder goes: beside it, named
// "." + its name + ".zavik-native-sandbox-mounts"; a failure message otherwise.
std::expected<std::string, std::string> mount_record_path(std::string_view scratch_canonical, PathStyle style);

}  // namespace zavik::sandbox
