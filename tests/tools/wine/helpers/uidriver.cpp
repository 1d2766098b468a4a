// Test helper: drives ZynRemoveDriver's windows by messages, as a user would,
// and keeps a screenshot of each. Prints one line per finding:
//   confirm text=<text> caption=<caption> sysmenu=<0|1>
//   progress text=<text> caption=<text> icon=<0|1> ok_visible=<0|1> caret=<0|1> centred=<0|1>
//   finish text=<text> ... sysmenu=<0|1> centred=<0|1> after_esc=<0|1>
//   exit=<code>
//   foreign posted=<number of foreign messages posted>
// Usage: uidriver <screenshot folder> [uninstaller arguments] [now|later][+foreign]
// ("now" chooses the restart, "later" (the default) does not; "foreign"
// posts, as another program could, the message by which the uninstaller's
// worker asks its window thread for the driver's name, while the progress
// window is up).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "startprocess.h"

namespace {

std::string g_shots;
DWORD g_pid = 0;

std::string Text(HWND h) {
  char buf[1024] = {};
  // WM_GETTEXT reaches controls of another process; GetWindowText would not.
  SendMessageA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
  std::string s(buf);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = '|';
  return s;
}

void Shot(const char* name) {
  HDC screen = GetDC(nullptr);
  int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC mem = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  GdiFlush();
  DWORD stride = ((w * 3) + 3) & ~3u, size = stride * h;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + size;
  std::string path = g_shots + "\\" + name + ".bmp";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(&fh, sizeof fh, 1, f);
    std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f);
    std::fwrite(bits, 1, size, f);
    std::fclose(f);
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
}

struct Find {
  int kind;  // 0 message box, 1 progress window, 2 finish dialog
  HWND found;
};

BOOL CALLBACK Visit(HWND h, LPARAM p) {
  auto* f = reinterpret_cast<Find*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != g_pid || !IsWindowVisible(h)) return TRUE;
  HWND message = GetDlgItem(h, 1000), radio = GetDlgItem(h, 1001), yes = GetDlgItem(h, IDYES);
  bool match = f->kind == 0   ? yes != nullptr && message == nullptr
               : f->kind == 1 ? message != nullptr && !IsWindowVisible(radio)
                              : radio != nullptr && IsWindowVisible(radio);
  if (match) {
    f->found = h;
    return FALSE;
  }
  return TRUE;
}

// Waits (bounded: wine paints and starts processes in well under a minute).
HWND WaitFor(int kind, HANDLE process) {
  for (int i = 0; i < 1200; ++i) {
    Find f{kind, nullptr};
    EnumWindows(Visit, reinterpret_cast<LPARAM>(&f));
    if (f.found) return f.found;
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return nullptr;
  }
  return nullptr;
}

std::string StaticText(HWND box) {
  // The question of a message box is its static text control (id 0xFFFF).
  HWND s = GetDlgItem(box, 0xFFFF);
  return s ? Text(s) : std::string();
}

int SysMenu(HWND h) { return (GetWindowLongA(h, GWL_STYLE) & WS_SYSMENU) ? 1 : 0; }

int Centred(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  int x = (GetSystemMetrics(SM_CXSCREEN) - (r.right - r.left)) / 2;
  int y = (GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top)) / 2;
  return std::abs(r.left - x) <= 2 && std::abs(r.top - y) <= 2 ? 1 : 0;
}

// A caret in the window's thread (the edit control shows one while it has the focus).
int Caret(HWND h) {
  GUITHREADINFO gi{};
  gi.cbSize = sizeof gi;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(h, nullptr), &gi)) return -1;
  return gi.hwndCaret || (gi.flags & GUI_CARETBLINKING) ? 1 : 0;
}

// Whether the window has a big icon, asked inside its own process by a hook.
int BigIcon(HWND h) {
  HMODULE probe = LoadLibraryA("iconprobe.dll");
  auto proc = probe ? reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(probe, "ProbeHook"))) : nullptr;
  HHOOK hook = proc ? SetWindowsHookExA(WH_GETMESSAGE, proc, probe, GetWindowThreadProcessId(h, nullptr)) : nullptr;
  if (!hook) return -1;
  int answer = -1;
  for (int i = 0; i < 100 && answer < 0; ++i) {
    PostMessageA(h, WM_NULL, 0, 0x4B54);
    Sleep(50);
    ULONG_PTR v = reinterpret_cast<ULONG_PTR>(GetPropA(h, "KtBigIcon"));
    if (v) answer = v == 1 ? 1 : 0;
  }
  UnhookWindowsHookEx(hook);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  g_shots = argv[1];
  CreateDirectoryA(g_shots.c_str(), nullptr);
  std::string args = argc > 2 ? argv[2] : "";
  PROCESS_INFORMATION pi{};
  if (!StartProcess("ZynRemoveDriver.exe " + args, FALSE, &pi)) return 2;
  g_pid = pi.dwProcessId;
  const bool confirm = args.find("FORCE") == std::string::npos && args.find("force") == std::string::npos;
  if (confirm) {
    HWND box = WaitFor(0, pi.hProcess);
    if (!box) {
      std::printf("confirm missing\n");
      return 3;
    }
    Sleep(300);  // let wine finish painting before the screenshot
    Shot("confirm");
    std::printf("confirm text=%s caption=%s sysmenu=%d\n", StaticText(box).c_str(), Text(box).c_str(), SysMenu(box));
    PostMessageA(box, WM_COMMAND, IDYES, 0);
  }
  HWND progress = WaitFor(1, pi.hProcess);
  const std::string mode = argc > 3 ? argv[3] : "";
  if (progress && mode.find("foreign") != std::string::npos) {
    const DWORD thread = GetWindowThreadProcessId(progress, nullptr);
    int posted = 0;
    for (LPARAM l : {LPARAM{0x123C}, LPARAM{0}, LPARAM{-1}})
      posted += PostThreadMessageA(thread, WM_APP + 1, 0, l) ? 1 : 0;
    posted += PostMessageA(progress, WM_APP + 1, 0, 0x123C) ? 1 : 0;
    std::printf("foreign posted=%d\n", posted);
  }
  if (progress) {
    Sleep(300);
    Shot("progress");
    std::printf("progress text=%s caption=%s icon=%d ok_visible=%d caret=%d centred=%d\n",
                Text(GetDlgItem(progress, 1000)).c_str(), Text(progress).c_str(), BigIcon(progress),
                IsWindowVisible(GetDlgItem(progress, IDOK)) ? 1 : 0, Caret(progress), Centred(progress));
  } else {
    std::printf("progress missing\n");
  }
  std::fflush(stdout);
  if (confirm) {
    HWND finish = WaitFor(2, pi.hProcess);
    if (!finish) {
      std::printf("finish missing\n");
      return 4;
    }
    Sleep(300);
    Shot("finish");
    // Esc must not end the dialog.
    SendMessageA(finish, WM_COMMAND, IDCANCEL, 0);
    Sleep(300);
    int alive = IsWindow(finish) ? 1 : 0;
    std::printf("finish text=%s caption=%s now=%s later=%s button=%s checked_now=%d sysmenu=%d centred=%d "
                "after_esc=%d\n",
                Text(GetDlgItem(finish, 1000)).c_str(), Text(finish).c_str(), Text(GetDlgItem(finish, 1001)).c_str(),
                Text(GetDlgItem(finish, 1002)).c_str(), Text(GetDlgItem(finish, IDOK)).c_str(),
                SendMessageA(GetDlgItem(finish, 1001), BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0, SysMenu(finish),
                Centred(finish), alive);
    std::fflush(stdout);
    const bool now = mode.rfind("now", 0) == 0;
    SendMessageA(GetDlgItem(finish, now ? 1001 : 1002), BM_CLICK, 0, 0);
    SendMessageA(GetDlgItem(finish, IDOK), BM_CLICK, 0, 0);
  }
  DWORD code = 259;
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  std::printf("exit=%lu\n", code);
  std::fflush(stdout);
  return 0;
}
