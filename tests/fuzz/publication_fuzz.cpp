// A subscriber reading one publication from another process (topic-id frame,
// header, data), through the real queued and most-recent-value subscribers of
// every vorel type. The first byte picks the type and the subscriber kind; the
// rest are the frames. The subscribers register with a real YRK core (on a
// port nobody publishes on) and then read from a socket of the target, which,
// like the core, discards what a reading leaves of its message.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../vorel/yrk/entity_test_support.h"
#include "FuzzFrames.h"
#include "qam/YrkQam.h"
#include "qam/ps/YrkMrvSubscriber.h"
#include "qam/ps/YrkSubscriber.h"
#include "qam/testing/FreePort.h"
#include "qam/util/YrkFrames.h"
#include "vorel/DataTypeCatalog.h"
#include "vorel/yrk/DataEntities.h"
#include "vorel/yrk/VorelYrkTypeHashes.h"
#include "yrk.pb.h"

namespace {

std::string topicPath(const char* type) { return std::string("/fuzz/") + type; }

struct Reader {
    std::function<void()> read;  // one POLLER_READABLE, then what the application would read
    std::shared_ptr<zmq::socket_t> socket;
    std::unique_ptr<zmq::socket_t> writer;
};

struct Setup {
    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
    const int port = vek::qam::testing::freePort();
    std::vector<std::shared_ptr<void>> subscribers;
    std::vector<Reader> readers;

    template <class Subscriber>
    void add(const char* type, bool queued) {
        const vek::qam::Uri uri("yrk://127.0.0.1:" + std::to_string(port) + topicPath(type));
        auto subscriber = std::make_shared<Subscriber>(uri, std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{},
                                                       vek::qam::Qam::Properties{}, qam);
        subscriber->init();
        Reader reader;
        const std::string endpoint = "inproc://fuzz-publication-" + std::to_string(readers.size());
        reader.writer = std::make_unique<zmq::socket_t>(qam->context(), zmq::socket_type::pair);
        reader.writer->bind(endpoint);
        reader.socket = std::make_shared<zmq::socket_t>(qam->context(), zmq::socket_type::pair);
        reader.socket->connect(endpoint);
        // The subscriber now reads the target's socket, not the core's.
        std::shared_ptr<zmq::socket_t> handed = reader.socket;
        subscriber->events(handed, vek::qam::REGISTERED);
        Subscriber* raw = subscriber.get();
        reader.read = [raw, queued, socket = reader.socket] {
            std::shared_ptr<zmq::socket_t> argument = socket;
            raw->events(argument, vek::qam::POLLER_READABLE);
            if constexpr (requires { raw->read(std::size_t{}); }) {
                if (queued)
                    (void)raw->read(1000);
            }
        };
        subscribers.push_back(subscriber);
        readers.push_back(std::move(reader));
    }

    Setup() {
#define FUZZ_ADD(Type, Fields, Hash)                                                                       \
    add<vek::qam::ps::YrkSubscriber<vorel::Type, vorel::yrk::Type##Impl>>(#Type, true);                    \
    add<vek::qam::ps::YrkMrvSubscriber<vorel::Type, vorel::yrk::Type##Impl>>(#Type, false);
        VOREL_DATA_TYPES(FUZZ_ADD)
#undef FUZZ_ADD
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::selectorAndFrames(data, size);
    if (input.frames.empty())
        return 0;
    auto& s = setup();
    Reader& reader = s.readers[input.selector % s.readers.size()];
    fuzz::sendFrames(*reader.writer, input.frames);
    reader.read();
    // What the reading left of its message, or the whole message when it
    // read nothing, goes, as the core would have it.
    fuzz::drain(*reader.socket);
    return 0;
}

namespace fuzz {

std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    int index = 0;
    auto add = [&](const char* type, std::uint32_t typeHash, const std::string& dataBytes) {
        for (const char* kind : {"queued", "mrv"}) {
            const std::string frame0 =
                vek::qam::util::createFrame0(vek::qam::util::topicNameHash(topicPath(type)));
            vek::qam::yrk::rr::YrkHeader header;
            header.set_topicidhash(vek::qam::util::topicNameHash(topicPath(type)));
            header.set_typehash(typeHash);
            header.set_timestamp(1700000000.5);
            header.set_sampleseq(7);
            const std::string selector(1, static_cast<char>(index++));
            const std::string name = std::string(type) + "-" + kind;
            out.emplace_back(name, selector + joinFrames({frame0, header.SerializeAsString(), dataBytes}));
            out.emplace_back(name + "-no-data", selector + joinFrames({frame0, header.SerializeAsString()}));
            out.emplace_back(name + "-frame0-only", selector + joinFrames({frame0}));
            header.set_typehash(typeHash ^ 1);
            out.emplace_back(name + "-foreign-type",
                             selector + joinFrames({frame0, header.SerializeAsString(), dataBytes}));
        }
    };
#define FUZZ_SEED(Type, Fields, Hash)                                 \
    {                                                                 \
        generated::yrk::vorel::Type message;                          \
        int counter = 0;                                              \
        entity_test::fillAll(message, counter);                       \
        add(#Type, Hash, message.SerializePartialAsString());         \
    }
    VOREL_DATA_TYPES(FUZZ_SEED)
#undef FUZZ_SEED
    return out;
}

}  // namespace fuzz
