#include "syswatch-host/checkhost/CheckHostCommand.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "syswatch-host/common/Console.h"
#include "syswatch-host/common/ModuleLoader.h"
#include "syswatch-host/common/Options.h"

namespace swhost {

namespace {

// Statics the module defines itself but must share with the host: the
// loader binds the module to the host's definition when the host exports
// one; otherwise the module keeps its own copy, which stays null.
const char* const kHostStatics[] = {
    "_ZN10CSingletonI8CMonitorE11m_pInstanceE",  // CSingleton<CMonitor>::m_pInstance
};

// vecScope holds indexes into closure.Files(). One file that defines the name is enough, and a
// version is asked for only when the reference carries one. An empty scope binds nothing.
bool BoundIn(const CLibraryClosure& closure, const std::vector<size_t>& vecScope,
             const ElfReference& ref) {
  for (size_t nFile : vecScope)
    if (closure.Files()[nFile].pElf->Defines(ref.strName, ref.bVersioned ? &ref.version : nullptr,
                                             ref.bPlt))
      return true;
  return false;
}

// The search resumes behind the inserted text, so a strTo that contains strFrom is not replaced
// again without end. strFrom must not be empty.
void Replace(std::string& str, const std::string& strFrom, const std::string& strTo) {
  for (size_t nAt = str.find(strFrom); nAt != std::string::npos;
       nAt = str.find(strFrom, nAt + strTo.size()))
    str.replace(nAt, strFrom.size(), strTo);
}

// Every byte but printable ASCII as \xNN, the backslash too: names come
// from file names and ELF contents, and no byte of theirs may forge a line,
// drive the terminal or pass for an escape.
bool PlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

// The newline is added after the escaping, so it is the only one that reaches the output and a
// finding stays one line.
void PrintLine(const std::string& strLine) { PrintOut(Escaped(strLine, PlainAscii) + '\n'); }

std::string Joined(const std::vector<std::string>& vecPaths) {
  std::string strOut;
  for (const std::string& strPath : vecPaths) strOut += (strOut.empty() ? "" : " ") + strPath;
  return strOut;
}

// Runs one check over a finished closure. It keeps references to the closure and the result, so
// both must outlive it, and it takes its search lists once, so files added to the closure later
// would not be in them.
class CChecker {
 public:
  CChecker(const CLibraryClosure& closure, size_t nModule, size_t nHostFiles, HostCheck& check)
      : m_closure(closure), m_nModule(nModule), m_nHostFiles(nHostFiles), m_check(check) {
    m_vecRuntime = closure.SearchList(nModule);
    // The search list starts with the module itself; the rest is what the module's own libraries
    // can give it.
    m_vecRuntime.erase(m_vecRuntime.begin());
    m_vecScope = closure.GlobalScope();
    // A file already in the global scope keeps its earlier place and is not searched twice: a
    // global scope of 0, 1, 2 and a search list of 3, 2, 4 give 0, 1, 2, 3, 4.
    for (size_t nFile : closure.SearchList(nModule))
      if (std::find(m_vecScope.begin(), m_vecScope.end(), nFile) == m_vecScope.end())
        m_vecScope.push_back(nFile);
  }

  // The order of the steps is the order of vecMissing: imports, statics, then what the libraries
  // lack. The relocations of the host's own files are not looked at, while CheckVersions covers
  // those files too.
  void Run() {
    CheckModule();
    CheckStatics();
    // The libraries that dlopen brings in with the module are relocated too.
    for (size_t nFile : m_closure.SearchList(m_nModule))
      if (nFile >= m_nHostFiles && nFile != m_nModule) CheckReferences(nFile);
    CheckVersions();
    m_check.vecLibraries = m_closure.Problems();
    m_check.nFiles = m_nHostFiles;
  }

 private:
  const std::string& PathOf(size_t nFile) const { return m_closure.Files()[nFile].strPath; }

  // The module's imports from its host are what its own libraries (the C
  // and C++ runtimes) do not define.
  void CheckModule() {
    // A set of names, so that a symbol referred to more than once counts as one import.
    std::set<std::string> imports;
    for (const ElfReference& ref : m_closure.Files()[m_nModule].pElf->References()) {
      if (ref.bWeak) continue;  // may stay unbound
      bool bImport = !BoundIn(m_closure, m_vecRuntime, ref);
      if (bImport) imports.insert(std::string(ref.strName));
      // An import has to be found in the global scope alone: m_vecScope also holds the module,
      // whose own definition would hide that the host lacks the symbol.
      if (!BoundIn(m_closure, bImport ? m_closure.GlobalScope() : m_vecScope, ref))
        Missing(ref, m_nModule, bImport);
    }
    m_check.nImports = imports.size();
  }

  void CheckStatics() {
    for (const char* pszStatic : kHostStatics) {
      ElfReference ref;
      ref.strName = pszStatic;
      // A module that does not define the static has no copy to share, so the static is neither
      // listed nor checked.
      if (!m_closure.Files()[m_nModule].pElf->Defines(ref.strName, nullptr, false)) continue;
      m_check.vecStatics.push_back(pszStatic);
      // A search of m_vecScope would find the module's own copy; the global scope tells whether
      // the host exports one.
      if (!BoundIn(m_closure, m_closure.GlobalScope(), ref)) Missing(ref, m_nModule, true);
    }
  }

  // These libraries may bind to the host, to the module or to each other, so the whole scope is
  // searched and a miss is not put down to the host.
  void CheckReferences(size_t nFile) {
    for (const ElfReference& ref : m_closure.Files()[nFile].pElf->References())
      if (!ref.bWeak && !BoundIn(m_closure, m_vecScope, ref)) Missing(ref, nFile, false);
  }

  // Records a symbol once for each version and file that needs it, however many relocations name
  // it. The first record stands, with its bFromHost, so a static already reported with the same
  // version by CheckModule is not listed again by CheckStatics.
  void Missing(const ElfReference& ref, size_t nFile, bool bFromHost) {
    std::string strVersion = ref.bVersioned ? std::string(ref.version.strName) : std::string();
    for (const MissingSymbol& seen : m_check.vecMissing)
      if (seen.strName == ref.strName && seen.strVersion == strVersion &&
          seen.strNeededBy == PathOf(nFile))
        return;
    m_check.vecMissing.push_back({std::string(ref.strName), strVersion, PathOf(nFile), bFromHost});
  }

  // Every file's needed versions, in the library it names for them.
  void CheckVersions() {
    for (size_t nFile = 0; nFile < m_closure.Files().size(); ++nFile) {
      for (const ElfVersionNeed& need : m_closure.Files()[nFile].pElf->VersionNeeds()) {
        int nIn = m_closure.Known(std::string(need.strFile));
        if (nIn < 0 || need.bWeak) continue;  // a library not loaded is told of already
        const CElfFile& in = *m_closure.Files()[nIn].pElf;
        // A library that defines no versions at all is passed over, as it offers nothing to
        // compare the need with.
        if (in.DefinesVersions() && !in.DefinesVersion(need.nHash, need.strVersion))
          m_check.vecVersions.push_back({std::string(need.strVersion), PathOf(nIn), PathOf(nFile)});
      }
    }
  }

  const CLibraryClosure& m_closure;
  size_t m_nModule, m_nHostFiles;
  HostCheck& m_check;
  std::vector<size_t> m_vecRuntime;  // the module's search list without it
  std::vector<size_t> m_vecScope;    // the global scope, then the module's search list
};

// An import or a shared static gets its bare name, since it is the module that needs it. Another
// symbol is followed by its version, if it has one, and its file, as in "(version V2, needed by
// /lib/libx.so)".
std::string MissingLine(const MissingSymbol& missing) {
  std::string strLine = "missing: " + ShownName(missing.strName);
  if (missing.bFromHost) return strLine;
  return strLine + " (" +
         (missing.strVersion.empty() ? "" : "version " + missing.strVersion + ", ") + "needed by " +
         missing.strNeededBy + ")";
}

// An empty strPath means that no file was found for the name; otherwise a file was found, and
// strReason says why it will not do.
std::string LibraryLine(const LoadProblem& problem) {
  std::string strWhat = problem.strName + " (needed by " + problem.strNeededBy + ")";
  if (problem.strPath.empty()) return "library not found: " + strWhat;
  return "library cannot be loaded: " + strWhat + ": " + problem.strPath + ": " + problem.strReason;
}

std::string Summary(const HostCheck& check, const std::string& strHost,
                    const std::string& strModule) {
  size_t nImportsMissing = 0;
  std::string strStatics, strStaticsMissing;
  bool bOtherMissing = false;
  for (const MissingSymbol& missing : check.vecMissing) {
    bool bStatic =
        std::count(check.vecStatics.begin(), check.vecStatics.end(), missing.strName) > 0;
    if (bStatic) strStaticsMissing += ", and " + ShownName(missing.strName);
    nImportsMissing += missing.bFromHost && !bStatic;
    bOtherMissing = bOtherMissing || !missing.bFromHost;
  }
  for (const std::string& strStatic : check.vecStatics)
    strStatics += ", and " + ShownName(strStatic);
  bool bNotFound = false, bUnloadable = false;
  for (const LoadProblem& problem : check.vecLibraries)
    (problem.strPath.empty() ? bNotFound : bUnloadable) = true;
  std::string strFiles = std::to_string(check.nFiles) + (check.nFiles == 1 ? " file" : " files");
  std::string strWhat =
      std::to_string(check.nImports) + " symbols that " + strModule + " imports from its host";
  if (check.vecMissing.empty() && check.vecLibraries.empty() && check.vecVersions.empty())
    return "complete: " + strHost + " (" + strFiles + ") defines all " + strWhat + strStatics;
  // A library the loader stops at comes first: what it would define is not
  // known, so the rest may follow from it.
  std::string strLibraries;
  if (bNotFound || bUnloadable)
    strLibraries = std::string(": libraries it needs ") + (bNotFound ? "are not found" : "") +
                   (bNotFound && bUnloadable ? " or " : "") +
                   (bUnloadable ? "cannot be loaded" : "") +
                   ", and what they define is unknown, so the rest may follow from them: it";
  return "incomplete: " + strHost + " (" + strFiles + ")" + strLibraries + " lacks " +
         std::to_string(nImportsMissing) + " of the " + strWhat + strStaticsMissing +
         (check.vecVersions.empty() ? "" : ", and versions its libraries need are not defined") +
         (bOtherMissing ? ", and symbols its libraries need are not defined" : "");
}

}  // namespace

std::string ShownName(const std::string& strMangled) {
  // Longer names are not demangled: the demangler's time and memory grow
  // with them, and no name of the module comes near.
  constexpr size_t kMaxDemangled = 4096, kMaxShown = 256;
  std::string strName = strMangled;
  if (strMangled.size() <= kMaxDemangled) {
    int nStatus = 0;
    // The demangler returns a buffer from malloc, hence std::free. When it refuses a name the
    // status is not 0, and the name stays as it was.
    std::unique_ptr<char, void (*)(void*)> pName(
        abi::__cxa_demangle(strMangled.c_str(), nullptr, nullptr, &nStatus), std::free);
    if (nStatus == 0 && pName) strName = pName.get();
    Replace(strName,
            "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
            "std::string");
    // Must follow the replacement above: the pattern is what remains of a vector of strings once
    // its element is short, down to the space before the inner '>'.
    Replace(strName, "std::vector<std::string, std::allocator<std::string > >",
            "std::vector<std::string>");
    Replace(strName, "[abi:cxx11]", "");
  }
  // The limit applies to the text shown, but the note gives the mangled length: 280 mangled bytes
  // that demangle to 300 are cut to 256 and end in "... (280 bytes)".
  if (strName.size() > kMaxShown)
    strName =
        strName.substr(0, kMaxShown) + "... (" + std::to_string(strMangled.size()) + " bytes)";
  return strName;
}

bool CheckHost(const std::string& strModule, const std::vector<std::string>& vecHost,
               const SearchPaths& paths, HostCheck& check, std::string& strReason) {
  // Read as the host's dlopen of that path reads it, also in the names the
  // loader knows it by.
  const std::string strFile = ModuleFile(strModule);
  std::unique_ptr<CElfFile> pModule;
  if (CElfFile::Read(strFile, pModule, strReason) != ElfRead::kOk ||
      !(strReason = pModule->RefusedAsLibrary(true)).empty()) {
    strReason = "cannot read module '" + strModule + "': " + strReason;
    return false;
  }
  CLibraryClosure closure(paths);
  for (const std::string& strPath : vecHost) {
    if (!closure.Add(strPath, true, strReason)) {
      strReason.insert(0, "cannot read host file '" + strPath + "': ");
      return false;
    }
  }
  size_t nHostFiles = closure.Files().size();
  if (!closure.Add(strFile, false, strReason)) {
    strReason = "cannot read module '" + strModule + "': " + strReason;
    return false;
  }
  check = HostCheck();
  CChecker(closure, closure.Known(strFile), nHostFiles, check).Run();
  return true;
}

int CheckHostCommand(const Options& opts) {
  std::string strModule = opts.strModule.empty() ? DefaultModulePath() : opts.strModule;
  HostCheck check;
  std::string strReason;
  if (!CheckHost(strModule, opts.vecHostPaths, SearchPaths::FromEnvironment(), check, strReason)) {
    Say(strReason);
    return kExitUsage;
  }
  std::vector<std::string> vecFromHost, vecOther;
  for (const MissingSymbol& missing : check.vecMissing)
    (missing.bFromHost ? vecFromHost : vecOther).push_back(MissingLine(missing));
  std::sort(vecFromHost.begin(), vecFromHost.end());
  std::sort(vecOther.begin(), vecOther.end());
  // The libraries first: the symbols they would define are missing with them.
  for (const LoadProblem& problem : check.vecLibraries) PrintLine(LibraryLine(problem));
  for (const std::string& strLine : vecFromHost) PrintLine(strLine);
  for (const std::string& strLine : vecOther) PrintLine(strLine);
  for (const MissingVersion& version : check.vecVersions)
    PrintLine("version not found: " + version.strVersion + " in " + version.strFile +
              " (needed by " + version.strNeededBy + ")");
  bool bComplete =
      check.vecMissing.empty() && check.vecLibraries.empty() && check.vecVersions.empty();
  PrintLine(Summary(check, Joined(opts.vecHostPaths), strModule));
  return bComplete ? kExitOk : kExitFailed;
}

}  // namespace swhost
