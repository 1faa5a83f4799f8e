/*
 * Keeps counters in a map by name and passes each change, and the reading by Get, as a small
 * function to `update`, which finds the counter and runs the function under both locks. A name has
 * to be registered first: an unknown one gives an error and is not created. Registration also
 * tracks the smallest checkpoint interval given so far.
 */
#include "vesk/statistic/statistic.h"

namespace vesk::statistic {

std::shared_ptr<Statistic> NewStatistic() { return std::make_shared<Statistic>(); }

void Statistic::AddAttribute(const std::string& attributeName, int checkpointInterval) {
    std::lock_guard lock(sync_);
    auto a = std::make_shared<attribute>();
    a->checkpointInterval = checkpointInterval;
    attributes_[attributeName] = std::move(a);
    // An interval of 0 takes no part, and the minimum only falls: from 100000, 60 lowers it to 60
    // and a later 90 changes nothing.
    if (checkpointInterval != 0 && checkpointInterval < minCheckpointInterval_) {
        minCheckpointInterval_ = checkpointInterval;
    }
}

void Statistic::AddSimpleAttribute(const std::string& attributeName) {
    std::lock_guard lock(sync_);
    // The interval stays 0, so the minimum is left alone.
    attributes_[attributeName] = std::make_shared<attribute>();
}

// The registry's lock for the whole operation, the counter's inside it, so
// that two updates never interleave.
template <class F>
Error Statistic::update(std::string_view attributeName, F change) {
    std::lock_guard lock(sync_);
    auto it = attributes_.find(attributeName);
    if (it == attributes_.end()) return fail("Can't find the attribute");
    attribute& a = *it->second;
    std::lock_guard own(a.sync);
    // Runs with both locks held, and neither is recursive, so `change` must not call back into
    // this object.
    change(a);
    return {};
}

Error Statistic::AddValue(std::string_view attributeName, double value) {
    return update(attributeName, [value](attribute& a) {
        // Pushed only while the queue is empty: after 5 and then 7 the count is 2, the sum 12, and
        // the one checkpoint still holds 5.
        if (a.checkpoints.IsEmpty()) a.checkpoints.Push(checkpoint{value, Clock::current().now()});
        ++a.count;
        a.valueSum += value;
    });
}

Error Statistic::IncreaseCount(std::string_view attributeName) {
    return update(attributeName, [](attribute& a) { ++a.count; });
}

Error Statistic::DecreaseCount(std::string_view attributeName) {
    // The count is signed and may drop below zero.
    return update(attributeName, [](attribute& a) { --a.count; });
}

Error Statistic::AddString(std::string_view attributeName, const std::string& str) {
    // Adding a text twice keeps one, without an error; removing an absent one is no error either.
    return update(attributeName, [&str](attribute& a) { a.strings.insert(str); });
}

Error Statistic::RemoveString(std::string_view attributeName, const std::string& str) {
    return update(attributeName, [&str](attribute& a) { a.strings.erase(str); });
}

std::optional<AttributeState> Statistic::Get(std::string_view attributeName) {
    std::optional<AttributeState> state;
    // The error is dropped on purpose: for an unknown name the function never runs, and the empty
    // optional is the answer.
    update(attributeName, [&state](attribute& a) {
        state = AttributeState{a.count, a.valueSum, a.checkpointInterval, a.strings,
                               std::vector<checkpoint>(a.checkpoints.begin(), a.checkpoints.end())};
    });
    return state;
}

int Statistic::MinCheckpointInterval() {
    std::lock_guard lock(sync_);
    return minCheckpointInterval_;
}

}  // namespace vesk::statistic
