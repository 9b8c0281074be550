#include "backend/cv2/prefetch.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <opencv2/imgcodecs.hpp>
#include <utility>
#include <vector>

#include "backend/cv2/cv_error.h"
#include "backend/cv2/path_argument.h"
#include "backend/cv2/signal_free_thread.h"
#include "backend/decode/file_identity.h"

namespace {

// Decodes not yet claimed. Only touched with the interpreter lock held.
std::vector<std::unique_ptr<PrefetchedImage>>& pending() {
    static std::vector<std::unique_ptr<PrefetchedImage>> decodes;
    return decodes;
}

// Unclaimed decodes are freed with the interpreter, before the C++ library's own
// objects are destroyed at exit; one still running is left to end on its own
// (background_decodes.h), never freed, since its thread still uses it.
void drop_pending() {
    static auto* running = new std::vector<std::unique_ptr<PrefetchedImage>>;
    for (std::unique_ptr<PrefetchedImage>& image : pending()) {
        if (!image->finished()) running->push_back(std::move(image));
    }
    pending().clear();
}

}  // namespace

std::unique_ptr<PrefetchedImage> PrefetchedImage::start(const std::string& path) {
    struct stat opened;
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;
    if (stat(path.c_str(), &opened) != 0 || !S_ISREG(opened.st_mode)) return nullptr;
    std::unique_ptr<PrefetchedImage> image(new PrefetchedImage(path, opened));
    image->worker_ = signal_free_thread(&PrefetchedImage::decode, image.get());
    // No thread to spare: imread decodes it as usual.
    if (!image->worker_.joinable()) return nullptr;
    return image;
}

PrefetchedImage::PrefetchedImage(const std::string& path, const struct stat& opened)
    : path_(path), opened_(opened) {}

PrefetchedImage::~PrefetchedImage() {
    if (worker_.joinable()) worker_.join();
}

void PrefetchedImage::decode() {
    pthread_setname_np(pthread_self(), "tarvex-ahead");
    const BackgroundDecode running = std::move(counted_);
    try {
        CaptureMessages capture(&messages_);
        image_ = read_color(path_);
        struct stat after;
        // A file changed while it was read gives pixels of no single version. An
        // empty result is a result too: decoding the unchanged file again would fail
        // the same way, with the same complaints from the decoder.
        usable_ = stat(path_.c_str(), &after) == 0 && same_file(opened_, after);
    } catch (...) {
        // The caller decodes again and meets the failure itself.
        usable_ = false;
    }
    if (!usable_) image_ = ColorImage();
    finished_ = true;
}

bool PrefetchedImage::take(ColorImage* image, DecoderMessages* messages) {
    if (worker_.joinable()) worker_.join();
    struct stat now;
    if (usable_ && stat(path_.c_str(), &now) == 0 && same_file(opened_, now)) {
        *image = std::move(image_);
        for (const std::string& line : messages_.lines) messages->add(line);
        messages->left_out += messages_.left_out;
        usable_ = false;
        return true;
    }
    image_ = ColorImage();
    usable_ = false;
    return false;
}

PyObject* cv2_prefetch(PyObject*, PyObject* args) {
    static bool exit_hook = false;
    try {
        std::vector<std::string> paths(static_cast<size_t>(PyTuple_GET_SIZE(args)));
        for (size_t i = 0; i < paths.size(); ++i)
            if (!path_argument(PyTuple_GET_ITEM(args, i), "path", &paths[i])) return nullptr;
        // Without them imread decodes each file itself, as it would anyway.
        if (!background_decodes_allowed()) Py_RETURN_NONE;
        if (!exit_hook) {
            exit_hook = Py_AtExit(drop_pending) == 0;
            // OpenCV makes its table of codecs and its default allocator on
            // first use: here, before any worker, rather than by two at once.
            cv::haveImageWriter(".png");
            cv::Mat(1, 1, CV_8UC1).release();
        }
        for (const std::string& path : paths) {
            // One decode ahead per file: a second decoder of it at once would
            // only double the work, and the second read of it decodes on its own anyway.
            const bool already = std::any_of(pending().begin(), pending().end(),
                                             [&](const std::unique_ptr<PrefetchedImage>& image) {
                                                 return image->path() == path;
                                             });
            if (already) continue;
            std::unique_ptr<PrefetchedImage> image = PrefetchedImage::start(path);
            if (image) pending().push_back(std::move(image));
        }
    } catch (...) {
        raise_cpp_exception(std::current_exception());
        return nullptr;
    }
    Py_RETURN_NONE;
}

std::unique_ptr<PrefetchedImage> claim_prefetched(const std::string& path) {
    auto& decodes = pending();
    auto found = std::find_if(
        decodes.begin(), decodes.end(),
        [&](const std::unique_ptr<PrefetchedImage>& image) { return image->path() == path; });
    if (found == decodes.end()) return nullptr;
    std::unique_ptr<PrefetchedImage> image = std::move(*found);
    decodes.erase(found);
    return image;
}
