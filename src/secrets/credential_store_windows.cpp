/*
 * Keeps secrets as generic credentials in the Windows Credential Manager, one credential for each
 * key. Save, load and erase build the same target name from the key, so they meet on the same
 * entry. The class holds no state of its own: each call goes straight to the system, and a failure
 * comes back with the Windows error code.
 */
#ifdef _WIN32

// windows.h first: wincred.h uses its types.
#include <windows.h>

#include <wincred.h>

#include "lib/app_config.h"
#include "platform/windows/wide_text.h"
#include "secrets/secret_store.h"

namespace talvora::secrets {

namespace {

using platform::windows::to_wide_replacing;

// Generic credentials of the current user, named "<product> <key>".
std::wstring target_of(const std::string& key) {
  return to_wide_replacing(std::string(config::kProductName) + " " + key);
}

Error credential_error(const char* what, DWORD code) {
  return Error::os(what, static_cast<long>(code));
}

class CredentialStore final : public SecretStore {
 public:
  Status save(const std::string& key, const std::string& secret) override {
    // Checked before the size is narrowed to DWORD below, and so that an oversized secret gets a
    // clear message instead of a bare system code.
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      return Error{"the password is too long for the Credential Manager"};
    }
    // Named, non-const strings: the structure takes mutable pointers into them, so both must live
    // until CredWriteW returns.
    std::wstring target = target_of(key);
    std::wstring user = to_wide_replacing(config::kProductName);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // Outlasts the logon session, but stays on this computer instead of roaming with the user's
    // profile.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&credential, 0)) {
      return credential_error("the Credential Manager did not keep the password", GetLastError());
    }
    return {};
  }

  Result<std::optional<std::string>> load(const std::string& key) override {
    const std::wstring target = target_of(key);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      const DWORD code = GetLastError();
      // A missing entry is an answer, not a failure: the caller gets an empty optional.
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return credential_error("the Credential Manager did not answer", code);
    }
    // The blob has no terminator, so its length must come from CredentialBlobSize.
    std::optional<std::string> secret{std::string(
        reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize)};
    // CredFree only releases the buffer, so the secret is wiped from it first, after the copy was
    // taken.
    SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    CredFree(credential);
    return secret;
  }

  Status erase(const std::string& key) override {
    const std::wstring target = target_of(key);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return {};
      return credential_error("the Credential Manager did not forget the password", code);
    }
    return {};
  }

  const char* kind() const override { return "credential-manager"; }
};

}  // namespace

std::unique_ptr<SecretStore> user_secret_store() {
  return std::make_unique<CredentialStore>();
}

}  // namespace talvora::secrets

#endif  // _WIN32
