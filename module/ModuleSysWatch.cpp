/*
 * Hands the host one facade through GetModuleBase and forwards its calls to a worker, which
 * StartWork replaces and StopWork leaves allocated.
 */
#include "module/ModuleSysWatch.h"

#include "syswatch/SysWatchPriv.h"

CModuleSysWatch::CModuleSysWatch() : m_pPriv(nullptr) {
  CSingleton<CModuleSysWatch>::m_pInstance = this;
}

CModuleSysWatch::~CModuleSysWatch() {
  delete m_pPriv;
  m_pPriv = nullptr;
}

bool CModuleSysWatch::IsWork() { return m_pPriv ? m_pPriv->IsWork() : false; }

bool CModuleSysWatch::StartWork() {
  if (m_pPriv) {
    m_pPriv->StopWork();
    delete m_pPriv;
    m_pPriv = nullptr;
  }
  m_pPriv = new CModuleSysWatchPriv();
  return m_pPriv->StartWork();
}

bool CModuleSysWatch::StopWork() {
  if (!m_pPriv) return false;
  m_pPriv->StopWork();
  return true;
}

extern "C" IModuleBase* GetModuleBase() {
  if (CSingleton<CModuleSysWatch>::m_pInstance) return CSingleton<CModuleSysWatch>::m_pInstance;
  CSingleton<CModuleSysWatch>::m_pInstance = new CModuleSysWatch();
  CSingleton<CModuleSysWatch>::m_nRef += 1;
  return CSingleton<CModuleSysWatch>::m_pInstance;
}

extern "C" void RemoveModule() {
  CModuleSysWatch*& pInstance = CSingleton<CModuleSysWatch>::m_pInstance;
  int& nRef = CSingleton<CModuleSysWatch>::m_nRef;
  if (!pInstance) return;
  // GetModuleBase counts only when it creates the instance, so after several calls one
  // RemoveModule still takes the count from 1 to 0 and deletes. A count of 0, as for an instance
  // constructed directly, deletes too.
  if (nRef != 0 && --nRef != 0) return;
  delete pInstance;
  pInstance = nullptr;
}
