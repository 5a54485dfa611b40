// Preloaded into every test process of a ThreadSanitizer build (see
// qam_add_test): tells ThreadSanitizer that what a thread did before it sent a
// ZeroMQ message happened before what a thread does after it received one.
//
// libzmq is not instrumented and hands messages over through lock-free queues
// and, between the processes' two ends of a TCP connection, the kernel; the
// sanitizer sees none of that ordering. Without it, a test that sets up state,
// sends a request and lets the server's thread read that state is reported
// as racing, though the message orders the two. The hand-over is modelled on
// one object for the whole process: a send orders everything before it with
// every later receive. That is coarser than ZeroMQ's per-connection order,
// never finer, so it hides no ordering that exists and adds none between
// threads that neither sent nor received.
//
// Built without the sanitizer; its annotation entries are found in the
// sanitizer's runtime, which every instrumented process has loaded.
#include <dlfcn.h>
#include <zmq.h>

#include <cstddef>

extern "C" {
void __tsan_acquire(void* address) __attribute__((weak));
void __tsan_release(void* address) __attribute__((weak));
}

namespace {

char handOver;

void beforeSend() {
    if (__tsan_release)
        __tsan_release(&handOver);
}

int afterReceive(int result) {
    if (result >= 0 && __tsan_acquire)
        __tsan_acquire(&handOver);
    return result;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int zmq_msg_send(zmq_msg_t* message, void* socket, int flags) {
    static auto real = next<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_send");
    beforeSend();
    return real(message, socket, flags);
}

int zmq_sendmsg(void* socket, zmq_msg_t* message, int flags) {
    static auto real = next<int (*)(void*, zmq_msg_t*, int)>("zmq_sendmsg");
    beforeSend();
    return real(socket, message, flags);
}

int zmq_send(void* socket, const void* buffer, size_t length, int flags) {
    static auto real = next<int (*)(void*, const void*, size_t, int)>("zmq_send");
    beforeSend();
    return real(socket, buffer, length, flags);
}

int zmq_send_const(void* socket, const void* buffer, size_t length, int flags) {
    static auto real = next<int (*)(void*, const void*, size_t, int)>("zmq_send_const");
    beforeSend();
    return real(socket, buffer, length, flags);
}

int zmq_msg_recv(zmq_msg_t* message, void* socket, int flags) {
    static auto real = next<int (*)(zmq_msg_t*, void*, int)>("zmq_msg_recv");
    return afterReceive(real(message, socket, flags));
}

int zmq_recvmsg(void* socket, zmq_msg_t* message, int flags) {
    static auto real = next<int (*)(void*, zmq_msg_t*, int)>("zmq_recvmsg");
    return afterReceive(real(socket, message, flags));
}

int zmq_recv(void* socket, void* buffer, size_t length, int flags) {
    static auto real = next<int (*)(void*, void*, size_t, int)>("zmq_recv");
    return afterReceive(real(socket, buffer, length, flags));
}

}  // extern "C"
