// Decoding files ahead of cv2.imread, on native threads, so that two images
// named at once are decoded side by side.
#pragma once

#include <Python.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "backend/cv2/background_decodes.h"
#include "backend/cv2/color_read.h"
#include "backend/cv2/decoder_messages.h"

// One file being decoded with IMREAD_COLOR on a thread of its own.
class PrefetchedImage {
  public:
    // Starts decoding the file, or returns null when the path names no regular
    // file (a pipe or a device must be read once, by the caller, if at all).
    static std::unique_ptr<PrefetchedImage> start(const std::string& path);

    PrefetchedImage(const PrefetchedImage&) = delete;
    PrefetchedImage& operator=(const PrefetchedImage&) = delete;
    ~PrefetchedImage();

    const std::string& path() const { return path_; }
    // Whether the decode has ended (it may still be ending when this says no).
    bool finished() const { return finished_; }

    // Waits for the decode (call without the interpreter lock). True with the
    // image moved into *image when the decode succeeded and the file is still
    // the one it read, and the decoders' messages added to *messages; false
    // otherwise, and the decoded pixels and messages are dropped.
    bool take(ColorImage* image, DecoderMessages* messages);

  private:
    PrefetchedImage(const std::string& path, const struct stat& opened);
    void decode();

    const std::string path_;
    const struct stat opened_;  // the file as it was when the decode began
    ColorImage image_;
    DecoderMessages messages_;
    bool usable_ = false;  // written by the worker, read after joining it
    std::atomic<bool> finished_{false};
    BackgroundDecode counted_;  // moved to the worker as it begins
    std::thread worker_;
};

// _tarvex_prefetch(path, ...) -> None: starts decoding each path that names a
// regular file; cv2.imread(path) takes the result once.
PyObject* cv2_prefetch(PyObject* self, PyObject* args);

// Removes and returns the oldest decode started for exactly this path, or null.
// Call with the interpreter lock held.
std::unique_ptr<PrefetchedImage> claim_prefetched(const std::string& path);
