#include "support/guard_fixture.h"

#include "guard/postpone.h"

#include <QTest>

namespace vorn::testing {
namespace {

class Postpone : public guard_fixture {
protected:
    // Picks an item the way the operator does, so the selection handler runs.
    void choose(int index) {
        ui().组合框1->setCurrentIndex(index);
        emit ui().组合框1->activated(index);
    }
};

TEST_F(Postpone, AddsTheChosenLengthAndRefreshesOnce) {
    struct row {
        const char* what;
        int index;  // -1: nothing chosen yet
        int clicks;
        std::int64_t added;
        const char* box;
        const char* caption;
    };
    const row rows[] = {
        // First, while the window is fresh and nothing was ever chosen.
        {"nothing chosen means a day", -1, 1, 86400, "已延时1天", "延时"},
        {"one hour", 0, 1, 3600, "已延时1小时", "延时1小时"},
        {"one day", 1, 1, 86400, "已延时1天", "延时1天"},
        {"postponements add up", 0, 2, 7200, "已延时1小时", "延时1小时"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        boxes_.clear();
        clock_ = at(9, 0);
        start(2, "60");  // next check at 10:00
        if (r.index >= 0) choose(r.index);
        const bool counting = window_->timer().isActive();
        for (int i = 0; i < r.clicks; ++i) QTest::mouseClick(ui().按钮3, Qt::LeftButton);
        EXPECT_EQ(state().next_check.load(), at(10, 0) + r.added);
        EXPECT_EQ(boxes_, std::vector<QString>(r.clicks, QString::fromUtf8(r.box)));
        EXPECT_EQ(ui().按钮3->text(), QString::fromUtf8(r.caption));
        EXPECT_EQ(status(), countdown_text(3600 + r.added));
        EXPECT_EQ(window_->timer().isActive(), counting) << "a postpone never restarts the countdown";
    }
}

TEST_F(Postpone, ChoosingALengthFreezesTheCountdown) {
    clock_ = at(9, 0);
    start(2, "60");
    tick_at(at(9, 0, 30));
    const QString frozen = status();
    choose(1);
    EXPECT_FALSE(window_->timer().isActive());
    EXPECT_EQ(status(), frozen);
    EXPECT_EQ(ui().按钮3->text(), QStringLiteral("延时1天"));
    choose(0);
    choose(0);  // the same item twice
    EXPECT_FALSE(window_->timer().isActive());
    EXPECT_EQ(ui().按钮3->text(), QStringLiteral("延时1小时"));
    EXPECT_EQ(state().next_check.load(), at(10, 0));
    EXPECT_TRUE(ssh_->calls().empty());

    // Long after the frozen check was due, a postpone that still lies in the past runs it now.
    clock_ = at(12, 0);
    QTest::mouseClick(ui().按钮3, Qt::LeftButton);
    EXPECT_EQ(state().next_check.load(), at(11, 0));
    EXPECT_EQ(status(), QStringLiteral("正在查询Nginx状态..."));
    ASSERT_TRUE(wait_for_worker());
    EXPECT_EQ(ssh_->calls().back(), "close 7");
    EXPECT_TRUE(window_->timer().isActive());  // a completed cycle starts the countdown again
}

TEST_F(Postpone, ChoosingDuringACycleRelabelsAndTheCycleRestartsTheCountdown) {
    clock_ = at(9, 0);
    start(2, "1");
    ssh_->hold_open = true;
    tick_at(at(9, 1));
    choose(0);
    EXPECT_EQ(ui().按钮3->text(), QStringLiteral("延时1小时"));
    EXPECT_FALSE(ui().按钮3->isEnabled());
    ssh_->release_open();
    ASSERT_TRUE(wait_for_worker());
    EXPECT_TRUE(window_->timer().isActive());
    EXPECT_TRUE(ui().按钮3->isEnabled());
}

TEST_F(Postpone, BeforeTheGuardWasArmedNothingMoves) {
    choose(0);
    QTest::mouseClick(ui().按钮3, Qt::LeftButton);
    EXPECT_EQ(boxes_, std::vector<QString>{QStringLiteral("守护尚未开始，无需延时")});
    EXPECT_EQ(state().next_check.load(), 0);
    EXPECT_EQ(status(), QStringLiteral("待运行"));
    EXPECT_FALSE(state().busy.load());
    EXPECT_FALSE(guard_worker_running());
    EXPECT_TRUE(ssh_->calls().empty());
}

}  // namespace
}  // namespace vorn::testing
