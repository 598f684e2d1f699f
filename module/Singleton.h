// Process-wide instance pointer shared by the host and its modules.
#pragma once

// The statics must keep default visibility: a module reads the host's
// CSingleton<CMonitor>::m_pInstance, and a hidden copy of its own would be
// null.
template <class T>
class CSingleton {
 public:
  virtual ~CSingleton() {}

  static T* m_pInstance;
  static int m_nRef;
};

template <class T>
T* CSingleton<T>::m_pInstance = nullptr;
template <class T>
int CSingleton<T>::m_nRef = 0;
