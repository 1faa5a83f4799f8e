#pragma once
// A plain first-in list. Not synchronised: its owner guards it.

#include <cstddef>
#include <deque>
#include <utility>

namespace vesk {

template <class T>
class Queue {
public:
    void Push(T item) { items_.push_back(std::move(item)); }
    bool IsEmpty() const { return items_.empty(); }
    std::size_t Len() const { return items_.size(); }

    // Takes the oldest item out; the queue must not be empty.
    T Pop() {
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    const T& Front() const { return items_.front(); }
    const T& Back() const { return items_.back(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::deque<T> items_;
};

template <class T>
Queue<T> NewQueue() {
    return Queue<T>{};
}

}  // namespace vesk
