/*
 * Builds and enforces the rules for which commands a web page may call.
 * build_command_access_policy compiles the capability's window patterns into one grant, uses
 * Resolver to expand permission references through catalogues and sets, and files that grant under
 * each command key the reached permissions allow or deny. check_command_access classifies the page
 * URL as local or remote. It lets ungoverned own commands from local pages through, and otherwise
 * requires no deny entry plus at least one allowed grant whose context and labels match.
 */
#include "talvo/shell/command_access_policy.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/url.h"

namespace talvo::shell {

namespace {

// Stripped from catalogue keys so that "core:x" and "x" give the same command key.
constexpr std::string_view kCorePrefix = "core:";

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // ASCII-only folding: adding 32 turns 'A' through 'Z' into lowercase.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Splits "catalogue:identifier" at its last ":"; none when there is no ":".
std::optional<std::pair<std::string_view, std::string_view>> split_reference(std::string_view ref) {
  // The last colon splits, so "a:b:c" becomes ("a:b", "c").
  std::size_t colon = ref.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{ref.substr(0, colon), ref.substr(colon + 1)};
}

// Expands named sets down to the permissions they reach, each (catalogue, name) once, so a set
// named twice or a cycle of sets ends.
class Resolver {
 public:
  explicit Resolver(const CatalogueMap& catalogues) : catalogues_(catalogues) {}

  std::expected<void, PolicyBuildError> expand(std::string_view catalogue_key,
                                               std::string_view name) {
    // A pair already seen returns success with no work, which ends cycles and repeats. Any error
    // aborts the whole build, so a repeated unknown name never matters.
    if (!seen_.emplace(catalogue_key, name).second) return {};
    auto unknown = [&] {
      return std::unexpected(PolicyBuildError{PolicyBuildError::Kind::UnknownPermission,
                                              std::string(catalogue_key) + ":" + std::string(name),
                                              std::nullopt});
    };
    auto cat = catalogues_.find(catalogue_key);
    if (cat == catalogues_.end()) return unknown();
    // A plain permission wins over a set with the same name.
    if (auto p = cat->second.permissions.find(name); p != cat->second.permissions.end()) {
      // Stores views into the catalogue map, so reached() stays valid only while those catalogues
      // are alive and unchanged.
      reached_.emplace_back(cat->first, &p->second);
      return {};
    }
    const PermissionSet* set = nullptr;
    // "default" picks the catalogue's default set when it has one; otherwise it is looked up among
    // the further sets like any other name.
    if (name == "default" && cat->second.default_set) {
      set = &*cat->second.default_set;
    } else if (auto s = cat->second.further_sets.find(name); s != cat->second.further_sets.end()) {
      set = &s->second;
    }
    if (set == nullptr) return unknown();
    for (const std::string& member : set->members) {
      auto ref = split_reference(member);
      // A member with a colon names another catalogue, and a bare member resolves in the current
      // one.
      auto r = ref ? expand(ref->first, ref->second) : expand(cat->first, member);
      if (!r) return r;
    }
    return {};
  }

  // The reached permissions with their catalogue keys, in the order they were reached.
  const std::vector<std::pair<std::string_view, const Permission*>>& reached() const {
    return reached_;
  }

 private:
  const CatalogueMap& catalogues_;
  std::set<std::pair<std::string, std::string>, std::less<>> seen_;
  std::vector<std::pair<std::string_view, const Permission*>> reached_;
};

void add_grant(GrantTable& table, std::string key, const CommandGrant& grant) {
  std::vector<CommandGrant>& grants = table[std::move(key)];
  // Grants already present under the key are not added twice.
  if (std::ranges::find(grants, grant) == grants.end()) grants.push_back(grant);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
}

}  // namespace

std::string CommandCallError::text() const {
  switch (kind) {
    case Kind::NotAllowed:
      return "Command " + command + " not allowed by ACL";
    case Kind::NotFound:
      return "Command " + command + " not found";
  }
  return "Command " + command + " failed";
}

std::string PolicyBuildError::text() const {
  switch (kind) {
    case Kind::InvalidWindowPattern:
      // When no glob error was recorded, the text for UnclosedClass is used.
      return "window label pattern \"" + subject + "\" does not compile: " +
             std::string(glob_error_text(glob_error.value_or(GlobError::UnclosedClass)));
    case Kind::UnknownPermission:
      return "\"" + subject + "\" names no permission or permission set";
  }
  return "command access policy cannot be built";
}

PageOrigin classify_page_origin(std::string_view page_url) {
  // The application's own origin: its scheme (any case), "://", then exactly its host; a
  // port, user info or longer host makes another origin.
  std::size_t own_sep = kAppOrigin.find("://");
  std::size_t sep = page_url.find("://");
  if (sep != std::string_view::npos &&
      equal_ascii_nocase(page_url.substr(0, sep), kAppOrigin.substr(0, own_sep))) {
    std::string_view rest = page_url.substr(sep + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host == kAppOrigin.substr(own_sep + 3)) return PageOrigin::Local;
  }
  // Nothing else: "http://vessa.localhost" is how another platform's web view serves a custom
  // scheme; here it is just a host name any loopback server can answer for.
  return PageOrigin::Remote;
}

// For example, ("core:window", "close") becomes kPluginCommandPrefix + "window|close", while a key
// without "core:" is kept whole.
std::string command_key(std::string_view catalogue_key, std::string_view command) {
  if (catalogue_key.starts_with(kCorePrefix)) catalogue_key.remove_prefix(kCorePrefix.size());
  std::string key(kPluginCommandPrefix);
  key.append(catalogue_key).append("|").append(command);
  return key;
}

std::expected<CommandAccessPolicy, PolicyBuildError> build_command_access_policy(
    const Capability& capability) {
  CommandAccessPolicy policy;
  policy.catalogues = build_permission_catalogues();

  // This single grant, holding only window patterns, is shared by every allowed and denied
  // command.
  CommandGrant grant;  // local pages only
  for (std::string_view w : capability.windows) {
    auto pattern = GlobPattern::compile(w);
    if (!pattern) {
      return std::unexpected(PolicyBuildError{PolicyBuildError::Kind::InvalidWindowPattern,
                                              std::string(w), pattern.error()});
    }
    grant.windows.push_back(std::move(*pattern));
  }

  Resolver resolver(policy.catalogues);
  for (std::string_view entry : capability.permissions) {
    auto ref = split_reference(entry);
    if (!ref) {
      return std::unexpected(PolicyBuildError{PolicyBuildError::Kind::UnknownPermission,
                                              std::string(entry), std::nullopt});
    }
    // The first reference that is unknown, or has no colon, aborts the whole build.
    if (auto r = resolver.expand(ref->first, ref->second); !r) return std::unexpected(r.error());
  }
  for (const auto& [catalogue_key, permission] : resolver.reached()) {
    for (const std::string& c : permission->commands_allowed) {
      // A command both allowed and denied gets an entry in each table, and the deny check settles
      // it.
      add_grant(policy.allowed, command_key(catalogue_key, c), grant);
    }
    for (const std::string& c : permission->commands_denied) {
      add_grant(policy.denied, command_key(catalogue_key, c), grant);
    }
  }
  return policy;
}

std::expected<AllowedCall, CommandCallError> CommandAccessPolicy::check_command_access(
    std::string_view name, std::string_view window_label, std::string_view webview_label,
    std::string_view page_url) const {
  const PageOrigin origin = classify_page_origin(page_url);
  // Names without the plugin prefix are the application's own commands; from a local page they
  // skip the tables unless own_commands_governed is set.
  const bool own_command = !name.starts_with(kPluginCommandPrefix);
  if (own_command && origin == PageOrigin::Local && !own_commands_governed) return AllowedCall{};

  auto refused = [&] {
    return std::unexpected(CommandCallError{CommandCallError::Kind::NotAllowed, std::string(name)});
  };
  // Denial is checked first, so it overrides any grant.
  if (denied.contains(name)) return refused();
  auto entry = allowed.find(name);
  if (entry == allowed.end()) return refused();

  AllowedCall call;
  for (const CommandGrant& g : entry->second) {
    // A local grant matches only local pages. A remote grant needs a remote page whose URL matches
    // its pattern.
    bool context_matches = g.context.is_local() ? origin == PageOrigin::Local
                                                : origin == PageOrigin::Remote &&
                                                      g.context.remote_url->matches(page_url);
    if (!context_matches) continue;
    // A match on either the webview label or the window label is enough; grants built in this file
    // only fill windows.
    if (any_matches(g.webviews, webview_label) || any_matches(g.windows, window_label)) {
      call.grants.push_back(&g);
    }
  }
  // Every grant that matched is returned, and an empty list is refused.
  if (call.grants.empty()) return refused();
  return call;
}

}  // namespace talvo::shell
