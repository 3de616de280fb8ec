/*
 * Turns the manifest's JSON text into an UpdateManifest for one platform, or into an error in the
 * caller's language. Checks run from the outside in: the JSON object, the version, the optional
 * texts, the platform's entry, and then its address and signature. The first failure ends the
 * parse, so a caller never gets a half-filled manifest. Nothing is downloaded and no signature is
 * verified here; the signature is only brought to its plain text form.
 */
#include "update/update_manifest.h"

#include <sodium.h>

#include "update/semantic_version.h"

namespace talvora::update {
namespace {

using Json = nlohmann::ordered_json;

// A JSON null counts as missing: an error for a required field, an empty string for an optional
// one. A value of another type is an error in both cases, so "notes": 3 is refused although notes
// may be left out.
Result<std::string> text_field(const Json& object, const char* key, bool required,
                               Language language) {
  const std::string quoted = std::string("\"") + key + "\"";
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    if (required)
      return Error{say(language, "manifiesto de actualización sin ", "update manifest without ") +
                   quoted};
    return std::string();
  }
  if (!found->is_string())
    return Error{say(language, "manifiesto de actualización: ", "update manifest: ") + quoted +
                 say(language, " no es un texto", " is not a text")};
  return found->get<std::string>();
}

// The signature is published as the base64 of the .minisig file; its plain text is accepted too.
Result<std::string> signature_text(const std::string& field, Language language) {
  if (field.rfind("untrusted comment:", 0) == 0) return field;
  // Base64 turns four characters into at most three bytes, so a buffer as long as the field is
  // enough.
  std::string decoded(field.size(), '\0');
  std::size_t length = 0;
  // Line breaks and spaces inside the base64 are skipped. With no end pointer given, libsodium
  // fails on any other stray character instead of stopping there and reporting success.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                        field.data(), field.size(), "\r\n ", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return Error{say(language, "manifiesto de actualización: la firma no es base64",
                     "update manifest: the signature is not base64")};
  // Cuts off the unused zero bytes, which would otherwise become part of the signature text.
  decoded.resize(length);
  return decoded;
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text, const std::string& platform,
                                             Language language) {
  UpdateManifest manifest;
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an error.
  manifest.raw = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (manifest.raw.is_discarded() || !manifest.raw.is_object())
    return Error{say(language, "manifiesto de actualización ilegible (no es un objeto JSON)",
                     "unreadable update manifest (not a JSON object)")};

  auto version = text_field(manifest.raw, "version", true, language);
  if (!version) return version.error();
  // Parsed only to validate it; the manifest keeps the version as it was written.
  if (!SemanticVersion::parse(*version))
    return Error{say(language, "manifiesto de actualización: versión no válida ",
                     "update manifest: invalid version ") +
                 "\"" + *version + "\""};
  manifest.version = *version;
  auto notes = text_field(manifest.raw, "notes", false, language);
  if (!notes) return notes.error();
  manifest.notes = *notes;
  auto date = text_field(manifest.raw, "pub_date", false, language);
  if (!date) return date.error();
  manifest.pub_date = *date;

  const auto platforms = manifest.raw.find("platforms");
  if (platforms == manifest.raw.end() || !platforms->is_object())
    return Error{say(language, "manifiesto de actualización sin ", "update manifest without ") +
                 "\"platforms\""};
  const auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return Error{say(language, "la actualización " + manifest.version + " no se publica para ",
                     "update " + manifest.version + " is not published for ") +
                 platform};
  auto url = text_field(*entry, "url", true, language);
  if (!url) return url.error();
  if (url->rfind("https://", 0) != 0)
    return Error{say(language, "manifiesto de actualización: la descarga no es https",
                     "update manifest: the download is not https") +
                 " (" + *url + ")"};
  auto signature = text_field(*entry, "signature", true, language);
  if (!signature) return signature.error();
  auto decoded = signature_text(*signature, language);
  if (!decoded) return decoded.error();
  manifest.release = PlatformRelease{*url, *decoded};
  return manifest;
}

}  // namespace talvora::update
