// Test helper: reads the string tables compiled into a program, through the
// platform's resource functions, and prints every text of every language:
//   text <language id> <string id> <text in UTF-8>
// Usage: restext <program>
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

BOOL CALLBACK AddLanguage(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR list) {
  reinterpret_cast<std::vector<WORD>*>(list)->push_back(lang);
  return TRUE;
}

// One string block holds texts 16 * (block - 1) to 16 * block - 1, each a
// count of UTF-16 units followed by the units.
void PrintBlock(HMODULE m, int block, WORD lang) {
  HRSRC r = FindResourceExA(m, reinterpret_cast<LPCSTR>(RT_STRING), MAKEINTRESOURCEA(block), lang);
  HGLOBAL g = r ? LoadResource(m, r) : nullptr;
  const WCHAR* p = g ? static_cast<const WCHAR*>(LockResource(g)) : nullptr;
  if (!p) return;
  const WCHAR* end = p + SizeofResource(m, r) / sizeof(WCHAR);
  for (int i = 0; i < 16 && p < end; ++i) {
    int n = *p++;
    if (n > end - p) break;
    if (n > 0) {
      char text[1024] = {};
      WideCharToMultiByte(CP_UTF8, 0, p, n, text, sizeof text - 1, nullptr, nullptr);
      std::printf("text %u %d %s\n", static_cast<unsigned>(lang), (block - 1) * 16 + i, text);
    }
    p += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  HMODULE m = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return 2;
  // Texts 101 to 109 lie in block 7 (96 to 111).
  std::vector<WORD> langs;
  EnumResourceLanguagesA(m, reinterpret_cast<LPCSTR>(RT_STRING), MAKEINTRESOURCEA(7), AddLanguage,
                         reinterpret_cast<LONG_PTR>(&langs));
  for (WORD lang : langs) PrintBlock(m, 7, lang);
  std::fflush(stdout);
  FreeLibrary(m);
  return 0;
}
