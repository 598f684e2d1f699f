// A shared library that is no module: it lacks GetModuleBase and RemoveModule.
extern "C" int NotAModule() { return 0; }
