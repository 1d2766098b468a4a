#include "finishdlg.h"

CString LoadBranded(UINT id, const CString& brand) {
  CString s;
  s.LoadString(id);
  s.Replace("Vantoro", brand);
  return s;
}

void CFinishDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Radio(pDX, IDC_RESTART_NOW, m_nRadio);
}

BOOL CFinishDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // In the middle of the screen, where the progress window stood.
  CenterWindow();
  SetWindowText(m_strTitle);
  CString text = LoadBranded(IDS_UNINSTALLCOMPLETE_DRIVER, m_strBrand);
  text += "\r\n\r\n";
  text += LoadBranded(IDS_REBOOTWND, m_strBrand);
  SetDlgItemText(IDC_MESSAGE, text);
  const struct {
    int control;
    UINT text;
  } shown[] = {{IDC_RESTART_NOW, IDS_RESTART_NOW}, {IDC_RESTART_LATER, IDS_RESTART_LATER}, {IDOK, IDS_FINISH}};
  for (const auto& c : shown) {
    CString s;
    s.LoadString(c.text);
    SetDlgItemText(c.control, s);
    ::ShowWindow(GetDlgItem(c.control), SW_SHOW);
  }
  m_nRadio = 0;
  UpdateData(FALSE);
  return TRUE;
}

void CFinishDlg::OnOK() {
  UpdateData(TRUE);
  m_bReboot = m_nRadio == 0 ? 1 : 0;
  EndDialog(IDOK);
}
