// The cell that zefr_getServerProcessID reads: only the attached owner's
// publications count, so a handler that was let go never writes over the
// value of the one after it, and the host's own setting gives way to an
// owner's live value.
#include <gtest/gtest.h>

#include "handler/ServerProcessIdCell.h"

namespace {

TEST(ServerProcessIdCell, OnlyTheAttachedOwnerPublishes) {
    int first = 0, second = 0;
    struct Step {
        enum { Attach, Publish, Set, SetUnlessOwned } what;
        const void* owner;
        uint32_t processId;
        uint32_t expected;
    };
    const Step steps[] = {
        {Step::SetUnlessOwned, nullptr, 10, 10},  // no owner: the host's value
        {Step::Publish, &first, 11, 10},          // not attached: ignored
        {Step::Attach, &first, 12, 12},
        {Step::SetUnlessOwned, nullptr, 13, 12},  // the owner's value is live
        {Step::Publish, &first, 0, 0},            // its server ended
        {Step::Publish, &second, 14, 0},          // another handler: ignored
        {Step::Publish, nullptr, 15, 0},
        {Step::Publish, &first, 16, 16},  // registered again
        {Step::Set, nullptr, 0, 0},       // let go
        {Step::Publish, &first, 17, 0},   // too late
        {Step::Attach, &second, 18, 18},
        {Step::Publish, &first, 19, 18},
    };
    ZEFR::ServerProcessIdCell cell;
    EXPECT_EQ(cell.value(), 0u);
    int index = 0;
    for (const Step& step : steps) {
        switch (step.what) {
        case Step::Attach: cell.attach(step.owner, step.processId); break;
        case Step::Publish: cell.publish(step.owner, step.processId); break;
        case Step::Set: cell.set(step.processId); break;
        case Step::SetUnlessOwned: cell.setUnlessOwned(step.processId); break;
        }
        EXPECT_EQ(cell.value(), step.expected) << "step " << index;
        ++index;
    }
}

}  // namespace
