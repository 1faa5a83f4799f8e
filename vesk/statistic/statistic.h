#pragma once
// Named in-memory counters for the life of the process: a count, a sum of
// values with the first value's time, and a set of texts per name. Names are
// registered once at start-up; any task may then update any counter.
//
//     auto stat = vesk::statistic::NewStatistic();
//     stat->AddAttribute("read_bytes", 60);
//     stat->AddSimpleAttribute("sessions");
//     stat->AddValue("read_bytes", 4096);
//     stat->IncreaseCount("sessions");

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"
#include "vesk/util/queue.h"

namespace vesk::statistic {

struct checkpoint {
    double valueSum = 0;  // the value that was added
    Clock::time_point time;
};

// A copy of one counter, for reading it back.
struct AttributeState {
    int64_t count = 0;
    double valueSum = 0;
    int checkpointInterval = 0;
    std::set<std::string> strings;
    std::vector<checkpoint> checkpoints;
};

class Statistic {
public:
    Statistic() = default;
    Statistic(const Statistic&) = delete;
    Statistic& operator=(const Statistic&) = delete;

    // A name registered again starts over from an empty counter.
    void AddAttribute(const std::string& attributeName, int checkpointInterval);
    void AddSimpleAttribute(const std::string& attributeName);

    // Each returns "Can't find the attribute" for a name never registered, and
    // changes nothing then.
    Error AddValue(std::string_view attributeName, double value);
    Error IncreaseCount(std::string_view attributeName);
    Error DecreaseCount(std::string_view attributeName);
    Error AddString(std::string_view attributeName, const std::string& str);
    Error RemoveString(std::string_view attributeName, const std::string& str);

    // Reading back (nothing in the server reads the counters; tests and
    // diagnostics do).
    std::optional<AttributeState> Get(std::string_view attributeName);
    int MinCheckpointInterval();

private:
    struct attribute {
        int64_t count = 0;
        double valueSum = 0;
        int checkpointInterval = 0;
        std::set<std::string> strings;
        Queue<checkpoint> checkpoints = NewQueue<checkpoint>();
        std::mutex sync;  // guards the fields above; taken after the registry's lock
    };

    template <class F>
    Error update(std::string_view attributeName, F change);

    std::map<std::string, std::shared_ptr<attribute>, std::less<>> attributes_;
    int minCheckpointInterval_ = 100000;
    std::mutex sync_;  // guards the registry and the whole of every operation
};

std::shared_ptr<Statistic> NewStatistic();

}  // namespace vesk::statistic
