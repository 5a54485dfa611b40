// Clients against real servers: every method of the seven interfaces, from
// synchronous and asynchronous clients to synchronous and asynchronous
// implementations, and failures of the implementation as the client sees them.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "../yrk/entity_test_support.h"
#include "../yrk_server/ServerTestSupport.h"
#include "qam/QamException.h"
#include "qelif/yrk/QelExceptionImpl.h"

#define E2E_DECLARE_FACTORIES(I, Hash, Methods)                                                              \
    extern "C" ::vorel::I##Async* generated_yrk_Client_vorel_##I##Async(                                     \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);                     \
    extern "C" ::vorel::I##Sync* generated_yrk_Client_vorel_##I##Sync(                                       \
        const ::vek::qam::Uri&, const std::vector<std::shared_ptr<::vek::qam::rr::qos::QoS>>&,               \
        const ::vek::qam::Qam::Properties&, const std::shared_ptr<::vek::qam::YrkQam>&);
VOREL_COMMAND_INTERFACES(E2E_DECLARE_FACTORIES)

namespace {

template <class Impl>
std::shared_ptr<Impl> sampleEntity() {
    auto message = std::make_shared<typename Impl::Message>();
    int counter = 3;
    entity_test::fillAll(*message, counter);
    return std::make_shared<Impl>(message);
}

template <class T> T sampleValue();
template <> double sampleValue<double>() { return 6.5; }
template <> bool sampleValue<bool>() { return true; }
template <class E> E highestOf();
template <> vorel::AltForwardCommandId highestOf() { return static_cast<vorel::AltForwardCommandId>(28); }
template <> vorel::AzForwardCommandId highestOf() { return static_cast<vorel::AzForwardCommandId>(35); }

std::string resultOf(std::string value) { return value; }
std::string resultOf(vek::qam::future<std::string> future) {
    if (future.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready)
        return "<no result>";
    return future.get();
}

#define E2E_ARGUMENT_NONE(Type, field)
#define E2E_ARGUMENT_VALUE(Type, field) auto field = sampleValue<Type>();
#define E2E_ARGUMENT_STRING(Type, field) std::string field = "text \xc3\xa4 " #field;
#define E2E_ARGUMENT_ENUM(Type, field) auto field = highestOf<::vorel::Type>();
#define E2E_ARGUMENT_ENTITY(Type, field) auto field = sampleEntity<::vorel::yrk::Type##Impl>();

#define E2E_METHOD(I, N, M, member, Kind, Type, field, fieldLower)                                        \
    {                                                                                                     \
        SCOPED_TRACE(#I "." #M);                                                                          \
        E2E_ARGUMENT_##Kind(Type, field)                                                                  \
        std::string expected = test::Script::echo(#M, TEST_ENCODE_##Kind(I, M, Type, field, fieldLower)); \
        EXPECT_EQ(resultOf(client.M(VOREL_ARG(Kind, field))), expected);                                  \
    }

#define E2E_INTERFACE(I, Hash, Methods)               \
    template <class C>                                \
    void callEvery##I##Method(C& client) {            \
        Methods(E2E_METHOD)                           \
    }
VOREL_COMMAND_INTERFACES(E2E_INTERFACE)

class EndToEnd : public ::testing::TestWithParam<test::Form> {
protected:
    void TearDown() override { test::script().reset(); }

    template <class C, class Factory>
    std::unique_ptr<C> client(Factory factory, const std::string& service, const test::Server& server) {
        return std::unique_ptr<C>(
            factory(vek::qam::Uri("yrk://" + server.endpoint + "/" + service), {}, {}, qam));
    }

    std::shared_ptr<vek::qam::YrkQam> qam = vek::qam::YrkQam::create();
};

TEST_P(EndToEnd, EveryMethodReachesTheImplementationAndReturnsItsResult) {
    test::Server server(GetParam());
#define E2E_RUN(I, Hash, Methods)                                                                 \
    {                                                                                             \
        auto asyncClient = client<vorel::I##Async>(generated_yrk_Client_vorel_##I##Async, #I, server); \
        callEvery##I##Method(*asyncClient);                                                       \
        auto syncClient = client<vorel::I##Sync>(generated_yrk_Client_vorel_##I##Sync, #I, server);    \
        callEvery##I##Method(*syncClient);                                                        \
    }
    VOREL_COMMAND_INTERFACES(E2E_RUN)
#undef E2E_RUN
}

TEST_P(EndToEnd, FailuresOfTheImplementationReachTheCaller) {
    test::Server server(GetParam());
    auto sync = client<vorel::AltCmdsSync>(generated_yrk_Client_vorel_AltCmdsSync, "AltCmds", server);
    auto async = client<vorel::AltCmdsAsync>(generated_yrk_Client_vorel_AltCmdsAsync, "AltCmds", server);
    struct Case {
        const char* name;
        boost::exception_ptr failure;
        std::string expected;
    } cases[] = {
        {"qel exception", boost::copy_exception(qelif::yrk::QelExceptionImpl(qelif::QelException("brake fault"))),
         "QelException:brake fault"},
        {"plain exception", boost::copy_exception(std::runtime_error("motor hot")),
         "UnhandledRemoteException:Code:7 Message:motor hot"},
    };
    for (const auto& c : cases) {
        auto failure = c.failure;
        test::script().sync = [failure](const std::string&, const std::string&) -> std::string {
            boost::rethrow_exception(failure);
        };
        test::script().async = [failure](const std::string&, const std::string&) {
            return boost::make_exceptional_future<std::string>(failure);
        };
        for (int viaAsync = 0; viaAsync < 2; ++viaAsync) {
            std::string outcome;
            try {
                outcome = "value:" + (viaAsync ? async->Reset().get() : sync->Reset());
            } catch (const qelif::QelException& e) {
                outcome = "QelException:" + e.getDesc();
            } catch (const vek::qam::UnhandledRemoteException& e) {
                outcome = std::string("UnhandledRemoteException:") + e.what();
            } catch (const std::exception& e) {
                outcome = std::string("other:") + e.what();
            }
            EXPECT_EQ(outcome, c.expected) << c.name << (viaAsync ? " async client" : " sync client");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, EndToEnd, ::testing::Values(test::Form::Sync, test::Form::Async),
                         [](const auto& info) { return info.param == test::Form::Sync ? "Sync" : "Async"; });

}  // namespace
