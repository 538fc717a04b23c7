#pragma once

// What a process does with its own orders on a shared order queue in the
// tests: it receives them and prints them, checking that every order it
// takes is its own next one.

#include <string>

#include "tallyslip/queue/order_queue.hpp"

namespace queue_test {

inline std::string order_of(const std::string& tag, int n) {
    return "{\"peer\":\"" + tag + "\",\"n\":" + std::to_string(n) + "}";
}

class OwnOrders {
public:
    OwnOrders(tallyslip::OrderQueue& queue, std::string tag) : queue_(queue), tag_(std::move(tag)) {}

    // Receives the next `count` orders.
    void enqueue(int count) {
        for (int i = 0; i < count; ++i) queue_.enqueue(order_of(tag_, received_++), tallyslip::OrderSource::live);
    }

    // Takes and prints `count` orders: "" when each was the next of its own,
    // else what went wrong.
    std::string print(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string expected = order_of(tag_, printed_);
            const auto order = queue_.take_next();
            if (!order) return "took nothing for " + expected;
            if (order->order_json != expected) return "took " + order->order_json + " for " + expected;
            queue_.mark_printed(order->id);
            ++printed_;
        }
        return "";
    }

    // Takes the next order and leaves it printing with receipt `number`.
    void take(int number) { queue_.set_receipt_number(queue_.take_next().value().id, number); }

private:
    tallyslip::OrderQueue& queue_;
    std::string tag_;
    int received_ = 0, printed_ = 0;
};

}  // namespace queue_test
