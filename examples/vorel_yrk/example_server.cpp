// The server role: serves AltCmds with a synchronous implementation and
// publishes the axis position (AltAz) and status (AltSv) after every move.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "example.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/rr/YrkServer.h"
#include "qelif/CommonSvParameters.h"
#include "qelif/QelException.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

namespace example {

namespace {

using namespace std::chrono_literals;

// Serves AltCmds with synchronous replies: Move is refused until Enable has run, every accepted
// Move publishes one AltAz and one AltSv sample, and Disable releases the thread blocked in
// waitUntilDisabled.
class AltAxis : public vorel::AltCmds {
public:
    // Both publishers are made here, so they exist before runServer registers the service and
    // commands can reach Move.
    AltAxis(vek::qam::ZocFactory& factory, const Endpoints& endpoints)
        : position_(factory.getPublisher<vorel::AltAz>(endpoints.position, {}, {})),
          status_(factory.getPublisher<vorel::AltSv>(endpoints.status, {}, {})) {}

    std::string ForwardCommand(vorel::AltForwardCommandId command) override {
        std::printf("server: ForwardCommand(%d)\n", static_cast<int>(command));
        return "forwarded " + std::to_string(static_cast<int>(command));
    }
    std::string SetForwardCommandParam(const std::shared_ptr<vorel::AltForwardCommandParam>& param) override {
        std::printf("server: SetForwardCommandParam(tag %d, value %g)\n", static_cast<int>(param->getTag()),
                    param->getValue());
        return "parameter set";
    }
    std::string Reset() override { return say("Reset", "reset done"); }
    std::string Enable() override {
        // enabled_ is atomic, so Move can read it without taking mutex_.
        enabled_ = true;
        return say("Enable", "enabled");
    }
    std::string Disable() override {
        say("Disable", "disabled");
        {
            // disabled_ is set under mutex_ so the predicate in waitUntilDisabled cannot miss it
            // between its check and its wait.
            std::lock_guard lock(mutex_);
            disabled_ = true;
        }
        done_.notify_all();
        return "disabled";
    }
    std::string InitEncoders() override {
        // Application errors travel to the client as the interface's exception.
        std::printf("server: InitEncoders -> refused\n");
        // Nothing is published; the client prints the exception text "encoders are busy" instead
        // of a reply.
        throw qelif::QelException("encoders are busy");
    }
    std::string Move(double position) override {
        std::printf("server: Move(%g)\n", position);
        // The client's "Move(5) before Enable" call ends here, with no samples published.
        if (!enabled_)
            throw qelif::QelException("axis not enabled");
        // Publishing comes before the reply, so both samples are sent by the time the client's
        // Move returns.
        publish(position);
        return "moved to " + std::to_string(position);
    }
    std::string MoveVelocity(double velocity) override {
        std::printf("server: MoveVelocity(%g)\n", velocity);
        return "moving at " + std::to_string(velocity);
    }

    // Returns once Disable has run or after 60 s, whichever comes first. The predicate also covers
    // a Disable that arrived before the wait began.
    void waitUntilDisabled() {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, 60s, [this] { return disabled_; });
    }

private:
    std::string say(const char* method, std::string result) {
        std::printf("server: %s\n", method);
        return result;
    }

    void publish(double position) {
        auto sample = position_->createDataEntity();
        sample->setAlt(position);
        // Azimuth mirrors altitude: Move(20) gives alt 20 and az 160.
        sample->setAz(180.0 - position);
        position_->publish(*sample, 1000ms);

        auto status = status_->createDataEntity();
        auto common = status->getCommon();
        // Seconds since the epoch as a double, with the fraction kept.
        common->setTimestamp(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        common->setQuality(true);
        common->setDisplay_value("alt " + std::to_string(position));
        status->setState("TRACKING");
        status->setAngle(position);
        status->setParked(false);
        status->setInposition(true);
        status->setFollowing(false);
        status->setIrtactive(false);
        status_->publish(*status, 1000ms);
        std::printf("server: published AltAz{alt %g, az %g} and AltSv{angle %g}\n", position, 180.0 - position,
                    position);
    }

    std::unique_ptr<vek::qam::ps::Publisher<vorel::AltAz>> position_;
    std::unique_ptr<vek::qam::ps::Publisher<vorel::AltSv>> status_;
    std::atomic<bool> enabled_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool disabled_ = false;
};

}  // namespace

int runServer(const Endpoints& endpoints) {
    vek::qam::ZocFactory factory;
    // Held by shared_ptr because registerService takes the implementation that way.
    auto axis = std::make_shared<AltAxis>(factory, endpoints);
    // getServer belongs to YrkQam, so the generic core for the command URI is cast down to it.
    auto qam = std::dynamic_pointer_cast<vek::qam::YrkQam>(factory.getQam(endpoints.commands));
    auto server = qam->getServer(vek::qam::Uri(endpoints.commands));
    server->registerService("vorel", "AltCmds", "AltCmds", axis);
    std::printf("server: serving AltCmds at %s\n", endpoints.commands.c_str());
    std::fflush(stdout);
    // The main thread stays here while the service answers on the server's own threads.
    axis->waitUntilDisabled();
    std::this_thread::sleep_for(200ms);  // let the last reply leave
    server->unregisterService("AltCmds");
    std::printf("server: done\n");
    return 0;
}

}  // namespace example
