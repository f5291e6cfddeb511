// ResourceRef: one stored resource a session works with (identifier, storage URI, digest, media
// type, size, optional inline preview, access class, at-rest encryption).
//
// A plain value with a field table for the JSON codecs. The readers check the JSON form only;
// whether a reference may reach a model is decided by the context compiler. Stateless; any
// thread may read or write references it owns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/codec.h"

namespace zavik::runtime {

enum class ResourceAccessClass { Public, Project, SystemSensitive };

enum class ResourceAtRestEncryption { None, Aes256Gcm };

struct ResourceRef {
  std::string resource_id;
  std::string storage_uri;
  std::string sha256;
  std::string mime_type;
  std::uint64_t byte_length = 0;
  std::optional<std::string> preview_uri;
  std::optional<std::string> preview_sha256;
  std::optional<std::uint64_t> preview_byte_length;
  ResourceAccessClass access_class = ResourceAccessClass::Project;
  ResourceAtRestEncryption at_rest_encryption = ResourceAtRestEncryption::None;

  bool operator==(const ResourceRef&) const = default;
};

}  // namespace zavik::runtime

template <>
struct json::EnumTraits<zavik::runtime::ResourceAccessClass> {
  using E = zavik::runtime::ResourceAccessClass;
  static constexpr std::string_view name = "ResourceAccessClass";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words = {{
      {E::Public, "public"},
      {E::Project, "project"},
      {E::SystemSensitive, "system_sensitive"},
  }};
};

template <>
struct json::EnumTraits<zavik::runtime::ResourceAtRestEncryption> {
  using E = zavik::runtime::ResourceAtRestEncryption;
  static constexpr std::string_view name = "ResourceAtRestEncryption";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words = {{
      {E::None, "none"},
      {E::Aes256Gcm, "aes256_gcm"},
  }};
};

template <>
struct json::RecordTraits<zavik::runtime::ResourceRef> {
  using R = zavik::runtime::ResourceRef;
  static constexpr std::string_view name = "ResourceRef";
  static constexpr auto fields = std::make_tuple(
      json::req("resourceId", &R::resource_id),
      json::req("storageUri", &R::storage_uri),
      json::req("sha256", &R::sha256),
      json::req("mimeType", &R::mime_type),
      json::req("byteLength", &R::byte_length),
      json::opt("previewUri", &R::preview_uri),
      json::opt("previewSha256", &R::preview_sha256),
      json::opt("previewByteLength", &R::preview_byte_length),
      json::def("accessClass", &R::access_class),
      json::def("atRestEncryption", &R::at_rest_encryption));
};
