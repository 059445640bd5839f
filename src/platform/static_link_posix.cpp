// Linked into the program only when it is linked whole (static), with the
// link option `--wrap=dlopen`: the program loads no code at run time, and a
// static C library's loader would need, at run time, the shared libraries of
// the very version it was linked with. SQLite's extension loader, never
// switched on here, is the one caller; it is answered that nothing loads.

extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
