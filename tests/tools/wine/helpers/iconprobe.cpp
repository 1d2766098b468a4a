// Test helper library: a message hook that the uidriver helper places on the
// uninstaller's window thread. A window's icon cannot be asked for from
// another process under wine, so the hook asks inside the uninstaller's
// process and leaves the answer as a property of the window:
//   "KtBigIcon" = 1 with a big icon, 2 without.
#include <windows.h>

extern "C" __declspec(dllexport) LRESULT CALLBACK ProbeHook(int code, WPARAM w, LPARAM l) {
  const MSG* m = reinterpret_cast<const MSG*>(l);
  if (code == HC_ACTION && m->message == WM_NULL && m->lParam == 0x4B54 && m->hwnd) {
    HWND top = GetAncestor(m->hwnd, GA_ROOT);
    LRESULT icon = SendMessageA(top, WM_GETICON, ICON_BIG, 0);
    SetPropA(top, "KtBigIcon", reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(icon ? 1 : 2)));
  }
  return CallNextHookEx(nullptr, code, w, l);
}
