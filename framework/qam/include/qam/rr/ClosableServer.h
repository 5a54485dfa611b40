#pragma once
// What a server of the core offers besides Server: a way to stop serving,
// for every holder at once. The Python layer closes the servers Python
// obtained when the interpreter ends; a server without it goes on serving.
namespace vek::qam::rr {

class ClosableServer {
public:
    virtual ~ClosableServer() = default;
    // The request being handled finishes; later ones are not read.
    virtual void close() = 0;
};

}  // namespace vek::qam::rr
