/*
 * Reads minisign public key and signature files, each given as base64 of the whole file text, and
 * checks a package against them with Ed25519 through OpenSSL. parse_update_public_key and
 * parse_update_signature split the decoded text into lines, decode the base64 payload lines and
 * copy fixed-width fields into UpdatePublicKey and UpdateSignature. verify_update_signature needs
 * both results and the package bytes. It checks the key id first, then the signature over the data
 * (or over its BLAKE2b-512 digest for prehashed signatures), and last the global signature that
 * binds the trusted comment to that signature.
 */
#include "talvo/shell/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/encoding.h"

namespace talvo::shell {

namespace {

// Both prefixes are matched only at the start of their line; the trusted one includes its space,
// so the stored comment text starts after it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string unreadable_key(std::string_view why) {
  return "the updater's public key cannot be read: " + std::string(why);
}
std::string unreadable_signature(std::string_view why) {
  return "the update's signature cannot be read: " + std::string(why);
}

// The file's lines, each without its line end ("\n" or "\r\n"); a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // Stops once the text is used up, so a final line end adds no empty line: "a\r\nb\n" gives "a"
  // and "b", while "a\n\nb" keeps an empty middle line.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The minisign file text is itself base64-encoded once more; the decoded bytes come back as a
// string so lines_of can split them.
std::expected<std::string, std::string> decode_file(std::string_view base64_text) {
  auto decoded = base::base64_decode(base64_text);
  if (!decoded) return std::unexpected(std::string("it is not base64"));
  return std::string(decoded->begin(), decoded->end());
}

// Copies exactly N bytes from `from`; each caller checks the decoded size first so the read stays
// inside the buffer.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::copy(from, from + N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Returns false alike for a key OpenSSL rejects, a failed allocation or a mismatch, so callers
// report all of them as a non-matching signature. Ed25519 signs the message whole, which is why no
// digest is passed to the init call and the one-shot EVP_DigestVerify is used.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(
    std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  // The reported length is checked against 64 so a shorter digest cannot pass as a full one.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
          1 ||
      length != digest.size()) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return digest;
}

}  // namespace

// Writes the 8 id bytes last to first as uppercase hex, i.e. the id read as a little-endian
// number: bytes 01 00 00 00 00 00 00 AB give "AB00000000000001", always 16 characters.
std::string update_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += kHex[*it >> 4];
    text += kHex[*it & 0xF];
  }
  return text;
}

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text) {
  auto file = decode_file(base64_text);
  if (!file) return std::unexpected(unreadable_key(file.error()));
  auto lines = lines_of(*file);
  // Exactly two lines are accepted: the comment line and the key line.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(unreadable_key("it is not a minisign public key file"));
  }
  auto raw = base::base64_decode(lines[1]);
  // 42 bytes: the two algorithm bytes, an 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42) return std::unexpected(unreadable_key("the key line is malformed"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(unreadable_key("it is not an Ed25519 key"));
  }
  UpdatePublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

std::expected<UpdateSignature, std::string> parse_update_signature(std::string_view base64_text) {
  auto file = decode_file(base64_text);
  if (!file) return std::unexpected(unreadable_signature(file.error()));
  auto lines = lines_of(*file);
  // Four lines: untrusted comment, signature line, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(unreadable_signature("it is not a minisign signature file"));
  }
  auto raw = base::base64_decode(lines[1]);
  // 74 bytes: two algorithm bytes, the 8-byte key id at offset 2 and a 64-byte signature at offset
  // 10.
  if (!raw || raw->size() != 74) {
    return std::unexpected(unreadable_signature("the signature line is malformed"));
  }
  UpdateSignature sig;
  // "Ed" signs the data itself; "ED" signs its BLAKE2b-512 digest, which verify_update_signature
  // computes before checking.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected(unreadable_signature("its algorithm is neither Ed nor ED"));
  }
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(unreadable_signature("the global signature line is malformed"));
  }
  copy_into(sig.global_signature, global->data());
  return sig;
}

std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key,
                                                         const UpdateSignature& signature,
                                                         std::span<const std::uint8_t> data) {
  // Compared first so a package signed with another key gets a message naming both ids rather than
  // a bare mismatch.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the update was signed with key " +
                           update_key_id_text(signature.key_id) + ", not with the updater's key " +
                           update_key_id_text(key.key_id));
  }
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(std::move(digest).error());
    valid = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, data);
  }
  if (!valid) return std::unexpected(std::string("the update's signature does not match its content"));
  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // without its prefix; checking it means the trusted comment cannot be changed without the key.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global)) {
    return std::unexpected(
        std::string("the update's trusted comment does not match its global signature"));
  }
  return {};
}

}  // namespace talvo::shell
