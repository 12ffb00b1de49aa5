// Plays the service program for the tray's Wine test: it runs until a file named "release"
// appears beside it, then ends with 10, "up to date", as the update check does; after five
// minutes without it, with 1.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return 1;
  std::wstring release(self, n);
  release.resize(release.find_last_of(L'\\') + 1);
  release += L"release";
  const ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start < 300000) {
    if (GetFileAttributesW(release.c_str()) != INVALID_FILE_ATTRIBUTES) return 10;
    Sleep(50);
  }
  return 1;
}
