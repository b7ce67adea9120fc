/* runtime/src/frames.cpp: memory for the frames of coroutine bodies, kept for reuse */
#include <kerlox_rt/coroutine.h>
#include <new>
#ifdef KERLOX_SANITIZE_BUILD
#include <sanitizer/asan_interface.h>
#endif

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

// Both builds reuse frames; the sanitizer build poisons a kept one until it is handed out again, so that a use of
// a freed frame is still reported.
#ifdef KERLOX_SANITIZE_BUILD
void poison(void *frame, size_t size) { ASAN_POISON_MEMORY_REGION(frame, size); }
void unpoison(void *frame, size_t size) { ASAN_UNPOISON_MEMORY_REGION(frame, size); }
#else
void poison(void *, size_t) {}
void unpoison(void *, size_t) {}
#endif

} // namespace

void *allocate_frame(size_t size) {
    size_t size_class = (size - 1) / granule;
    if (size_class >= size_classes)
        return ::operator new(size);
    if (FreeFrame *frame = free_frames[size_class]) {
        unpoison(frame, (size_class + 1) * granule);
        free_frames[size_class] = frame->next;
        --free_counts[size_class];
        return frame;
    }
    return ::operator new((size_class + 1) * granule);
}

void release_frame(void *frame, size_t size) noexcept {
    size_t size_class = (size - 1) / granule;
    if (size_class >= size_classes || free_counts[size_class] == kept_per_class) {
        ::operator delete(frame);
        return;
    }
    auto *kept = static_cast<FreeFrame *>(frame);
    kept->next = free_frames[size_class];
    free_frames[size_class] = kept;
    ++free_counts[size_class];
    poison(kept, (size_class + 1) * granule);
}

} // namespace kx
