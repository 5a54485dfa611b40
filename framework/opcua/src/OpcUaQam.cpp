#include "qam/OpcUaQam.h"

#include <exception>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/util/ProcessEnd.h"

namespace vek::qam {

namespace {

const bool registered = [] {
    ZocFactory::registerMiddleware("opcua", [] { return std::static_pointer_cast<Qam>(OpcUaQam::create()); });
    return true;
}();

using PubSubFactory = void* (*)(const Uri&, const Qam::PsQosList&, const Qam::Properties&,
                                const std::shared_ptr<OpcUaQam>&);

}  // namespace

std::shared_ptr<OpcUaQam> OpcUaQam::create(Properties defaults) {
    // Let go of last in a forked child, the core is left: its teardown would
    // join a loop thread the child does not have.
    return std::shared_ptr<OpcUaQam>(new OpcUaQam(std::move(defaults)), [](OpcUaQam* core) {
        if (!core->inForkedChild())
            delete core;
    });
}

OpcUaQam::OpcUaQam(Properties defaults)
    : Qam("opcua", std::move(defaults)), work(boost::asio::make_work_guard(ioContext)) {
    loop = std::thread([this] {
        // Never destroyed: this thread may end while the process's statics go.
        static const auto* const logger =
            new log4cplus::Logger(log4cplus::Logger::getInstance("zoc.qam.opcua.client"));
        for (;;) {
            try {
                // One handler at a time, each while the process's end waits
                // for it; a turn without a handler ends within a slice.
                for (;;) {
                    const util::ProcessEnd::Busy busy;
                    if (!busy) {
                        loopParking.parkUnlessStopped();
                        return;
                    }
                    if (ioContext.stopped())
                        return;
                    ioContext.run_one_for(std::chrono::milliseconds(10));
                }
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(*logger, "exception on the OPC UA event loop: " << e.what());
            } catch (...) {
                if (!std::current_exception())
                    throw;  // a forced unwind (the thread is being ended) must go on
                LOG4CPLUS_ERROR(*logger, "unknown exception on the OPC UA event loop");
            }
        }
    });
}

OpcUaQam::~OpcUaQam() {
    work.reset();
    ioContext.stop();
    // Released by a handler of its own loop, or at the process's end, when the
    // loop may be parked for good (see ProcessEnd).
    if (std::this_thread::get_id() == loop.get_id() || util::ProcessEnd::ending())
        loop.detach();
    else
        loopParking.stopAndJoin(loop);
}

std::shared_ptr<util::OpcUaClient> OpcUaQam::getClient(const std::string& endpoint, const Properties&) {
    refuseInForkedChild();
    std::lock_guard<std::mutex> lock(clientsMutex);
    auto& slot = clients[endpoint];
    if (auto client = slot.lock())
        return client;
    auto client = std::make_shared<util::OpcUaClient>(endpoint);
    slot = client;
    return client;
}

void OpcUaQam::refuseInForkedChild() const {
    if (inForkedChild())
        throw IllegalStateException("The OPC UA core was made in process " + std::to_string(process) +
                                    ", which this process was forked from: a forked child cannot use it or what "
                                    "was made with it. Make OPC UA entities in a process of its own (spawn, or fork "
                                    "before the first use)");
}

void* OpcUaQam::callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                                  const Properties& properties) {
    auto self = std::static_pointer_cast<OpcUaQam>(shared_from_this());
    return reinterpret_cast<PubSubFactory>(fn)(Uri(uri), qos, properties, self);
}

bool OpcUaUriHelper::isPubSubUri(const Uri& uri) { return uri.scheme() == "opc.tcp" && !uri.host().empty(); }

}  // namespace vek::qam
