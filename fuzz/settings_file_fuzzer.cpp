// The settings-file editor on in-memory text: the UTF-8 check the file must pass, and the audio
// mode read and rewritten by exact replacement. An edit touches only the mode digits, always
// leaves the asked mode behind and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "commands/rekordbox_settings.h"

namespace {

// An independent reading of well-formed UTF-8 (RFC 3629), to check the project's validator.
bool reference_valid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, code = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, code = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, code = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

void check(bool condition) {
  if (!condition) std::abort();
}

// Only the mode digit of whole entries may differ between `before` and `after`.
void check_only_digits_changed(const std::string& before, const std::string& after) {
  check(before.size() == after.size());
  const std::string entry = talvora::kWasapiSharedForm;
  const std::size_t digit = entry.size() - 2;  // ...val="D"
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    check(i >= digit);
    const std::string old_entry = before.substr(i - digit, entry.size());
    check(old_entry == talvora::kWasapiSharedForm || old_entry == talvora::kWasapiExclusiveForm);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = reference_valid(bytes);
  const auto text = talvora::settings_text_from_bytes(bytes);
  check(static_cast<bool>(text) == valid);
  if (!text) return 0;
  check(*text == bytes);
  if (!talvora::has_wasapi_entry(*text)) {
    check(!talvora::wasapi_shared(*text));
    return 0;
  }

  for (const bool shared : {true, false}) {
    const auto edited = talvora::with_wasapi_mode(*text, shared);
    const std::string other = shared ? talvora::kWasapiExclusiveForm : talvora::kWasapiSharedForm;
    if (!edited) {
      check(text->find(other) == std::string::npos);
      continue;
    }
    check_only_digits_changed(*text, *edited);
    check(edited->find(other) == std::string::npos);
    check(talvora::wasapi_shared(*edited) == shared);
    check(static_cast<bool>(talvora::settings_text_from_bytes(*edited)));
    check(!talvora::with_wasapi_mode(*edited, shared).has_value());
  }
  return 0;
}
