// ZynRemoveDriver: removes the kt540 driver, its devices and everything its
// setup installed, with confirmation, progress and finish windows, or
// silently for a setup program that waits for WM_UNINSTALL_DONE.
#include <windows.h>
#include <cfgmgr32.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "afxlite.h"
#include "commandline.h"
#include "driverremover.h"
#include "finishdlg.h"
#include "paths.h"
#include "resource.h"
#include "text.h"
#include "windowsversion.h"

inline constexpr UINT WM_UNINSTALL_DONE = WM_USER + 0x100;

BOOL EnablePrivilege(const char* name) {
  HANDLE token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token))
    return ::GetLastError() == ERROR_CALL_NOT_IMPLEMENTED;
  TOKEN_PRIVILEGES tp{};
  BOOL ok = FALSE;
  if (::LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid)) {
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    ok = ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  }
  ::CloseHandle(token);
  return ok;
}

void RescanDevices() {
  DEVINST root;
  if (::CM_Locate_DevNodeA(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) ::CM_Reenumerate_DevNode(root, 0);
}

// A removal on the worker thread asks this thread, which services the
// progress window, for the driver's name: COM objects of the control
// software's server can only be used on the thread that created them.
// Any program can post to this thread: the request is taken only when it is
// the one the worker published, and the message's parameters are never read.
constexpr UINT kQueryDriverName = WM_APP + 1;
DWORD g_uiThread = 0;

struct DriverNameRequest {
  char* out;
  std::size_t size;
  HANDLE done;
};
std::atomic<DriverNameRequest*> g_request{nullptr};

void QueryOnUiThread(char* out, std::size_t size) {
  if (size) out[0] = '\0';
  DriverNameRequest r{out, size, ::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (!r.done) return;
  g_request.store(&r);
  if (::PostThreadMessageA(g_uiThread, kQueryDriverName, 0, 0)) {
    ::WaitForSingleObject(r.done, INFINITE);
  } else {
    DriverNameRequest* mine = &r;
    // Not posted: withdraw the request, unless the window thread took it
    // meanwhile (on another message of the same kind); then wait for it.
    if (!g_request.compare_exchange_strong(mine, nullptr)) ::WaitForSingleObject(r.done, INFINITE);
  }
  ::CloseHandle(r.done);
}

// The window of a silent run's caller, which the removal spares.
std::uint32_t g_callerWindow = 0;

DWORD WINAPI RemovalThread(void* onWorker) {
  RemoveDriver(onWorker ? QueryOnUiThread : nullptr, g_callerWindow);
  RescanDevices();
  return 0;
}

class CRemoveDriverApp : public CWinApp {
 public:
  BOOL InitInstance() override;
  int ExitInstance() override { return CWinApp::ExitInstance(); }
};

CRemoveDriverApp theApp;

BOOL CRemoveDriverApp::InitInstance() {
  AfxEnableControlContainer();
  Enable3dControls();

  const kt::uninst::CommandLine cl = kt::uninst::ParseCommandLine(m_lpCmdLine);
  if (cl.silent) g_callerWindow = cl.callerWindow;
  const CString brand(cl.brand);
  const CString caption = cl.title.empty() ? LoadBranded(IDS_UNINSTALLWND, brand) : CString(cl.title);

  if (!cl.silent && !cl.force) {
    CString question = LoadBranded(IDS_CONFIRMREMOVE, brand);
    if (::MessageBoxA(nullptr, question, caption, MB_YESNO) != IDYES) return FALSE;
  }

  HICON icon = nullptr;
  if (!cl.iconPath.empty())
    icon = static_cast<HICON>(::LoadImageA(nullptr, cl.iconPath.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE));

  CDialog progress(IDD_UNINSTALL);
  bool shown = false;
  if (!cl.silent && progress.Create(IDD_UNINSTALL)) {
    shown = true;
    // The window only shows text and takes no input: disabled, its read-only
    // text never gets the focus and shows no blinking caret.
    ::EnableWindow(progress.m_hWnd, FALSE);
    ::SetFocus(nullptr);
    progress.CenterWindow();
    progress.SetWindowText(caption);
    progress.SetDlgItemText(IDC_MESSAGE, LoadBranded(IDS_UNINSTALLDRIVER, brand));
    ::UpdateWindow(progress.GetDlgItem(IDC_MESSAGE));
    progress.ShowWindow(SW_SHOW);
    if (icon) progress.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
  }

  // With the progress window up, the removal runs on a worker thread while
  // this thread keeps the window painted; the steps keep their order.
  g_uiThread = ::GetCurrentThreadId();
  HANDLE worker = shown ? ::CreateThread(nullptr, 0, RemovalThread, &progress, 0, nullptr) : nullptr;
  if (worker) {
    while (::MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
      MSG m;
      while (::PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE))
        if (!m.hwnd && m.message == kQueryDriverName) {
          if (DriverNameRequest* r = g_request.exchange(nullptr)) {
            QueryDriverFileName(r->out, r->size);
            ::SetEvent(r->done);
          }
        } else if (!::IsDialogMessageA(progress.m_hWnd, &m)) {
          ::TranslateMessage(&m);
          ::DispatchMessageA(&m);
        }
    }
    ::CloseHandle(worker);
  } else {
    RemovalThread(nullptr);
  }

  if (cl.silent) {
    HWND caller = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(cl.callerWindow));
    if (caller && ::IsWindow(caller)) ::PostMessageA(caller, WM_UNINSTALL_DONE, 0, 0);
    return FALSE;
  }
  if (shown) progress.DestroyWindow();
  if (cl.force) return FALSE;

  char self[kt::uninst::kMaxPath] = {};
  DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  if (n > 0 && n < sizeof self) {
    if (auto twin = kt::uninst::SelfDeleteTwin(self)) ScheduleDeleteOnReboot(twin->c_str());
    ScheduleDeleteOnReboot(self);
  }

  CFinishDlg dlg(brand);
  dlg.m_strTitle = caption;
  if (dlg.DoModal() == IDOK && dlg.m_bReboot) {
    if (IsNtPlatform()) EnablePrivilege("SeShutdownPrivilege");
    ::ExitWindowsEx(EWX_REBOOT, 0);
  }
  return FALSE;
}
