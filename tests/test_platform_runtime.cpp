// The application layer's runtime: run loops, timers, sources, serial queues and the fake clock.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SerialQueue.hpp"

using namespace platform;

namespace {

constexpr auto kGenerous = std::chrono::seconds(5);

} // namespace

TEST(RunLoop, ManualLoopRunsPostedBlocksInOrderAndTimersOnTheFakeClock) {
    FakeClock clock;
    // RunLoop::create(clock) ties the loop's timers to the fake clock, so no timer fires until the
    // test advances that clock.
    auto loop = RunLoop::create(clock);
    std::vector<std::string> log;
    loop->post([&] { log.push_back("a"); });
    loop->post([&] { log.push_back("b"); });
    // Delays are in nanoseconds, measured from the fake clock's reading at the time of posting,
    // which here is still its start.
    loop->postAfter(100 * kNanosPerMilli, [&] { log.push_back("t100"); });
    loop->postAfter(50 * kNanosPerMilli, [&] { log.push_back("t50"); });
    auto repeating =
        loop->addTimer(30 * kNanosPerMilli, 30 * kNanosPerMilli, [&] { log.push_back("r"); });

    // runUntilIdle returns how many blocks it ran. Only the two posted blocks count here, because
    // no timer is due yet.
    EXPECT_EQ(loop->runUntilIdle(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

    // At 49 ms the repeating timer, first due at 30, has fired and is next due at 60. The 50 ms
    // one-shot is still waiting.
    clock.advanceMs(49);
    loop->runUntilIdle();
    EXPECT_EQ(log.back(), "r"); // 30 ms
    clock.advanceMs(1);
    loop->runUntilIdle();
    EXPECT_EQ(log.back(), "t50");
    // Far behind: the repeating timer fires once and moves past the present; deadlines in order.
    clock.advanceMs(200);
    log.clear();
    loop->runUntilIdle();
    // At 250 ms the repeating timer fires once, not once for each missed 30 ms period. It comes
    // before t100 because its deadline of 60 ms is the earlier one.
    EXPECT_EQ(log, (std::vector<std::string>{"r", "t100"}));
    loop->cancelTimer(repeating);
    clock.advanceMs(1000);
    // A second of fake time now runs nothing. timerCount of zero shows the one-shots were dropped
    // after firing and the cancelled timer was removed.
    EXPECT_EQ(loop->runUntilIdle(), 0u);
    EXPECT_EQ(loop->timerCount(), 0u);
}

// A quiet post takes its place among the others: it runs at the next pass, in posting order.
TEST(RunLoop, QuietlyPostedBlockRunsAtTheNextPassInPostingOrder) {
    FakeClock clock;
    auto loop = RunLoop::create(clock);
    std::vector<std::string> log;
    loop->post([&] { log.push_back("a"); });
    loop->postQuietly([&] { log.push_back("b"); });
    loop->post([&] { log.push_back("c"); });
    // runPending counts the quiet block along with the two ordinary ones.
    EXPECT_EQ(loop->runPending(), 3u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    // A quiet post on its own is still found by runUntilIdle, which reports it as one block run.
    loop->postQuietly([&] { log.push_back("d"); });
    EXPECT_EQ(loop->runUntilIdle(), 1u);
    EXPECT_EQ(log.back(), "d");
}

TEST(RunLoop, CancelledTimerAndRemovedSourceDoNotRunEvenWithinTheSamePass) {
    FakeClock clock;
    auto loop = RunLoop::create(clock);
    int fired = 0;
    // second is captured by reference, so the first timer reads the id assigned on the next line
    // only when it fires.
    RunLoop::TimerId second = 0;
    loop->postAfter(10, [&] { loop->cancelTimer(second); });
    second = loop->postAfter(20, [&] { ++fired; });

    int performed = 0;
    auto victim = std::make_shared<RunLoopSource>([&] { ++performed; });
    auto killer = std::make_shared<RunLoopSource>([&] { loop->removeSource(victim); });
    loop->addSource(killer);
    loop->addSource(victim);
    killer->signal();
    victim->signal();
    // One millisecond passes both nanosecond deadlines, so both timers and both signalled sources
    // fall into a single pass. The test relies on the canceller and killer running before their
    // victims and stopping them.
    clock.advanceMs(1);
    loop->runUntilIdle();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(performed, 0);
    EXPECT_FALSE(victim->isAttached());
}

// A callback that drives its own loop, as a sync on the loop's own queue does: the nested pass
// runs what came since, and the outer pass still runs the rest of what it took.
TEST(RunLoop, APassNestedInACallbackLeavesTheOuterPassItsWork) {
    FakeClock clock;
    auto loop = RunLoop::create(clock);
    std::vector<std::string> log;
    loop->post([&] {
        log.push_back("a");
        loop->post([&] { log.push_back("inner"); });
        loop->runUntilIdle();
        log.push_back("a done");
    });
    loop->post([&] { log.push_back("b"); });
    loop->postAfter(0, [&] { log.push_back("timer"); });
    loop->runUntilIdle();
    // The nested pass runs inner and the zero-delay timer, which were still waiting when a began.
    // b was already taken by the outer pass, so it runs only after a returns.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "inner", "timer", "a done", "b"}));
    log.clear();
    loop->post([&] { log.push_back("c"); });
    loop->postAfter(0, [&] { log.push_back("later"); });
    // After the nested pass the loop behaves normally again: one posted block plus one due timer
    // make two.
    EXPECT_EQ(loop->runUntilIdle(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"c", "later"}));
}

TEST(RunLoop, SourcePerformsOncePerSignalBurstAndNotAfterInvalidation) {
    // With no clock argument, the loop uses a real clock.
    auto loop = RunLoop::create();
    int performed = 0;
    auto source = std::make_shared<RunLoopSource>([&] { ++performed; });
    source->signal(); // signalled before it is added: performs once added
    loop->addSource(source);
    source->signal();
    loop->runUntilIdle();
    // The signal made before addSource and the one made after it merge into a single perform.
    EXPECT_EQ(performed, 1);
    source->invalidate();
    loop->runUntilIdle();
    EXPECT_EQ(performed, 1);
    // After invalidate and a pass, the loop no longer holds the source.
    EXPECT_FALSE(loop->containsSource(source));
}

TEST(RunLoop, RunningLoopWakesForBlocksFromOtherThreadsAndStops) {
    auto loop = RunLoop::create();
    std::promise<bool> current;
    std::thread thread([&] {
        // Because this is posted before run() starts, the block runs on the loop's own thread.
        // There it checks that the loop counts as that thread's current loop.
        loop->post([&] { current.set_value(loop->isCurrent() && RunLoop::current() == loop); });
        loop->run();
    });
    auto answer = current.get_future();
    ASSERT_EQ(answer.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    std::promise<void> ran;
    // This post comes from the test thread while the loop is waiting. It must wake the loop, or
    // the wait times out.
    loop->post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
    // stop from another thread makes run() return, which lets join finish.
    loop->stop();
    thread.join();
    // This is checked from the test thread, which never ran this loop.
    EXPECT_FALSE(loop->isCurrent());
}

TEST(RunLoop, RunningLoopOnAFakeClockFiresATimerWhenTheClockIsAdvanced) {
    FakeClock clock;
    auto loop = RunLoop::create(clock);
    std::promise<void> fired;
    loop->postAfter(3 * kNanosPerSecond, [&] {
        fired.set_value();
        loop->stop();
    });
    std::thread thread([&] { loop->run(); });
    auto done = fired.get_future();
    // Real time does not move a fake clock, so after 50 ms the 3 s timer has still not fired.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // Advancing the fake clock has to wake the waiting loop, which then finds the timer due.
    clock.advanceSeconds(3.0);
    EXPECT_EQ(done.wait_for(kGenerous), std::future_status::ready);
    thread.join();
}

TEST(RunLoop, RunForReturnsAtItsDeadlineOrWhenStopped) {
    auto loop = RunLoop::create();
    // With nothing to stop it, runFor returns false once its 20 ms deadline passes.
    EXPECT_FALSE(loop->runFor(20 * kNanosPerMilli));
    loop->stop();
    // The stop requested before the call is not lost: runFor returns true, meaning it was stopped
    // rather than timed out.
    EXPECT_TRUE(loop->runFor(60 * kNanosPerSecond));
}

TEST(RunLoop, FileDescriptorSourceRunsWhenReadable) {
    auto loop = RunLoop::create();
    // The eventfd is nonblocking, so the read in the callback cannot hang.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    int reads = 0;
    auto id = loop->addFdSource(fd, [&] {
        std::uint64_t value;
        // An eventfd read takes exactly 8 bytes and resets the counter, so the fd stops being
        // readable.
        if (::read(fd, &value, sizeof value) == sizeof value) ++reads;
        loop->stop();
    });
    std::thread writer([&] {
        std::uint64_t one = 1;
        EXPECT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
    // true means the callback's stop ended the run, not the 5 s deadline.
    EXPECT_TRUE(loop->runFor(5 * kNanosPerSecond));
    writer.join();
    EXPECT_EQ(reads, 1);
    loop->removeFdSource(id);
    close(fd);
}

TEST(RunLoop, CurrentIsPerThreadAndBindingReplacesItForItsLife) {
    auto mine = RunLoop::current();
    EXPECT_EQ(RunLoop::current(), mine);
    std::shared_ptr<RunLoop> other;
    // Another thread gets its own current loop, not this thread's.
    std::thread([&] { other = RunLoop::current(); }).join();
    EXPECT_NE(other, mine);
    FakeClock clock;
    auto bound = RunLoop::create(clock);
    {
        RunLoop::Binding binding(bound);
        EXPECT_EQ(RunLoop::current(), bound);
        // The bound loop brings its own clock, here the fake one.
        EXPECT_EQ(&RunLoop::current()->clock(), &clock);
    }
    // Leaving the scope restores the thread's own loop.
    EXPECT_EQ(RunLoop::current(), mine);
}

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnNamedThread) {
    SerialQueue queue("korvan-transport-queue");
    std::vector<int> order;
    std::string name;
    for (int i = 0; i < 100; ++i)
        queue.async([&order, i] { order.push_back(i); });
    // sync waits for its block, and that block runs after the 100 queued before it. So once sync
    // returns, order is complete.
    queue.sync([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        EXPECT_TRUE(queue.isCurrent());
    });
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    // Linux thread names hold 15 characters plus the terminator, so the 22-character name is cut
    // to its first 15.
    EXPECT_EQ(name, "korvan-transpor");
}

TEST(SerialQueue, DestructionRunsSubmittedBlocksAndSyncPassesExceptions) {
    std::atomic<int> ran{0};
    {
        SerialQueue queue("drain");
        for (int i = 0; i < 10; ++i)
            queue.async([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
        // The exception thrown inside the block is rethrown by sync on the calling thread.
        EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    }
    // All ten sleeping blocks have run by the time the queue's scope closes.
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, ManualQueueRunsWhenDrivenAndDelaysOnTheFakeClock) {
    FakeClock clock;
    auto queue = SerialQueue::manual(clock);
    std::vector<int> order;
    queue->asyncAfter(kNanosPerSecond, [&] { order.push_back(2); });
    queue->async([&] {
        // isCurrent is true while the queue's loop is running its block.
        EXPECT_TRUE(queue->isCurrent());
        order.push_back(1);
    });
    EXPECT_TRUE(order.empty());
    // Only the immediate block runs. The delayed one waits until the fake clock reaches 1 s.
    queue->loop().runUntilIdle();
    EXPECT_EQ(order, std::vector<int>{1});
    clock.advanceSeconds(1.0);
    queue->loop().runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SerialQueue, MainQueueCanBeReplacedByTheInterfacesDispatcher) {
    auto manual = SerialQueue::manual();
    // From here on, mainQueue hands blocks to the manual queue, which runs them only when its loop
    // is driven.
    setMainQueue(manual.get());
    bool ran = false;
    mainQueue().async([&] { ran = true; });
    manual->loop().runUntilIdle();
    EXPECT_TRUE(ran);
    // Clearing the override returns mainQueue to a queue that runs blocks without being driven, as
    // the promise below shows.
    setMainQueue(nullptr);
    std::promise<void> fallback;
    mainQueue().async([&] { fallback.set_value(); });
    EXPECT_EQ(fallback.get_future().wait_for(kGenerous), std::future_status::ready);
}
