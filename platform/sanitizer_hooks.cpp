// Linked into every program and test of a sanitizer build, never into a
// release build (see velmora_add_sanitizer_hooks in cmake/velmora.cmake).
//
// The leak check at exit must fail on a block that our code leaks and on
// nothing else. Two things get in its way on desktop machines:
//
// - The GL stack loads a driver module, may unload it again (Mesa does so
//   while it probes for a driver on some machines), and leaves blocks behind
//   that only the unloaded module pointed to. Once a module is gone, its
//   globals are no longer scanned, and the frames of its allocations can no
//   longer be named, so no suppression can match them. A dlclose that keeps
//   every module mapped keeps both the pointers and the names.
//
// - System libraries that keep caches for the life of the process (D-Bus,
//   fontconfig, the GL stack) free them lazily or never. Those libraries
//   never call back into our code, so a leak whose stack passes through them
//   is theirs.
//
// The list lives here rather than in a file named by LSAN_OPTIONS, so that
// every run of a sanitizer build (a test, the demo, a developer's shell) has
// it; a suppressions file given in LSAN_OPTIONS still adds to it.

extern "C" {

int dlclose(void *) { return 0; }

const char *__lsan_default_suppressions()
{
  return "leak:libdbus-1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libGL.so\n"
         "leak:libGLX.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libGLdispatch.so\n"
         "leak:libglapi.so\n"
         "leak:libEGL.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libgallium\n"
         "leak:_dri.so\n"
         "leak:libLLVM\n";
}

// The suppressed system blocks are routine: no table of them after every
// run that leaked nothing of ours.
const char *__lsan_default_options() { return "print_suppressions=0"; }

}  // extern "C"
