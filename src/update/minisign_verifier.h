// Checks a file against a minisign public key: the key id, the Ed25519 signature over the file
// (prehashed with BLAKE2b-512, or the legacy form over the file itself) and the trusted comment's
// global signature. Nothing downloaded is used before this passes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "update/update_language.h"

namespace talvora::update {

class MinisignVerifier {
 public:
  // `public_key`: the base64 of the two-line public key file (as configured at build time), the
  // file's text itself, or just its key line. Errors read in `language`.
  static Result<MinisignVerifier> from_public_key(std::string_view public_key,
                                                  Language language = Language::spanish);

  // `signature`: the text of the .minisig file. Files larger than `legacy_limit` bytes are refused
  // for the legacy form, which needs the whole file in memory. Answers the trusted comment.
  Result<std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                  std::uintmax_t legacy_limit) const;

  // The same check for bytes already in memory.
  Result<std::string> verify_bytes(std::span<const unsigned char> data,
                                   std::string_view signature) const;

 private:
  // What is signed: the BLAKE2b-512 of the data (prehashed) or the data itself (legacy).
  using SignedMessage = std::function<Result<std::vector<unsigned char>>(bool prehashed)>;
  Result<std::string> verify(std::string_view signature, const SignedMessage& message) const;

  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> key_{};
  Language language_ = Language::spanish;
};

}  // namespace talvora::update
