#pragma once
// ThreadOwned<T>: at most one T per thread, deleted when its thread ends.
//
// Used in place of a thread_local object with a destructor. The Windows build's thread-local
// storage is emulated, and at a thread's end the emulation may free a thread_local's memory
// before that object's destructor runs: the destructor then read freed memory (a unique_ptr
// that "held" a connection made of a later string's bytes, now and then a crash). A
// thread-specific key keeps only a pointer, and its destructor is handed the pointer itself.
// POSIX threads are there on both systems (the Windows toolchain's threads are built on them).

#include <pthread.h>

namespace varnik {

template <class T> class ThreadOwned {
public:
  ThreadOwned() {
    pthread_key_create(&key_, [](void *p) { delete static_cast<T *>(p); });
  }
  // Lives as long as the process: threads may still end after a static one would be destroyed.
  ThreadOwned(const ThreadOwned &) = delete;
  ThreadOwned &operator=(const ThreadOwned &) = delete;

  // get(): this thread's T, or nullptr when it has none.
  T *get() const { return static_cast<T *>(pthread_getspecific(key_)); }
  // release(): takes this thread's T out of the slot; the caller owns it.
  T *release() {
    T *p = get();
    pthread_setspecific(key_, nullptr);
    return p;
  }
  // reset(p): deletes this thread's T and keeps p (owned from now on) in its place.
  void reset(T *p = nullptr) {
    T *old = get();
    if (old == p) return;
    pthread_setspecific(key_, p);
    delete old;
  }

private:
  pthread_key_t key_{};
};

} // namespace varnik
