/* runtime/src/frames.cpp: memory for the frames of coroutine bodies, kept for reuse */
#include <kerlox_rt/coroutine.h>
#include <new>

namespace kx {

namespace {

// Frames are made and ended only with the interpreter lock held, so the lists need no lock of their own.
constexpr size_t granule = 64;         // frame sizes are rounded up to a multiple of this
constexpr size_t size_classes = 32;    // frames up to 2 KiB are kept
constexpr size_t kept_per_class = 32;

struct FreeFrame {
    FreeFrame *next;
};
FreeFrame *free_frames[size_classes] = {};
size_t free_counts[size_classes] = {};

#ifdef KERLOX_SANITIZE_BUILD
// The sanitizers see every frame made and ended only when none is reused.
constexpr bool reuse = false;
#else
constexpr bool reuse = true;
#endif

} // namespace

void *allocate_frame(size_t size) {
    size_t size_class = (size - 1) / granule;
    if (!reuse || size_class >= size_classes)
        return ::operator new(size);
    if (FreeFrame *frame = free_frames[size_class]) {
        free_frames[size_class] = frame->next;
        --free_counts[size_class];
        return frame;
    }
    return ::operator new((size_class + 1) * granule);
}

void release_frame(void *frame, size_t size) noexcept {
    size_t size_class = (size - 1) / granule;
    if (!reuse || size_class >= size_classes) {
        ::operator delete(frame);
        return;
    }
    if (free_counts[size_class] == kept_per_class) {
        ::operator delete(frame);
        return;
    }
    auto *kept = static_cast<FreeFrame *>(frame);
    kept->next = free_frames[size_class];
    free_frames[size_class] = kept;
    ++free_counts[size_class];
}

} // namespace kx
