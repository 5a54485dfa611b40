// The client role: subscribes to the axis position with a listener and to its
// status with a most-recent-value subscriber, then drives the axis with a
// synchronous and an asynchronous AltCmds client.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "example.h"
#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Subscriber.h"
#include "qam/rr/qos/QoS.h"
#include "qelif/CommonSvParameters.h"
#include "qelif/QelException.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

namespace example {

namespace {

using namespace std::chrono_literals;
using vek::qam::ps::DataEvent;
using vek::qam::ps::Subscriber;

// Waits until pred() holds or the time is up.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

int runClient(const Endpoints& endpoints) {
    vek::qam::ZocFactory factory;

    // Subscribe first, so no publication of the moves below is missed.
    auto positions = factory.getSubscriber<vorel::AltAz>(endpoints.position, {}, {});
    auto status = factory.getMrvSubscriber<vorel::AltSv>(endpoints.status, {}, {});
    std::atomic<int> received{0};
    auto listener = positions->subscribeAsync(
        vek::qam::ps::DataEventFilter<vorel::AltAz>(),
        Subscriber<vorel::AltAz>::Callback([&received](Subscriber<vorel::AltAz>&, const DataEvent<vorel::AltAz>& e) {
            if (!e.hasValidData())
                return;
            std::printf("client: listener got AltAz{alt %g, az %g} (source time %.3f)\n", e.getData()->getAlt(),
                        e.getData()->getAz(), e.getSourceTimestamp());
            ++received;
        }));
    std::printf("client: subscribed to %s and %s\n", endpoints.position.c_str(), endpoints.status.c_str());

    const std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>> qos{
        std::make_shared<vek::qam::rr::qos::ReplyTime>(5000ms)};
    auto sync = factory.getClient<vorel::AltCmdsSync>(endpoints.commands, qos, {});
    auto async = factory.getClient<vorel::AltCmdsAsync>(endpoints.commands, qos, {});
    // The server may still be starting. Requests are never kept for a server
    // that is not there yet, so the first call waits for the connection.
    auto syncConnected = sync->asyncConnect();
    auto asyncConnected = async->asyncConnect();
    for (int i = 0; !(syncConnected.is_ready() && asyncConnected.is_ready()); ++i) {
        if (i == 1000)
            throw std::runtime_error("no connection to " + endpoints.commands);
        std::this_thread::sleep_for(10ms);
    }

    auto call = [](const char* what, auto&& command) {
        std::printf("client: -> %s\n", what);
        try {
            std::printf("client: <- %s: \"%s\"\n", what, command().c_str());
        } catch (const qelif::QelException& e) {
            std::printf("client: <- %s: QelException \"%s\"\n", what, e.getDesc().c_str());
        }
    };

    call("Reset (sync)", [&] { return sync->Reset(); });
    call("Move(5) before Enable (sync)", [&] { return sync->Move(5.0); });
    call("Enable (sync)", [&] { return sync->Enable(); });
    call("InitEncoders (sync)", [&] { return sync->InitEncoders(); });
    call("ForwardCommand(ALD_LG_WC_MOVE_VELOCITY) (sync)",
         [&] { return sync->ForwardCommand(static_cast<vorel::AltForwardCommandId>(1)); });

    // Asynchronous calls run side by side; their futures settle later.
    std::printf("client: -> Move(10) and MoveVelocity(0.5) (async)\n");
    auto moved = async->Move(10.0);
    auto velocity = async->MoveVelocity(0.5);
    std::printf("client: <- Move (async): \"%s\"\n", moved.get().c_str());
    std::printf("client: <- MoveVelocity (async): \"%s\"\n", velocity.get().c_str());

    // Each subscriber's connection completes in the background, each in its
    // own time: repeat the move until both the position and the status arrive.
    bool gotPosition = false;
    decltype(status->readMostRecent(300ms)) latest;
    for (int attempt = 0; attempt < 5 && !(gotPosition && !latest.empty()); ++attempt) {
        call("Move(20) (sync)", [&] { return sync->Move(20.0); });
        gotPosition = waitFor([&] { return received.load() > 0; }, 1000ms);
        latest = status->readMostRecent(300ms);
    }

    for (const auto& sv : latest)
        std::printf("client: most recent AltSv{state %s, angle %g, inposition %d, display \"%s\"}\n",
                    sv->getState().c_str(), sv->getAngle(), sv->getInposition(),
                    sv->getCommon()->getDisplay_value().c_str());

    call("Disable (sync)", [&] { return sync->Disable(); });

    listener->close();
    positions->close();
    status->close();
    std::printf("client: received %d AltAz samples and %zu AltSv values\n", received.load(), latest.size());
    return gotPosition && !latest.empty() ? 0 : 1;
}

}  // namespace example
