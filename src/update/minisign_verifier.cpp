/*
 * Turns a configured public key into a verifier and checks minisign signatures over a file or a
 * buffer. from_public_key fills in the key id and key that later checks rely on. verify_file and
 * verify_bytes differ in how they obtain the signed bytes: each hands verify a callback, and
 * verify parses the signature first, learns from it which form was signed, then asks the callback
 * for the hash or the raw data. The trusted comment is returned once both signatures have passed.
 */
#include "update/minisign_verifier.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace talvora::update {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// Answers an empty vector when the text is not strict base64. No characters are ignored and no end
// pointer is passed, so a stray space or trailing junk fails the whole decode; callers notice by
// checking the size.
std::vector<unsigned char> decode_base64(std::string_view text) {
  // An empty vector has no buffer to hand to libsodium, which requires one.
  if (text.empty()) return {};
  // Decoding never grows the text, so its length is room enough: 56 characters become 42 bytes.
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  bytes.resize(length);
  return bytes;
}

// The lines are views into `text`, which must outlive them. Blank lines and one '\r' before each
// line end are dropped, so CRLF text parses like LF text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string hex_id(const unsigned char* id) {
  // minisign prints the id as a little-endian 64-bit number.
  char text[17];
  // Each step's terminator is overwritten by the next step's digits; the last one lands in
  // text[16]. Bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", id[7 - i]);
  return text;
}

std::string unreadable(Language language) {
  return say(language, "no se puede leer la descarga", "cannot read the download");
}

Result<std::vector<unsigned char>> read_whole(const std::filesystem::path& file,
                                              std::uintmax_t limit, Language language) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return Error{unreadable(language) + ": " + error.message()};
  // Checked before the allocation, so an oversized file is never loaded.
  if (size > limit)
    return Error{say(language, "descarga demasiado grande para una firma antigua",
                     "download too large for a legacy signature")};
  std::vector<unsigned char> bytes(size);
  std::ifstream in(file, std::ios::binary);
  // Also fails when the file could not be opened or has become shorter than the size measured
  // above.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return Error{unreadable(language)};
  return bytes;
}

Result<std::vector<unsigned char>> blake2b_of(const std::filesystem::path& file,
                                              Language language) {
  crypto_generichash_state state;
  // No key and a 64-byte result; crypto_generichash_final must be given the same length.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error{unreadable(language)};
  std::vector<char> buffer(64 * 1024);
  // The last, short read ends the loop, but its bytes still count through gcount(): 150,000 bytes
  // are hashed as 65,536, 65,536 and 18,928.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a read error from a normal end.
  if (in.bad()) return Error{unreadable(language)};
  std::vector<unsigned char> hash(64);
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

std::vector<unsigned char> blake2b_of(std::span<const unsigned char> data) {
  std::vector<unsigned char> hash(64);
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return hash;
}

}  // namespace

Result<MinisignVerifier> MinisignVerifier::from_public_key(std::string_view public_key,
                                                           Language language) {
  if (sodium_init() < 0)
    return Error{say(language, "libsodium no se pudo iniciar", "libsodium could not start")};
  const Error invalid{say(language, "la clave pública de actualización no es una clave minisign",
                          "the update public key is not a minisign key")};
  std::string text(public_key);
  // A lone key line is 56 characters, the base64 of 42 bytes. Other text without a line break is
  // taken as the encoded key file; if it does not decode, `text` becomes empty and is refused
  // below.
  if (text.find('\n') == std::string::npos && text.size() != 56) {
    const auto decoded = decode_base64(text);
    text.assign(decoded.begin(), decoded.end());
  }
  const auto lines = lines_of(text);
  if (lines.empty()) return invalid;
  // The key is the last line in both the two-line file and the lone key line. Its 42 bytes are
  // "Ed", an 8-byte key id and a 32-byte Ed25519 key.
  const auto key = decode_base64(lines.back());
  if (key.size() != 42 || key[0] != 'E' || key[1] != 'd') return invalid;
  MinisignVerifier verifier;
  verifier.language_ = language;
  std::copy(key.begin() + 2, key.begin() + 10, verifier.key_id_.begin());
  std::copy(key.begin() + 10, key.end(), verifier.key_.begin());
  return verifier;
}

Result<std::string> MinisignVerifier::verify_file(const std::filesystem::path& file,
                                                  std::string_view signature,
                                                  std::uintmax_t legacy_limit) const {
  return verify(signature, [&](bool prehashed) -> Result<std::vector<unsigned char>> {
    if (prehashed) return blake2b_of(file, language_);
    return read_whole(file, legacy_limit, language_);
  });
}

Result<std::string> MinisignVerifier::verify_bytes(std::span<const unsigned char> data,
                                                   std::string_view signature) const {
  return verify(signature, [&](bool prehashed) -> Result<std::vector<unsigned char>> {
    // The hash must match what the streaming overload gives for a file with the same content.
    if (prehashed) return blake2b_of(data);
    return std::vector<unsigned char>(data.begin(), data.end());
  });
}

Result<std::string> MinisignVerifier::verify(std::string_view signature,
                                             const SignedMessage& message) const {
  const Error malformed{
      say(language_, "firma de la actualización mal formada", "malformed update signature")};
  const auto lines = lines_of(signature);
  // The order is fixed: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || lines[0].rfind(kUntrustedPrefix, 0) != 0 ||
      lines[2].rfind(kTrustedPrefix, 0) != 0)
    return malformed;
  const auto signature_bytes = decode_base64(lines[1]);
  const auto global_signature = decode_base64(lines[3]);
  // 74 bytes are a two-letter algorithm, the 8-byte key id and the 64-byte signature. The sizes
  // are tested first, so the indexing here and below stays in range.
  if (signature_bytes.size() != 74 || global_signature.size() != 64 || signature_bytes[0] != 'E')
    return malformed;
  const bool prehashed = signature_bytes[1] == 'D';
  if (!prehashed && signature_bytes[1] != 'd') return malformed;

  // Compared before the data is fetched, so a signature by another key is reported with both ids
  // and without reading the file.
  if (!std::equal(key_id_.begin(), key_id_.end(), signature_bytes.begin() + 2))
    return Error{say(language_, "la actualización está firmada con otra clave (",
                     "the update is signed with another key (") +
                 hex_id(signature_bytes.data() + 2) +
                 say(language_, ", se esperaba ", ", expected ") + hex_id(key_id_.data()) + ")"};

  const unsigned char* ed25519 = signature_bytes.data() + 10;
  // The signature's own algorithm letters choose the form; the callback's error, such as an
  // unreadable file, is passed on unchanged.
  auto signed_bytes = message(prehashed);
  if (!signed_bytes) return signed_bytes.error();
  if (crypto_sign_verify_detached(ed25519, signed_bytes->data(), signed_bytes->size(),
                                  key_.data()) != 0)
    return Error{say(language_, "la firma de la actualización no corresponde al archivo",
                     "the update's signature does not match the file")};

  // The trusted comment is signed together with the file's signature.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed text is the 64 signature bytes followed by the comment without its prefix: an
  // 11-character comment gives 75 bytes.
  std::vector<unsigned char> global(ed25519, ed25519 + 64);
  global.insert(global.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global_signature.data(), global.data(), global.size(),
                                  key_.data()) != 0)
    return Error{say(language_, "el comentario de confianza de la firma ha sido alterado",
                     "the signature's trusted comment has been altered")};
  return std::string(comment);
}

}  // namespace talvora::update
