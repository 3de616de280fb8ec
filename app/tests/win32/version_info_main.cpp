// Test helper: prints a program's version block as Windows reads it, one "key=value" per line.
//   talvora-test-version-info <program.exe>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// With length -1 the size includes the terminating null, so "ab" reports 3 and the string is made
// 2 long. A failed conversion reports 0 and gives an empty string.
std::string narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

// Each 32-bit half carries two 16-bit parts, the high word first: 0x00010002 and 0x00030004 print
// as 1.2.3.4.
void print_version(const char* key, DWORD high, DWORD low) {
  std::printf("%s=%u.%u.%u.%u\n", key, unsigned{HIWORD(high)}, unsigned{LOWORD(high)},
              unsigned{HIWORD(low)}, unsigned{LOWORD(low)});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: talvora-test-version-info <program.exe>\n");
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    std::fprintf(stderr, "no version block (error %lu)\n", GetLastError());
    return 1;
  }
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, block.data())) return 1;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The query returns a pointer into the block, not a copy, so the block must outlive its use. The
  // "#" in the printed keys keeps these binary numbers apart from the text values of the same name
  // below.
  if (VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed) {
    print_version("FileVersion#", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
    print_version("ProductVersion#", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  }
  for (const wchar_t* key :
       {L"ProductName", L"FileDescription", L"CompanyName", L"FileVersion", L"ProductVersion"}) {
    // Strings are looked up under this one language and code page table. A key that is absent
    // there is skipped and the exit code stays 0.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
    wchar_t* value = nullptr;
    if (VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value) {
      std::printf("%s=%s\n", narrow(key).c_str(), narrow(value).c_str());
    }
  }
  return 0;
}
