/*
 * Stands in, for tests, for the YRK core functions the publishers call and for the frame helpers,
 * all driven by one script and one record that are shared by the whole process and guarded by a
 * mutex. A registration call is recorded, may throw as the script says, and hands back a DEALER
 * connected to the script's endpoint. Confirmations are posted to an EventLoop whose thread calls
 * the handler's events() once the scripted delay has passed, and a counter of undelivered events
 * lets quiesce() wait for that thread. Calls the publisher tests do not script throw
 * std::logic_error.
 */
#include "FakeYrkCore.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/YrkFrames.h"

namespace fake {
namespace {

std::mutex stateMutex;
// Raised by post() before an event is queued and lowered only after the event thread has finished
// the handler call and let go of the handler; quiesce() polls this count.
std::atomic<int> outstandingEvents{0};
Script currentScript;
Record currentRecord;

}  // namespace

void reset(const Script& s) {
    std::lock_guard lock(stateMutex);
    currentScript = s;
    currentRecord = Record{};
}

Script script() {
    std::lock_guard lock(stateMutex);
    return currentScript;
}

Record record() {
    std::lock_guard lock(stateMutex);
    return currentRecord;
}

void quiesce() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outstandingEvents.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace fake

namespace vek::qam {

// One event thread delivering delayed events through weak handlers. The
// thread shares the queue, so that it can outlive the core when a handler it
// calls releases the core's last owner.
struct EventLoop {
    std::mutex mutex;
    std::condition_variable wake;
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::weak_ptr<EventsHandler> handler;
        YrkQamEvent event;
    };
    std::deque<Pending> pending;
    bool stopping = false;

    // Events are delivered in posting order: the due time of the front entry holds back every
    // entry behind it, even one that is due sooner. After each wait the queue is looked at again,
    // since a wake-up may come from a new post, from a stop or spuriously.
    void run() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (pending.empty()) {
                wake.wait(lock);
                continue;
            }
            auto next = pending.front();
            if (std::chrono::steady_clock::now() < next.due) {
                wake.wait_until(lock, next.due);
                continue;
            }
            pending.pop_front();
            // The handler runs with the lock released, so it can post events or destroy the core,
            // whose destructor takes this mutex, without deadlocking.
            lock.unlock();
            if (auto h = next.handler.lock()) {
                std::shared_ptr<zmq::socket_t> none;
                h->events(none, next.event);
            }
            // Both the strong and the weak reference are gone before the count drops, so quiesce()
            // cannot return while this thread still keeps the handler alive.
            next.handler.reset();
            --fake::outstandingEvents;
            lock.lock();
        }
    }
};

struct YrkQam::Impl {
    zmq::context_t context;
    std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
    std::thread thread;

    Impl() : thread([loop = loop] { loop->run(); }) {}
    ~Impl() {
        {
            std::lock_guard lock(loop->mutex);
            loop->stopping = true;
        }
        loop->wake.notify_all();
        // When a handler releases the last owner of the YrkQam, this destructor runs on the event
        // thread itself; joining would throw, so the thread is detached instead and leaves run()
        // once it sees stopping. Because the thread shares the loop, the loop outlives Impl.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }

    // The event is counted before it is queued, so quiesce() cannot return in the gap before the
    // thread picks it up; the delay is measured from this call.
    void post(std::weak_ptr<EventsHandler> handler, YrkQamEvent event, std::chrono::milliseconds delay) {
        ++fake::outstandingEvents;
        {
            std::lock_guard lock(loop->mutex);
            loop->pending.push_back({std::chrono::steady_clock::now() + delay, std::move(handler), event});
        }
        loop->wake.notify_all();
    }
};

YrkQam::YrkQam(Properties defaults) : Qam("yrk", std::move(defaults)), impl_(std::make_unique<Impl>()) {}
YrkQam::~YrkQam() = default;

std::shared_ptr<YrkQam> YrkQam::create(Properties defaults) {
    return std::shared_ptr<YrkQam>(new YrkQam(std::move(defaults)));
}

zmq::context_t& YrkQam::context() { return impl_->context; }
// The fake has no event thread of its own.
bool YrkQam::onEventThread() const { return false; }

// A counter shared by the whole process gives each dealer a distinct routing id (fake-dealer-1,
// fake-dealer-2, …), whichever core made it.
std::unique_ptr<zmq::socket_t> YrkQam::createDealer() {
    auto socket = std::make_unique<zmq::socket_t>(impl_->context, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::linger, 0);
    static std::atomic<int> serial{0};
    socket->set(zmq::sockopt::routing_id, "fake-dealer-" + std::to_string(++serial));
    const auto s = fake::script();
    if (!s.dealerEndpoint.empty())
        socket->connect(s.dealerEndpoint);
    std::lock_guard lock(fake::stateMutex);
    ++fake::currentRecord.dealersCreated;
    return socket;
}

void YrkQam::registerClient(const std::string&, const Uri&, std::weak_ptr<EventsHandler>, const Properties&) {
    throw std::logic_error("not scripted");
}
void YrkQam::unregisterClient(const std::string&, std::weak_ptr<EventsHandler>, std::shared_ptr<zmq::socket_t>) {
    throw std::logic_error("not scripted");
}

// The call is recorded, together with whether the handler was still alive, before the script can
// make it throw, so a refused registration still appears in the record.
std::shared_ptr<PublicationSocket> YrkQam::registerPublisher(const std::string& endpoint, const std::string& identity,
                                                             std::weak_ptr<EventsHandler>& handler,
                                                             const Properties&) {
    const auto s = fake::script();
    {
        std::lock_guard lock(fake::stateMutex);
        fake::currentRecord.registrations.push_back({endpoint, identity, !handler.expired()});
    }
    if (s.throwOnRegister)
        throw QamException("cannot bind " + endpoint);
    // The publications go where the script sends the dealers.
    auto publication = std::make_shared<PublicationSocket>();
    publication->socket = zmq::socket_t(impl_->context, zmq::socket_type::dealer);
    publication->socket.set(zmq::sockopt::linger, 0);
    if (!s.dealerEndpoint.empty())
        publication->socket.connect(s.dealerEndpoint);
    if (s.confirmRegistration)
        impl_->post(handler, REGISTERED, s.registrationDelay);
    return publication;
}

void YrkQam::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 std::weak_ptr<EventsHandler>& handler) {
    const auto s = fake::script();
    {
        std::lock_guard lock(fake::stateMutex);
        fake::currentRecord.unregistrations.push_back({endpoint, identity, !handler.expired()});
    }
    if (s.throwOnUnregister)
        throw QamException("unregistration refused");
    // Unlike registration, this posts nothing when the handler has expired, and the confirmation
    // is never delayed.
    if (s.confirmUnregistration && !handler.expired())
        impl_->post(handler, UNREGISTERED, std::chrono::milliseconds(0));
}

void YrkQam::registerSubscriber(const Uri&, const std::string&, std::weak_ptr<EventsHandler>&) {}
void YrkQam::unregisterSubscriber(std::shared_ptr<zmq::socket_t>&, std::weak_ptr<EventsHandler>&) {}

std::shared_ptr<rr::YrkServer> YrkQam::getServer(const Uri&) { throw std::logic_error("not scripted"); }
std::shared_ptr<rr::Server> YrkQam::getServer(const std::string&) { throw std::logic_error("not scripted"); }

void* YrkQam::callPubSubFactory(void*, const std::string&, const PsQosList&, const Properties&) {
    throw std::logic_error("not scripted");
}
void* YrkQam::callClientFactory(void*, const std::string&, const RrQosList&, const Properties&) {
    throw std::logic_error("not scripted");
}

bool YrkUriHelper::isPubSubUri(const Uri& uri) {
    return uri.scheme() == "yrk" && !uri.host().empty() && uri.has_port() && uri.path().size() > 1;
}

namespace util {

// Each byte, taken unsigned, is xored in and the result multiplied by a fixed constant, wrapping
// mod 2^32, starting from a fixed basis; an empty name yields the basis itself.
std::uint32_t topicNameHash(const std::string& name) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string createFrame0(unsigned int topicIdHash) {
    std::string frame(8, '\0');
    const std::uint32_t values[2] = {topicIdHash, YrkQam::YRK_VERSION};
    std::memcpy(frame.data(), values, 8);
    return frame;
}

// The width is set again for each byte because it resets after every output: the bytes 0x0a 0xff
// give "0aff".
std::string hexStr(const std::string& bytes) {
    std::ostringstream out;
    for (unsigned char c : bytes)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
    return out.str();
}

std::string getSocketIdentity(zmq::socket_t& socket) { return socket.get(zmq::sockopt::routing_id); }

void checkYrkUri(const Uri& uri, bool, bool) {
    if (uri.port_number() == 0)
        throw QamException("Uri " + uri.string() + " has no port");
}

}  // namespace util
}  // namespace vek::qam
