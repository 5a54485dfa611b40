#pragma once
// Brief watching for a flag that another thread sets, before a thread sleeps.
//
// Looks are spaced with the CPU's pause instruction, not with a system call
// each (sched_yield or poll(0) cost over a microsecond each on a
// paravirtualised guest), so the hand-off is seen within a fraction of a
// microsecond. Every 16th look yields the CPU once: on a loaded machine the
// watcher must not keep the thread it waits for (or any other) off its CPU.
#include <chrono>
#include <thread>

namespace vek::qam::util {

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#else
    asm volatile("" ::: "memory");
#endif
}

// Looks at done() until it answers true (then true) or until the clock passes
// until (then false). Never watches past until by more than 16 looks, a few
// microseconds.
template <class Done>
bool watchUntil(std::chrono::steady_clock::time_point until, Done&& done) {
    for (unsigned look = 0;; ++look) {
        if (done())
            return true;
        if (look % 16 == 0 && std::chrono::steady_clock::now() >= until)
            return false;
        if (look % 16 == 15) {
            std::this_thread::yield();
        } else {
            for (int i = 0; i < 8; ++i)
                spinPause();
        }
    }
}

}  // namespace vek::qam::util
