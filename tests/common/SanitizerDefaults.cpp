// Linked into every test program, and into the programs of a sanitizer build.
//
// The media libraries are built without the thread sanitizer: it sees the allocations and block
// moves of their worker threads, not the atomics that order them. Races reported inside them are
// left to them; a race between two places of our own is still reported. Qt is built the same way:
// its painting spreads work over a thread pool ordered by its own locks, unseen by the sanitizer,
// and so is the GLib event loop it runs on under X11. The HEVC encoder library (the engine's HEVC
// encodes and the tests' HEVC files) orders its own worker threads the same unseen way.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libavcodec.so\n"
         "race:libavutil.so\n"
         "race:libavformat.so\n"
         "race:libavfilter.so\n"
         "race:libswscale.so\n"
         "race:libswresample.so\n"
         "race:libx265.so\n"
         "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Test.so\n"
         "race:libglib-2.0.so\n";
}

// D-Bus, which Qt talks to when a window opens on a desktop, keeps a buffer for the life of the
// process; so does the HEVC encoder library the tests make their HEVC files with.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libx265.so\n";
}
