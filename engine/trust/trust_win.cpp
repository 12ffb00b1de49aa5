// The Windows trust backend: WinVerifyTrust on the file's own signature, then the system's
// catalogs through CryptCATAdmin.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
#include <mscat.h>

#include <cstddef>
#include <vector>

#include "common/hex.h"
#include "common/text.h"
#include "engine/trust/trust.h"

namespace vl::trust {
namespace {

// mingw's WINTRUST_DATA stops after dwUIContext (80 bytes on x64); the system's structure goes on
// with pSignatureSettings (88 bytes), and cbStruct tells WinVerifyTrust which one it is given.
// The full structure is mingw's followed by that pointer, so the call receives the 88-byte
// layout with the pointer null.
struct WintrustDataFull {
  // Must stay the first member: WinVerifyTrust is given &wtd.data and finds pSignatureSettings at
  // offset 80 behind it.
  WINTRUST_DATA data;
  void* pSignatureSettings;
};
static_assert(sizeof(WINTRUST_DATA) == 80, "mingw's WINTRUST_DATA changed: review WintrustDataFull");
static_assert(offsetof(WintrustDataFull, pSignatureSettings) == 80);
static_assert(sizeof(WintrustDataFull) == 88);
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);
static_assert(sizeof(WINTRUST_CATALOG_INFO) == 72, "WINTRUST_CATALOG_INFO must carry hCatAdmin");
static_assert(sizeof(CATALOG_INFO) == 524);
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16);
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24);

// The two catalog functions that mingw's import library lacks (and some systems too): looked up
// at run time so the program starts where they are missing.
using AcquireContext2Fn = BOOL(WINAPI*)(HCATADMIN*, const GUID*, PCWSTR, PCCERT_STRONG_SIGN_PARA, DWORD);
using CalcHashFromFileHandle2Fn = BOOL(WINAPI*)(HCATADMIN, HANDLE, DWORD*, BYTE*, DWORD);

// A pointer stays null when wintrust.dll lacks that export; lookup_catalog checks both before it
// calls either.
struct CatalogApi {
  AcquireContext2Fn acquire_context2 = nullptr;
  CalcHashFromFileHandle2Fn calc_hash2 = nullptr;
};

template <class Fn>
Fn lookup(HMODULE module, const char* name) {
  FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
  // The step through void (*)() avoids the compiler's warning about casting between unrelated
  // function types.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

const CatalogApi& catalog_api() {
  // A function-local static, so the lookup runs once even when several threads ask first at the
  // same time.
  static const CatalogApi api = [] {
    HMODULE module = GetModuleHandleW(L"wintrust.dll");
    // The search is limited to System32, so a wintrust.dll elsewhere on the search path is not
    // picked up. The module is not freed, which keeps the stored pointers valid.
    if (!module) module = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    CatalogApi a;
    a.acquire_context2 = lookup<AcquireContext2Fn>(module, "CryptCATAdminAcquireContext2");
    a.calc_hash2 = lookup<CalcHashFromFileHandle2Fn>(module, "CryptCATAdminCalcHashFromFileHandle2");
    return a;
  }();
  return api;
}

// wchar_t has 16 bits on Windows, so only the pointer type changes. The result points into s and
// must not outlive it or a change to it.
LPCWSTR wide(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

// Null means no handle was given: WinVerifyTrust then opens the embedded case by path, and
// verify_catalog opens the file itself.
HANDLE handle_of(NativeFile file) {
  return file == no_file ? nullptr : reinterpret_cast<HANDLE>(file);
}

// Call this before setting dwUnionChoice and the union pointer, since it clears the whole
// structure.
void fill_wintrust_data(WintrustDataFull& wtd) {
  wtd = {};
  wtd.data.cbStruct = sizeof(WintrustDataFull);
  wtd.data.pPolicyCallbackData = nullptr;
  wtd.data.pSIPClientData = nullptr;
  wtd.data.dwUIChoice = WTD_UI_NONE;
  // Revocation is checked for the whole chain, but the cache-only flag below keeps URL retrieval
  // off the network.
  wtd.data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  wtd.data.hWVTStateData = nullptr;
  wtd.data.pwszURLReference = nullptr;
  wtd.data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  wtd.data.dwUIContext = 0;
  wtd.pSignatureSettings = nullptr;
}

// One verification run: verify, read the signer and the Microsoft-root policy from the
// provider data, then close the state.
RawTrust run_win_verify_trust(WintrustDataFull& wtd) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  RawTrust raw;
  wtd.data.dwStateAction = WTD_STATEACTION_VERIFY;
  raw.hresult = static_cast<std::int32_t>(WinVerifyTrust(nullptr, &action, &wtd.data));

  // The provider data belongs to the state opened by the verify call, so everything taken from it
  // must be read before the close below. The signer is read whatever the result was, so a failed
  // verification can still carry a name.
  CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(wtd.data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  if (sgnr) {
    if (sgnr->csCertChain >= 1 && sgnr->pasCertChain && sgnr->pasCertChain[0].pCert) {
      wchar_t buffer[256] = {};
      // The returned count includes the terminating null, so a five-letter name gives 6 and an
      // absent name gives 1.
      DWORD count = CertGetNameStringW(sgnr->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                       buffer, 256);
      raw.signer = signer_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), 256), count);
    }
    if (sgnr->pChainContext) {
      CERT_CHAIN_POLICY_PARA para{};
      para.cbSize = sizeof para;
      para.dwFlags = 0;
      para.pvExtraPolicyPara = nullptr;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, sgnr->pChainContext, &para, &status);
      // The call's own result only says that the policy could be checked; the outcome is in
      // dwError, so both are needed.
      raw.microsoft_root = ok && status.dwError == 0;
    }
  }

  // Frees the provider's state, also after a failed verification; without it each run would leak.
  // wtd must be the same structure, as it holds the state handle.
  wtd.data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(nullptr, &action, &wtd.data);
  return raw;
}

class WinBackend final : public TrustBackend {
 public:
  RawTrust verify_embedded(std::string_view path, NativeFile file) const override {
    std::u16string wpath = utf8_to_utf16(path);
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = wide(wpath);
    info.hFile = handle_of(file);
    info.pgKnownSubject = nullptr;
    // wtd only points to info, which points into wpath; both are locals here so that they last
    // through the verify and close calls.
    WintrustDataFull wtd;
    fill_wintrust_data(wtd);
    wtd.data.dwUnionChoice = WTD_CHOICE_FILE;
    wtd.data.pFile = &info;
    return run_win_verify_trust(wtd);
  }

  // An empty result means no catalog check took place (file not opened, functions missing, no hash
  // or no catalog); a catalog that fails verification still returns a RawTrust with its hresult.
  std::optional<RawTrust> verify_catalog(std::string_view path, NativeFile file) const override {
    std::u16string wpath = utf8_to_utf16(path);
    HANDLE handle = handle_of(file);
    HANDLE opened = nullptr;
    if (!handle) {
      // Sharing read, write and delete lets the open succeed while others hold the file for
      // writing or deletion.
      opened = CreateFileW(wide(wpath), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
      handle = opened;
    }
    std::optional<RawTrust> raw = lookup_catalog(wpath, handle);
    // Only a handle opened here is closed; the caller's stays open.
    if (opened) CloseHandle(opened);
    return raw;
  }

 private:
  static std::optional<RawTrust> lookup_catalog(const std::u16string& wpath, HANDLE handle) {
    const CatalogApi& api = catalog_api();
    if (!api.acquire_context2 || !api.calc_hash2) return std::nullopt;
    HCATADMIN admin = nullptr;
    if (!api.acquire_context2(&admin, nullptr, L"SHA256", nullptr, 0)) return std::nullopt;
    // The work sits in with_admin so that its early returns all come back here and the context is
    // released once.
    std::optional<RawTrust> raw = with_admin(admin, api, wpath, handle);
    CryptCATAdminReleaseContext(admin, 0);
    return raw;
  }

  static std::optional<RawTrust> with_admin(HCATADMIN admin, const CatalogApi& api, const std::u16string& wpath,
                                            HANDLE handle) {
    DWORD size = 0;
    // With a null buffer this call only reports the size needed. Its failure result is expected,
    // so size is tested instead: 32 for SHA-256.
    api.calc_hash2(admin, handle, &size, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> hash(size, 0);
    if (!api.calc_hash2(admin, handle, &size, hash.data(), 0)) return std::nullopt;
    hash.resize(size);

    // Takes the first catalog that lists the hash; further matches are not tried.
    HCATINFO catalog = CryptCATAdminEnumCatalogFromHash(admin, hash.data(), size, 0, nullptr);
    if (!catalog) return std::nullopt;
    std::optional<RawTrust> raw;
    CATALOG_INFO info{};
    info.cbStruct = sizeof info;
    if (CryptCATCatalogInfoFromContext(catalog, &info, 0)) {
      // The member tag is the hash in upper-case hex, so 32 bytes become 64 characters. tag must
      // live until the verification returns, because cat keeps a pointer into it.
      std::u16string tag = utf8_to_utf16(hex_upper({hash.data(), hash.size()}));
      WINTRUST_CATALOG_INFO cat{};
      cat.cbStruct = sizeof cat;
      cat.dwCatalogVersion = 0;
      cat.pcwszCatalogFilePath = info.wszCatalogFile;
      cat.pcwszMemberTag = wide(tag);
      cat.pcwszMemberFilePath = wide(wpath);
      cat.hMemberFile = handle;
      cat.pbCalculatedFileHash = hash.data();
      cat.cbCalculatedFileHash = size;
      cat.pcCatalogContext = nullptr;
      // The same context that computed the SHA-256 hash is passed on, so the provider works with
      // the matching algorithm.
      cat.hCatAdmin = admin;
      WintrustDataFull wtd;
      fill_wintrust_data(wtd);
      wtd.data.dwUnionChoice = WTD_CHOICE_CATALOG;
      wtd.data.pCatalog = &cat;
      raw = run_win_verify_trust(wtd);
    }
    // Released after the verification and before the caller releases admin, which the catalog
    // context depends on.
    CryptCATAdminReleaseCatalogContext(admin, catalog, 0);
    return raw;
  }
};

}  // namespace

std::unique_ptr<TrustBackend> make_system_trust_backend(const TrustOptions&) { return std::make_unique<WinBackend>(); }

}  // namespace vl::trust
