// A loaned entity whose loan the reader refuses to take back: the failure
// reaches the caller, and the entity leaves the subscriber's list of open
// loans all the same, so that the subscriber's close never reaches it once it
// is freed.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

#include "SubscriberTestSupport.h"
#include "qam/ps/DdsSubscriber.h"
#include "tamric/dds/DataEntities.h"

namespace vek::qam::ps {
template <class T, class ST>
struct DdsSubscriberInspector {
    using Subscriber = DdsSubscriber<T, ST>;
    using Loaned = typename Subscriber::DdsLoanedDataEntity;

    // Gives the entity's loan back behind its back and lends its sequences
    // the given storage instead, which the reader never lent: the entity's
    // own return fails.
    static eprosima::fastdds::dds::ReturnCode_t swapLoan(Subscriber& s, LoanedDataEntity<T>& entity, void** data,
                                                         void** infos) {
        auto& loaned = dynamic_cast<Loaned&>(entity);
        const auto rc = s.reader->return_loan(loaned.dataSeq, loaned.infoSeq);
        loaned.dataSeq.loan(data, 1, 1);
        loaned.infoSeq.loan(infos, 1, 1);
        return rc;
    }
    static std::size_t openLoans(Subscriber& s) {
        std::lock_guard<std::mutex> lock(s.loansMutex);
        return s.openLoans.size();
    }
};
}  // namespace vek::qam::ps

namespace {

using namespace tamric_dds_sub_test;
using T = tamric::AltMeasurements;
using ST = generated::ddsimpl::tamric::AltMeasurements;
using Inspector = vek::qam::ps::DdsSubscriberInspector<T, ST>;

class SubscriberLoans : public DdsTest {};

TEST_F(SubscriberLoans, AFailedLoanReturnStillUnlistsTheEntity) {
    auto subscriber = std::make_shared<vek::qam::ps::DdsSubscriber<T, ST>>(
        uri(), QosList{}, vek::qam::Qam::Properties{}, core->getDomainParticipant(uri(), {}));
    auto out = writer<AltMeasurementsKind>();
    connect<AltMeasurementsKind::DdsSample>(*out, *subscriber);
    out->write(seeded<AltMeasurementsKind::DdsSample>(1));
    std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loaned;
    ASSERT_TRUE(eventually([&] { return (loaned = subscriber->loanedRead()) != nullptr; }));
    ASSERT_EQ(Inspector::openLoans(*subscriber), 1u);

    AltMeasurementsKind::DdsSample foreignSample;
    eprosima::fastdds::dds::SampleInfo foreignInfo;
    void* data[] = {&foreignSample};
    void* infos[] = {&foreignInfo};
    ASSERT_EQ(Inspector::swapLoan(*subscriber, *loaned, data, infos), eprosima::fastdds::dds::RETCODE_OK);
    EXPECT_THROW(loaned->close(), std::runtime_error);
    EXPECT_EQ(Inspector::openLoans(*subscriber), 0u);
    EXPECT_NO_THROW(loaned->close());  // closed once, whatever the reader said
    loaned.reset();
    subscriber->close();
}

}  // namespace
