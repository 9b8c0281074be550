// The decodes that run on the backend's own threads (imread's, decodes started
// ahead), which the interpreter's exit can find still running: an interrupted
// imread leaves its decode, and a decode ahead may never be claimed. Waiting
// for them lasts as long as the decode; not waiting lets exit() destroy the
// C++ objects they use (OpenCV's) under them. So at the exit every read is
// cancelled, which ends most decodes at their next read, and the interpreter's
// last step waits for the rest at most kExitWait, before exit() destroys
// anything; a decode still running then (one in the codecs plugin, or busy between reads) ends with
// the process, which does what exit() does but for the destructors: it flushes stdio and _exits
// with exit()'s status.
#pragma once

#include <Python.h>

#include <chrono>
#include <utility>

constexpr std::chrono::milliseconds kExitWait(1000);

// Counts one decode on the backend's threads while it lives. The thread that
// hands a decode over makes it, before the decode's thread runs, and moves it
// to that thread, which ends it with the decode: counted from its own start
// instead, a decode whose thread had not run yet when the exit looked would
// begin under the destructors.
class BackgroundDecode {
  public:
    BackgroundDecode();
    BackgroundDecode(BackgroundDecode&& other) noexcept
        : counted_(std::exchange(other.counted_, false)) {}
    BackgroundDecode& operator=(BackgroundDecode&&) = delete;
    BackgroundDecode(const BackgroundDecode&) = delete;
    BackgroundDecode& operator=(const BackgroundDecode&) = delete;
    ~BackgroundDecode();

  private:
    bool counted_ = true;
};

// Whether decodes may run on the backend's threads: the exit's handling of them
// is set up on the first call; false when the interpreter has no room for it
// (its exit functions are few), and then the caller decodes on its own thread.
// Call with the interpreter lock held.
bool background_decodes_allowed();

// _tarvex_background_decodes() -> int: how many run now.
PyObject* cv2_background_decodes(PyObject* self, PyObject* args);
