// Core: an unbounded channel with many senders and one receiver. Sending never takes a lock
// and never waits, so it is safe from an input hook, where a slow callback is dropped by
// the desktop.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace vt {

template <class T>
class MpscChannel {
public:
    MpscChannel() : head_(new Node), tail_(head_.load()) {}
    ~MpscChannel() {
        while (tail_ != nullptr) {
            Node* next = tail_->next.load(std::memory_order_relaxed);
            delete tail_;
            tail_ = next;
        }
    }
    MpscChannel(const MpscChannel&) = delete;
    MpscChannel& operator=(const MpscChannel&) = delete;

    void send(const T& value) {
        auto* node = new Node;
        node->value = value;
        Node* previous = head_.exchange(node, std::memory_order_acq_rel);
        previous->next.store(node, std::memory_order_release);
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_one();
    }
    // The receiver's side (one thread only): the next value without waiting, if any.
    std::optional<T> try_receive() {
        Node* next = tail_->next.load(std::memory_order_acquire);
        if (next == nullptr) return std::nullopt;
        delete tail_;
        tail_ = next;
        return next->value;
    }
    // Waits for the next value; none once the channel is closed and drained.
    std::optional<T> receive() {
        for (;;) {
            // Read the signal before looking, so a send after the look always wakes us.
            auto seen = signal_.load(std::memory_order_acquire);
            if (auto value = try_receive()) return value;
            if (closed_.load(std::memory_order_acquire)) return std::nullopt;
            signal_.wait(seen, std::memory_order_acquire);
        }
    }
    void close() {
        closed_.store(true, std::memory_order_release);
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_all();
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        T value{};
    };
    std::atomic<Node*> head_;  // the newest node; senders append after it
    Node* tail_;               // the node before the oldest unread one; receiver only
    std::atomic<std::uint32_t> signal_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace vt
