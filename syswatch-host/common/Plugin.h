// The plug-ins of this program: shared objects that hold what only some runs
// need, so that the other runs map none of the libraries under them. Each is
// found as the module is (beside the program, or installed with the module)
// and holds one function, looked up by name.
#pragma once

namespace swhost {

// pszEntry in the plug-in pszFile, loaded now and never closed (what it
// makes runs its code until the program ends); null, having said in one line
// why (the plug-in or a library it needs, named, cannot be loaded), when it
// cannot be had. pszWhat names the plug-in in that line ("metrics").
void* LoadPluginEntry(const char* pszFile, const char* pszEntry, const char* pszWhat);

}  // namespace swhost
