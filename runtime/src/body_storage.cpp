/* runtime/src/body_storage.cpp: the storage of coroutine bodies, kept for reuse once freed */
#include <kerlox_rt/coroutine.h>
#include <new>
#ifdef KERLOX_SANITIZE_BUILD
#include <sanitizer/asan_interface.h>
#endif

namespace kx {

namespace {

// Bodies are made and ended only with the interpreter lock held, so the lists need no lock of their own.
constexpr size_t granule = 64;         // sizes are rounded up to a multiple of this
constexpr size_t size_classes = 32;    // blocks up to 2 KiB are kept
constexpr size_t kept_per_class = 32;

struct FreeBlock {
    FreeBlock *next;
};
FreeBlock *free_blocks[size_classes] = {};
size_t free_counts[size_classes] = {};

// Both builds reuse blocks; the sanitizer build poisons a kept one until it is handed out again, so that a use of
// freed storage is still reported.
#ifdef KERLOX_SANITIZE_BUILD
void poison(void *storage, size_t size) { ASAN_POISON_MEMORY_REGION(storage, size); }
void unpoison(void *storage, size_t size) { ASAN_UNPOISON_MEMORY_REGION(storage, size); }
#else
void poison(void *, size_t) {}
void unpoison(void *, size_t) {}
#endif

} // namespace

void *allocate_body_storage(size_t size) {
    size_t size_class = (size - 1) / granule;
    if (size_class >= size_classes)
        return ::operator new(size);
    if (FreeBlock *block = free_blocks[size_class]) {
        unpoison(block, (size_class + 1) * granule);
        free_blocks[size_class] = block->next;
        --free_counts[size_class];
        return block;
    }
    return ::operator new((size_class + 1) * granule);
}

void release_body_storage(void *storage, size_t size) noexcept {
    size_t size_class = (size - 1) / granule;
    if (size_class >= size_classes || free_counts[size_class] == kept_per_class) {
        ::operator delete(storage);
        return;
    }
    auto *kept = static_cast<FreeBlock *>(storage);
    kept->next = free_blocks[size_class];
    free_blocks[size_class] = kept;
    ++free_counts[size_class];
    poison(kept, (size_class + 1) * granule);
}

} // namespace kx
