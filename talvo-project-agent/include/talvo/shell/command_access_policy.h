// CommandAccessPolicy: which named calls the web pages may make. Two kinds of name exist: the
// shell's own commands (plain names such as "talvo_api_request") and the desktop framework's
// core and plugin commands ("plugin:" + plugin + "|" + command, such as "plugin:window|title").
//
// The policy holds the permission catalogues of the framework core, its nine components and
// the three linked plugins, and the grant table that the shell's one capability resolves to:
// the pages of window "main", when the shell itself serves them, may call the commands of the
// default sets of "core", "dialog" and "updater". Nothing is denied, no scope is set, and the
// shell's own commands are outside the policy for the shell's own pages.
//
// Built once while the application context is built, read-only afterwards: any thread may
// call check_command_access concurrently without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "talvo/shell/glob_pattern.h"

namespace talvo::shell {

// The application's own origin, from which the desktop backends serve the embedded UI.
inline constexpr std::string_view kAppOrigin = "vessa://localhost";
// Calls with this prefix are framework commands; every other name is one of the shell's own.
inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  bool operator==(const Permission&) const = default;
};

// Members name a permission of the same catalogue by its identifier, or a set of another
// catalogue as catalogue key + ":" + set identifier ("core:path:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
  bool operator==(const PermissionSet&) const = default;
};

struct PermissionCatalogue {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> further_sets;
  std::optional<json::Value> scope_schema;
};

// Where a grant applies: the shell's own pages, or remote pages whose URL matches a pattern.
struct GrantContext {
  std::optional<GlobPattern> remote_url;  // none: local pages only
  bool is_local() const { return !remote_url.has_value(); }
  bool operator==(const GrantContext&) const = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<GlobPattern> windows;   // window label patterns
  std::vector<GlobPattern> webviews;  // webview label patterns
  std::optional<std::uint64_t> scope_id;
  bool operator==(const CommandGrant&) const = default;
};

// Scope values attached to commands (by scope id) or to whole plugins (by catalogue key).
struct ScopeValues {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};
struct CommandScopes {
  std::map<std::uint64_t, ScopeValues> by_scope_id;
  std::map<std::string, ScopeValues> by_catalogue;
};

// Why a page's call did not run. Each renders as the one text the page receives.
struct CommandCallError {
  enum class Kind {
    NotAllowed,  // refused by the policy; no handler ran
    NotFound,    // allowed, but no handler knows the name
  } kind;
  std::string command;  // the name exactly as called
  // "Command " + name + " not allowed by ACL", or "Command " + name + " not found".
  std::string text() const;
};

// A call the policy lets through, with the grants that matched (none for an own command from
// one of the shell's pages, which is not tested). The pointers live as long as the policy.
struct AllowedCall {
  std::vector<const CommandGrant*> grants;
};

// Where the calling page comes from.
enum class PageOrigin { Local, Remote };

// Local only when the page has the application's own origin (the scheme in any letter case,
// then exactly its host, with no port or user); every other page, "http(s)://vessa.localhost"
// included, and every text that is not a URL is remote.
PageOrigin classify_page_origin(std::string_view page_url);

// The capability that the grant table is resolved from. It applies to the shell's own pages
// only.
struct Capability {
  std::span<const std::string_view> windows;      // window label patterns
  std::span<const std::string_view> permissions;  // catalogue key + ":" + set or permission
};

struct PolicyBuildError {
  enum class Kind {
    InvalidWindowPattern,  // a window label pattern that does not compile
    UnknownPermission,     // a capability entry or set member that names nothing
  } kind;
  std::string subject;  // the pattern or the name
  std::optional<GlobError> glob_error;
  std::string text() const;
};

// Maps keyed by text, ordered by the key's bytes, looked up by string_view.
using CatalogueMap = std::map<std::string, PermissionCatalogue, std::less<>>;
using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandAccessPolicy {
  CatalogueMap catalogues;
  GrantTable allowed;
  GrantTable denied;
  CommandScopes scopes;
  bool own_commands_governed = false;

  // Tests one call from a page: `name` exactly as called, the calling window's and webview's
  // labels, and the calling page's URL.
  std::expected<AllowedCall, CommandCallError> check_command_access(
      std::string_view name, std::string_view window_label, std::string_view webview_label,
      std::string_view page_url) const;
};

// The command key of `command` in catalogue `catalogue_key`: "plugin:" + the key without a
// leading "core:" + "|" + the command.
std::string command_key(std::string_view catalogue_key, std::string_view command);

// The 13 catalogues of the framework core, its components and the linked plugins.
CatalogueMap build_permission_catalogues();

// The catalogues and the grant table that `capability` resolves to.
std::expected<CommandAccessPolicy, PolicyBuildError> build_command_access_policy(
    const Capability& capability);

}  // namespace talvo::shell
