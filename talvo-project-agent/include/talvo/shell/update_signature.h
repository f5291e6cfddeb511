// Verification of update packages: minisign public keys and signatures over Ed25519.
//
// The public key is the base64 text of a minisign public-key file (a comment line, then the key
// line, base64 of "Ed", the 8-byte key id and the 32-byte key). A signature is the base64 text
// of a minisign signature file: an untrusted comment line, the signature line (base64 of the
// 2-byte algorithm, the key id and the 64-byte signature), "trusted comment: " and its text,
// and the global signature line (64 bytes over the signature followed by the trusted comment).
// Algorithm "Ed" signs the package's bytes themselves; "ED" signs their BLAKE2b-512 digest.
// A package verifies only when the key ids match, the signature holds and the global
// signature holds.
//
// Plain values and pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace talvo::shell {

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct UpdateSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 uppercase hexadecimal digits, last byte first.
std::string update_key_id_text(const std::array<std::uint8_t, 8>& key_id);

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text);
std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view base64_text);

std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key,
                                                         const UpdateSignature& signature,
                                                         std::span<const std::uint8_t> data);

}  // namespace talvo::shell
