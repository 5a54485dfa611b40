// The loan that the Python modules hand out: views keep it open, close waits
// for the last view, and nothing reads the storage once it is given back.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "qam/python/LoanGuard.h"

namespace {

using vek::qam::bindings::ps::GuardedLoan;

// A loan whose storage is "given back" by close: the value is overwritten,
// as a reader reusing the buffer would.
struct Record {
    int closes = 0;
    int refusals = 0;  // closes to refuse before one succeeds
    bool destroyed = false;
};

class FakeLoan : public vek::qam::ps::LoanedDataEntity<int> {
public:
    explicit FakeLoan(Record& record) : record(record) {}
    ~FakeLoan() override { record.destroyed = true; }
    int& getData() override { return value; }
    void close() override {
        if (record.refusals > 0) {
            --record.refusals;
            throw std::runtime_error("Failed to return loan back to middle-layer.");
        }
        ++record.closes;
        value = -1;
    }
    int value = 42;

private:
    Record& record;
};

std::shared_ptr<GuardedLoan<int>> guarded(Record& record) {
    return std::static_pointer_cast<GuardedLoan<int>>(GuardedLoan<int>::guard(std::make_shared<FakeLoan>(record)));
}

TEST(LoanGuard, NullLoanStaysNull) { EXPECT_EQ(GuardedLoan<int>::guard(nullptr), nullptr); }

TEST(LoanGuard, CloseWithoutViewsClosesAtOnceAndOnlyOnce) {
    Record record;
    auto loan = guarded(record);
    loan->close();
    loan->close();
    EXPECT_EQ(record.closes, 1);
    EXPECT_THROW(loan->view(), vek::qam::IllegalStateException);
    EXPECT_THROW(loan->getData(), vek::qam::IllegalStateException);
}

TEST(LoanGuard, CloseWaitsForTheLastView) {
    Record record;
    auto loan = guarded(record);
    auto first = loan->view();
    auto second = loan->view();
    EXPECT_EQ(first.get(), second.get());
    loan->close();
    EXPECT_EQ(record.closes, 0);
    EXPECT_FALSE(loan->isClosed());
    EXPECT_EQ(*first, 42);  // still the loan's storage
    first.reset();
    EXPECT_EQ(record.closes, 0);
    EXPECT_EQ(*second, 42);
    second.reset();
    EXPECT_EQ(record.closes, 1);
    EXPECT_TRUE(loan->isClosed());
    EXPECT_THROW(loan->view(), vek::qam::IllegalStateException);
}

TEST(LoanGuard, ViewsGoneWithoutCloseLeaveTheLoanOpen) {
    Record record;
    auto loan = guarded(record);
    loan->view().reset();
    EXPECT_EQ(record.closes, 0);
    EXPECT_EQ(*loan->view(), 42);
}

TEST(LoanGuard, AViewKeepsTheLoanAliveAfterItsHandle) {
    Record record;
    auto view = guarded(record)->view();
    EXPECT_FALSE(record.destroyed);
    EXPECT_EQ(*view, 42);
    view.reset();
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.closes, 0);  // the loan's own end gives it back
}

TEST(LoanGuard, RefusedCloseLeavesTheLoanOpenForAnotherTry) {
    Record record;
    record.refusals = 1;
    auto loan = guarded(record);
    EXPECT_THROW(loan->close(), std::runtime_error);
    EXPECT_FALSE(loan->isClosed());
    EXPECT_EQ(*loan->view(), 42);
    loan->close();
    EXPECT_EQ(record.closes, 1);
}

TEST(LoanGuard, RefusedDeferredCloseIsRetriedByTheNextClose) {
    Record record;
    record.refusals = 1;
    auto loan = guarded(record);
    auto view = loan->view();
    loan->close();
    view.reset();  // the deferred close is refused: nobody to throw to
    EXPECT_EQ(record.closes, 0);
    EXPECT_FALSE(loan->isClosed());
    loan->close();
    EXPECT_EQ(record.closes, 1);
}

// The scope the Python modules open around the loan's own calls (there: the
// interpreter lock released): counts how many are open.
struct CountedScope {
    static inline int open = 0;
    CountedScope() { ++open; }
    ~CountedScope() { --open; }
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;
};

// Records whether the loan was closed and destroyed inside such a scope.
class ScopeRecordingLoan : public vek::qam::ps::LoanedDataEntity<int> {
public:
    ScopeRecordingLoan(bool& closedInScope, bool& destroyedInScope)
        : closedInScope(closedInScope), destroyedInScope(destroyedInScope) {}
    ~ScopeRecordingLoan() override { destroyedInScope = CountedScope::open > 0; }
    int& getData() override { return value; }
    void close() override { closedInScope = CountedScope::open > 0; }

private:
    int value = 7;
    bool& closedInScope;
    bool& destroyedInScope;
};

TEST(LoanGuard, GivesBackAndDropsTheLoanInsideItsScope) {
    using Scoped = GuardedLoan<int, CountedScope>;
    const struct {
        const char* name;
        void (*end)(std::shared_ptr<Scoped>&);
    } cases[] = {
        {"closed, then dropped",
         [](std::shared_ptr<Scoped>& loan) {
             loan->close();
             loan.reset();
         }},
        {"close deferred to its last view",
         [](std::shared_ptr<Scoped>& loan) {
             auto view = loan->view();
             loan->close();
             loan.reset();  // the view keeps it
             view.reset();
         }},
    };
    for (const auto& c : cases) {
        bool closedInScope = false;
        bool destroyedInScope = false;
        auto loan = std::static_pointer_cast<Scoped>(
            Scoped::guard(std::make_shared<ScopeRecordingLoan>(closedInScope, destroyedInScope)));
        c.end(loan);
        EXPECT_TRUE(closedInScope) << c.name;
        EXPECT_TRUE(destroyedInScope) << c.name;
        EXPECT_EQ(CountedScope::open, 0) << c.name;
    }
}

}  // namespace
