/*
 * Table-driven checks of the bounded CConcurrentArray and CConcurrentQueue. Each row pushes single
 * lines and vectors, drains by popping until empty, and compares what remains and the error lines
 * recorded by EngineLogRecorder, one per named element. The two types share the table but are
 * expected to differ. The array keeps only the newest items up to its bound. The queue takes every
 * line of a push and, when it is already full, names only its oldest item. Further tests cover the
 * queue's default bound, the array's refusal of zero, reading previous messages, popping when
 * empty, and ordering under concurrent pushers.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "EngineLogRecorder.h"
#include "management/queues/CConcurrentArray.h"
#include "management/queues/CConcurrentQueue.h"

using ostrel::management::CConcurrentArray;
using ostrel::management::CConcurrentQueue;
using Lines = std::vector<std::string>;
using testsupport::EngineLogRecorder;

namespace {

// The prefixes of the full-container messages; the named element's text follows each one.
const std::string kArrayFull = "The array reached it max size. Removing first element - ";
const std::string kQueueFull = "The queue reached it max size. Removing first element - ";

// One push: a single line, or (vector == true) the lines as one vector.
struct Push {
    bool vector;
    Lines lines;
};
// one builds a single-line push and many a vector push, which keeps the table rows short.
Push one(const std::string& line) { return {false, {line}}; }
Push many(const Lines& lines) { return {true, lines}; }

struct Expected {
    Lines items;
    Lines dropped;  // the element named by each full-container message
};

struct BoundCase {
    const char* name;
    size_t bound;
    std::vector<Push> pushes;
    Expected queue;
    Expected array;  // the array never holds more than its bound
};

// Row two with bound 2 shows the difference. The array holds a, takes x y z, keeps y z and names
// a; then p q finds it full, keeps p q and names y. The queue grows to a x y z, then on p q names
// only a yet ends with y z p q.
const BoundCase kBoundCases[] = {
    {"full single push drops the oldest",
     2,
     {one("a"), one("b"), one("c")},
     {{"b", "c"}, {"a"}},
     {{"b", "c"}, {"a"}}},
    {"vector push past the bound",
     2,
     {one("a"), many({"x", "y", "z"}), many({"p", "q"})},
     {{"y", "z", "p", "q"}, {"a"}},
     {{"p", "q"}, {"a", "y"}}},
    {"a vector longer than the bound",
     1,
     {one("a"), many({"1", "2", "3", "4", "5"})},
     {{"1", "2", "3", "4", "5"}, {"a"}},
     {{"5"}, {"a"}}},
    {"a vector longer than the bound into an empty container",
     2,
     {many({"1", "2", "3"})},
     {{"1", "2", "3"}, {}},
     {{"2", "3"}, {"1"}}},
    {"an empty vector into a full container still reports it",
     1,
     {one("a"), many({})},
     {{"a"}, {"a"}},
     {{"a"}, {"a"}}},
    {"below the bound nothing is dropped",
     3,
     {one("a"), many({"b", "c"})},
     {{"a", "b", "c"}, {}},
     {{"a", "b", "c"}, {}}},
};

// A single push uses the string form of push and a vector push the vector form.
template <class Container>
void pushAll(Container& container, const std::vector<Push>& pushes) {
    for (const Push& push : pushes) {
        if (push.vector) {
            container.push(push.lines);
        } else {
            container.push(push.lines.front());
        }
    }
}

// Pops until empty, so the result lists the held contents oldest first.
template <class Container>
Lines drain(Container& container) {
    Lines items;
    while (!container.empty()) {
        items.push_back(container.pop());
    }
    return items;
}

// Both the count and the order of the messages must match the dropped list; the category is the
// container's typeid name.
void expectMessages(const EngineLogRecorder& log, const std::string& prefix,
                    const std::string& category, const Lines& dropped, const char* name) {
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), dropped.size()) << name;
    for (size_t i = 0; i < dropped.size(); ++i) {
        EXPECT_EQ(lines[i].level, EngineLogRecorder::Error) << name;
        EXPECT_EQ(lines[i].category, category) << name;
        EXPECT_EQ(lines[i].message, prefix + dropped[i]) << name;
    }
}

TEST(ArrayTest, BoundsAndMessages) {
    for (const BoundCase& c : kBoundCases) {
        EngineLogRecorder log;
        CConcurrentArray array(c.bound);
        pushAll(array, c.pushes);
        // getSize returns int, hence the cast.
        EXPECT_EQ(array.getSize(), static_cast<int>(c.array.items.size())) << c.name;
        EXPECT_EQ(drain(array), c.array.items) << c.name;
        expectMessages(log, kArrayFull, typeid(CConcurrentArray).name(), c.array.dropped, c.name);
    }
}

TEST(QueueTest, BoundsAndMessages) {
    for (const BoundCase& c : kBoundCases) {
        EngineLogRecorder log;
        CConcurrentQueue queue;
        // The queue takes no bound in its constructor, so each row sets it afterwards.
        queue.setMaxSize(c.bound);
        pushAll(queue, c.pushes);
        EXPECT_EQ(drain(queue), c.queue.items) << c.name;
        expectMessages(log, kQueueFull, typeid(CConcurrentQueue).name(), c.queue.dropped, c.name);
    }
}

TEST(QueueTest, DefaultBoundIsAHundred) {
    EngineLogRecorder log;
    CConcurrentQueue queue;
    EXPECT_EQ(queue.getMaxSize(), 100u);
    // A zero bound is ignored by the queue, while the array throws for it below.
    queue.setMaxSize(0);
    EXPECT_EQ(queue.getMaxSize(), 100u);
    for (int i = 1; i <= 101; ++i) {
        queue.push("cmd" + std::to_string(i));
    }
    // The 101st push goes past the default of 100 and drops cmd1, leaving cmd2 through cmd101.
    expectMessages(log, kQueueFull, typeid(CConcurrentQueue).name(), {"cmd1"}, "101st push");
    const Lines items = drain(queue);
    ASSERT_EQ(items.size(), 100u);
    EXPECT_EQ(items.front(), "cmd2");
    EXPECT_EQ(items.back(), "cmd101");
}

TEST(ArrayTest, ZeroBoundIsRefused) {
    try {
        CConcurrentArray array(0);
        FAIL() << "a zero bound was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "AConcurrentArray size must be greater than zero");
    }
    CConcurrentArray array(7);
    try {
        array.setMaxSize(0);
        FAIL() << "a zero bound was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "AConcurrentArray size must be greater than zero");
    }
    // A refused setMaxSize leaves the previous bound in place.
    EXPECT_EQ(array.getMaxSize(), 7u);
    array.setMaxSize(2048);
    EXPECT_EQ(array.getMaxSize(), 2048u);
}

TEST(ArrayTest, OneHugeDeliveryKeepsTheNewestLinesWithinTheBound) {
    EngineLogRecorder log;
    CConcurrentArray array(2048);
    array.push(Lines{"held"});
    Lines lines;
    for (int i = 0; i < 200000; ++i) {
        lines.push_back("line " + std::to_string(i));
    }
    array.push(lines);
    EXPECT_EQ(array.getSize(), 2048);
    expectMessages(log, kArrayFull, typeid(CConcurrentArray).name(), {"held"}, "huge push");
    const Lines items = drain(array);
    ASSERT_EQ(items.size(), 2048u);
    EXPECT_EQ(items.front(), "line " + std::to_string(200000 - 2048));
    EXPECT_EQ(items.back(), "line 199999");
}

TEST(ArrayTest, SmallerBoundKeepsWhatIsHeld) {
    EngineLogRecorder log;
    CConcurrentArray array(5);
    array.push(Lines{"a", "b", "c"});
    // Lowering the bound below what is held trims nothing and logs nothing.
    array.setMaxSize(1);
    EXPECT_EQ(array.getSize(), 3);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ArrayTest, PreviousMessages) {
    CConcurrentArray array(10);
    array.push(Lines{"a", "b", "c"});
    // A count of 0 gives nothing, a count up to the size gives that many of the oldest, and a
    // count past the size or a negative one gives all.
    const std::pair<int, Lines> cases[] = {
        {0, {}}, {1, {"a"}}, {3, {"a", "b", "c"}}, {4, {"a", "b", "c"}}, {-1, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(array.getPreviousMessages(c.first), c.second) << c.first;
    }
    EXPECT_EQ(array.getSize(), 3) << "reading previous messages must not change the array";
}

TEST(QueueAndArrayTest, PopOfEmptyIsEmptyAndSilent) {
    EngineLogRecorder log;
    CConcurrentArray array(1);
    CConcurrentQueue queue;
    // Popping an empty container returns an empty string and logs nothing, which is why the
    // concurrent test treats an empty item as nothing yet.
    EXPECT_EQ(array.pop(), "");
    EXPECT_EQ(queue.pop(), "");
    EXPECT_TRUE(array.empty());
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(QueueTest, ConcurrentPushersAndPopperLoseNothing) {
    CConcurrentQueue queue;
    // The bound is above the 8000 items pushed, so nothing is dropped and every item must come
    // out.
    queue.setMaxSize(100000);
    const int perThread = 2000;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
        pushers.emplace_back([&queue, t]() {
            for (int i = 0; i < perThread; ++i) {
                queue.push(std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    std::vector<int> next(4, 0);
    int popped = 0;
    bool ordered = true;
    while (popped < 4 * perThread) {
        const std::string item = queue.pop();
        if (item.empty()) {
            std::this_thread::yield();
            continue;
        }
        // Items read "t:i" with a one-digit thread number, so the first character names the pusher
        // and the text after the colon is its index.
        const int t = std::stoi(item.substr(0, 1));
        // Within one pusher the indexes must arrive as 0, 1, 2 and so on; any interleaving between
        // pushers is allowed.
        ordered = ordered && std::stoi(item.substr(2)) == next[t];
        ++next[t];
        ++popped;
    }
    for (auto& pusher : pushers) {
        pusher.join();
    }
    EXPECT_TRUE(ordered) << "each pusher's commands must come out in the order it pushed them";
    EXPECT_TRUE(queue.empty());
}

}  // namespace
