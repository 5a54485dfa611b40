/*
 * Implements the YrkQam core and the frame helpers that the subscriber tests link against, all
 * backed by one process-wide State. registerSubscriber builds a connected inproc PAIR of sockets,
 * gives one end to the subscriber and keeps the other as the peer that fake::send writes into.
 * fake::deliver then runs the subscriber's events callback on the EventThread, the same thread
 * that runs the confirmations posted by registration and unregistration. State lives for the whole
 * process, so each test must call fake::reset first. Entry points the tests do not script throw
 * std::logic_error.
 */
#include "FakeSubscriberCore.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/YrkFrames.h"

namespace {

// The event thread of the fake core: runs posted jobs in order.
class EventThread {
public:
    // The thread is the last member, so the mutex, condition variable, queue and flag are already
    // built when it starts run().
    EventThread() : thread_([this] { run(); }) {}
    // Sets stopping_ under the lock and then joins; run() still drains every queued job first,
    // since it exits only when the queue is empty.
    ~EventThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // True only inside a posted job, which is how onEventThread tells the core's thread from a
    // test thread.
    bool current() const { return std::this_thread::get_id() == thread_.get_id(); }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            // The predicate guards against spurious wakeups and against a notify that came before
            // this wait began.
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // An empty queue is reached here only once stopping_ is set.
            if (jobs_.empty()) {
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs unlocked so it can post further jobs, such as an UNREGISTERED
            // confirmation posted from inside an events callback, which then runs after it.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Members are destroyed in reverse order, so events joins its thread before the sockets and the
// context go, and every pending job finishes first.
struct State {
    std::mutex mutex;
    fake::Script script;
    fake::Record record;
    // All sockets come from this one context, because an inproc endpoint is reachable only within
    // its own context.
    zmq::context_t context;
    // Shared, because the subscriber holds the same socket; reset drops only this reference.
    std::shared_ptr<zmq::socket_t> subscriberSocket;
    std::unique_ptr<zmq::socket_t> peer;
    // Weak, so the fake never keeps a subscriber's handler alive; lastHandlerAlive reads its
    // expiry.
    std::weak_ptr<vek::qam::EventsHandler> handler;
    EventThread events;
};

State& state() {
    // A function-local static built on first use and shared by every test in the process, which is
    // why tests call reset.
    static State s;
    return s;
}

}  // namespace

namespace fake {

// Leaves queued event jobs alone, so a confirmation posted before reset can still run, against a
// handler that the job locks itself.
void reset(const Script& script) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.script = script;
    s.record = Record{};
    s.subscriberSocket.reset();
    s.peer.reset();
    s.handler.reset();
}

Record record() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Returns a copy, so later calls do not change what the test holds.
    return s.record;
}

bool lastHandlerAlive() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return !s.handler.expired();
}

// Needs a registration since the last reset, because peer is null otherwise. Every frame but the
// last carries sndmore, so {topic, header, data} arrives as one three-part message.
void send(const std::vector<std::string>& frames) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        s.peer->send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

// Copies handler and socket under the lock and releases it before posting, so the callback can
// call back into the fake, for example unregisterSubscriber, without deadlock.
void deliver(vek::qam::YrkQamEvent event) {
    auto& s = state();
    std::weak_ptr<vek::qam::EventsHandler> handler;
    std::shared_ptr<zmq::socket_t> socket;
    {
        std::lock_guard lock(s.mutex);
        handler = s.handler;
        socket = s.subscriberSocket;
    }
    std::promise<void> done;
    // Capturing by reference works because this function blocks on done until the job has
    // finished; a caller on the event thread itself would wait on a job queued behind it.
    s.events.post([&] {
        try {
            // An expired handler means the subscriber is gone; the job then only signals done,
            // which the late REGISTERED in the timeout test relies on.
            if (auto h = handler.lock()) {
                h->events(socket, event);
            }
        } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        }
        done.set_value();
    });
    done.get_future().wait();
}

bool messagePending() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // unregisterSubscriber leaves subscriberSocket set, so this also answers after close; the
    // foreign-topic cases rely on it reporting the unread rest of a message.
    return (s.subscriberSocket->get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
}

}  // namespace fake

namespace vek::qam {

struct YrkQam::Impl {};

YrkQam::YrkQam(Properties defaults) : Qam("yrk", std::move(defaults)) {}
YrkQam::~YrkQam() = default;

std::shared_ptr<YrkQam> YrkQam::create(Properties defaults) {
    return std::shared_ptr<YrkQam>(new YrkQam(std::move(defaults)));
}

// The same context that the fake's PAIR sockets use.
zmq::context_t& YrkQam::context() { return state().context; }
bool YrkQam::onEventThread() const { return state().events.current(); }
// Each unscripted entry point throws, so a subscriber path that reaches one fails the test instead
// of passing unnoticed.
std::unique_ptr<zmq::socket_t> YrkQam::createDealer() { throw std::logic_error("not scripted"); }
void YrkQam::registerClient(const std::string&, const Uri&, std::weak_ptr<EventsHandler>, const Properties&) {
    throw std::logic_error("not scripted");
}
void YrkQam::unregisterClient(const std::string&, std::weak_ptr<EventsHandler>, std::shared_ptr<zmq::socket_t>) {
    throw std::logic_error("not scripted");
}
std::shared_ptr<PublicationSocket> YrkQam::registerPublisher(const std::string&, const std::string&,
                                                             std::weak_ptr<EventsHandler>&, const Properties&) {
    throw std::logic_error("not scripted");
}
void YrkQam::unregisterPublisher(const std::string&, const std::string&, std::weak_ptr<EventsHandler>&) {
    throw std::logic_error("not scripted");
}

void YrkQam::registerSubscriber(const Uri&, const std::string&, std::weak_ptr<EventsHandler>& handler) {
    auto& s = state();
    static std::atomic<int> serial{0};
    const std::string endpoint = "inproc://fake-subscription-" + std::to_string(++serial);
    std::shared_ptr<zmq::socket_t> socket;
    bool confirm;
    {
        std::lock_guard lock(s.mutex);
        // socketGiven is always false here; handlerLive records whether the subscriber's handler
        // could be locked at registration.
        s.record.registrations.push_back({false, !handler.expired()});
        s.subscriberSocket = std::make_shared<zmq::socket_t>(s.context, zmq::socket_type::pair);
        // Linger 0 lets the sockets close without waiting on unsent messages, so destroying them
        // or the context does not block.
        s.subscriberSocket->set(zmq::sockopt::linger, 0);
        // The peer connects in the same locked section, so the pair is linked before
        // registerSubscriber returns and a test can send at once.
        s.subscriberSocket->bind(endpoint);
        s.peer = std::make_unique<zmq::socket_t>(s.context, zmq::socket_type::pair);
        s.peer->set(zmq::sockopt::linger, 0);
        s.peer->connect(endpoint);
        // Replaces the previous registration's socket, peer and handler; only the latest
        // registration is reachable through send, deliver and messagePending.
        s.handler = handler;
        socket = s.subscriberSocket;
        confirm = s.script.confirmRegistration;
    }
    // With confirmRegistration false no REGISTERED ever comes, which the timeout tests use. The
    // event is posted rather than called, so the subscriber gets it on the event thread after this
    // call has returned.
    if (confirm) {
        std::weak_ptr<EventsHandler> target = handler;
        s.events.post([target, socket]() mutable {
            if (auto h = target.lock()) {
                h->events(socket, REGISTERED);
            }
        });
    }
}

void YrkQam::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) {
    auto& s = state();
    bool confirm;
    {
        std::lock_guard lock(s.mutex);
        // handlerLive is false when the unregistration comes from a destructor whose handler has
        // already expired.
        s.record.unregistrations.push_back({socket != nullptr, !handler.expired()});
        confirm = s.script.confirmUnregistration;
    }
    // There is no confirmation for an expired handler or with confirmUnregistration off. Called
    // from inside an events job, the posted UNREGISTERED runs only after that job returns.
    if (confirm && !handler.expired()) {
        std::weak_ptr<EventsHandler> target = handler;
        std::shared_ptr<zmq::socket_t> given = socket;
        s.events.post([target, given]() mutable {
            if (auto h = target.lock()) {
                h->events(given, UNREGISTERED);
            }
        });
    }
}

std::shared_ptr<rr::YrkServer> YrkQam::getServer(const Uri&) { throw std::logic_error("not scripted"); }
std::shared_ptr<rr::Server> YrkQam::getServer(const std::string&) { throw std::logic_error("not scripted"); }
void* YrkQam::callPubSubFactory(void*, const std::string&, const PsQosList&, const Properties&) {
    throw std::logic_error("not scripted");
}
void* YrkQam::callClientFactory(void*, const std::string&, const RrQosList&, const Properties&) {
    throw std::logic_error("not scripted");
}

bool YrkUriHelper::isPubSubUri(const Uri& uri) { return uri.scheme() == "yrk" && uri.path().size() > 1; }

namespace util {

// XORs each byte into the hash and then multiplies, with unsigned 32-bit wraparound; the empty
// string returns the start value unchanged.
std::uint32_t topicNameHash(const std::string& name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// Copies two 32-bit values in host byte order, 8 bytes in all: bytes 0–3 hold the topic hash and
// bytes 4–7 hold YRK_VERSION.
std::string createFrame0(unsigned int topicIdHash) {
    std::string frame(8, '\0');
    const std::uint32_t values[2] = {topicIdHash, YrkQam::YRK_VERSION};
    std::memcpy(frame.data(), values, 8);
    return frame;
}

// Writes two lowercase hex digits per byte, e.g. bytes 0x0a 0xff give "0aff"; setw resets after
// each insertion, so it is set again on every turn.
std::string hexStr(const std::string& bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes) {
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    }
    return out.str();
}

// An 8-byte topic frame gives a 16-character id.
std::string getSubscriberId(const std::string& topicIdFrame) { return hexStr(topicIdFrame); }

// recv without flags blocks; if it returns an empty result, no message was taken, and that becomes
// a QamException.
void readFrame(zmq::socket_t& socket, zmq::message_t& frame) {
    if (!socket.recv(frame, zmq::recv_flags::none)) {
        throw QamException("no frame");
    }
}

std::string readFrame(zmq::socket_t& socket) {
    zmq::message_t frame;
    readFrame(socket, frame);
    return frame.to_string();
}

// This overload checks a frame that was already read; the socket overload asks rcvmore about the
// last frame received on the socket.
void requireMoreFrames(const zmq::message_t& frame) {
    if (!frame.more()) {
        throw QamException("message has no further frame");
    }
}

void requireMoreFrames(zmq::socket_t& socket) {
    if (!socket.get(zmq::sockopt::rcvmore)) {
        throw QamException("message has no further frame");
    }
}

// Reads and drops the remaining parts of the current multipart message, so the next recv starts at
// a new message; it does nothing after a last frame.
void discardFrames(zmq::socket_t& socket) {
    while (socket.get(zmq::sockopt::rcvmore)) {
        zmq::message_t frame;
        (void)socket.recv(frame, zmq::recv_flags::none);
    }
}

// Only the port is checked; both flags are ignored.
void checkYrkUri(const Uri& uri, bool, bool) {
    if (uri.port_number() == 0) {
        throw QamException("Uri " + uri.string() + " has no port");
    }
}

}  // namespace util
}  // namespace vek::qam
