// The update signature check on arbitrary text: public keys and .minisig files must be refused
// cleanly, never read out of bounds. The second half signs the input with a key of its own and
// checks that the genuine signature passes while any change to the data, the signature or the
// trusted comment fails.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/minisign_verifier.h"

namespace {

using talvora::update::MinisignVerifier;
using Bytes = std::vector<unsigned char>;

void check(bool condition) {
  if (!condition) std::abort();
}

std::string base64(const Bytes& bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::array<unsigned char, 8> id{1, 2, 3, 4, 5, 6, 7, 8};

  Signer() {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }

  std::string key_line() const {
    Bytes key{'E', 'd'};
    key.insert(key.end(), id.begin(), id.end());
    key.insert(key.end(), public_key.begin(), public_key.end());
    return base64(key);
  }

  std::string signature_text(const Bytes& data, bool prehashed, const std::string& comment) const {
    Bytes message = data;
    if (prehashed) {
      message.assign(64, 0);
      crypto_generichash(message.data(), 64, data.data(), data.size(), nullptr, 0);
    }
    Bytes signature{'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    signature.insert(signature.end(), id.begin(), id.end());
    std::array<unsigned char, 64> ed25519{};
    crypto_sign_detached(ed25519.data(), nullptr, message.data(), message.size(),
                         secret_key.data());
    signature.insert(signature.end(), ed25519.begin(), ed25519.end());
    Bytes global(ed25519.begin(), ed25519.end());
    global.insert(global.end(), comment.begin(), comment.end());
    std::array<unsigned char, 64> global_signature{};
    crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(),
                         secret_key.data());
    return "untrusted comment: fuzz\n" + base64(signature) + "\ntrusted comment: " + comment +
           "\n" + base64(Bytes(global_signature.begin(), global_signature.end())) + "\n";
  }
};

void arbitrary_text(FuzzedDataProvider& input) {
  const std::string key = input.ConsumeRandomLengthString(512);
  const std::string signature = input.ConsumeRandomLengthString(1024);
  const Bytes data = input.ConsumeRemainingBytes<unsigned char>();
  const auto verifier = MinisignVerifier::from_public_key(key);
  if (verifier) (void)verifier->verify_bytes(data, signature);
}

void genuine_signature(FuzzedDataProvider& input) {
  static const Signer signer;
  const bool prehashed = input.ConsumeBool();
  std::string comment = input.ConsumeRandomLengthString(200);
  // A comment is one line of the signature file.
  for (char& c : comment)
    if (c == '\n' || c == '\r') c = ' ';
  const auto flip_at = input.ConsumeIntegral<std::uint16_t>();
  const auto flip_bits = static_cast<unsigned char>(input.ConsumeIntegralInRange<int>(1, 255));
  const bool flip_data = input.ConsumeBool();
  const Bytes data = input.ConsumeRemainingBytes<unsigned char>();

  const std::string line = signer.key_line();
  const std::string file_text = "untrusted comment: minisign public key\n" + line + "\n";
  const auto from_line = MinisignVerifier::from_public_key(line);
  const auto from_file = MinisignVerifier::from_public_key(file_text);
  const auto from_base64 =
      MinisignVerifier::from_public_key(base64(Bytes(file_text.begin(), file_text.end())));
  check(from_line && from_file && from_base64);

  const std::string signature = signer.signature_text(data, prehashed, comment);
  for (const auto* verifier : {&*from_line, &*from_file, &*from_base64}) {
    const auto verified = verifier->verify_bytes(data, signature);
    check(verified && *verified == comment);
  }

  if (flip_data) {
    if (data.empty()) return;
    Bytes changed = data;
    changed[flip_at % changed.size()] ^= flip_bits;
    check(!from_line->verify_bytes(changed, signature));
  } else {
    std::string changed = signature;
    changed[flip_at % changed.size()] ^= static_cast<char>(flip_bits);
    const auto verified = from_line->verify_bytes(data, changed);
    // Only a change that leaves the signed parts as they were may pass (the untrusted comment, a
    // line ending); the trusted comment answered is then the genuine one.
    if (verified) check(*verified == comment);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) {
    genuine_signature(input);
  } else {
    arbitrary_text(input);
  }
  return 0;
}
