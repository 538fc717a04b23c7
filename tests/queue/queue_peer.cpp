// Another process on the test's order queue: queue_peer DB TAG. It reads
// commands, one a line, and answers each with one line, so that the test
// decides when it acts and when it ends:
//
//   enqueue N   receives its next N orders {"peer":"TAG","n":...}    -> ok
//   print N     takes and prints N orders, each its own next one     -> ok, or what went wrong
//   take NUMBER takes its next order, leaving it printing with NUMBER -> ok
//
// When its input ends it closes the queue and exits.

#include <iostream>
#include <sstream>
#include <string>

#include "queue/queue_work.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: queue_peer DB TAG\n";
        return 2;
    }
    try {
        tallyslip::OrderQueue queue(tallyslip::QueueOptions{argv[1]});
        queue_test::OwnOrders orders(queue, argv[2]);
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command;
            int count = 0;
            words >> command >> count;
            std::string fault;
            if (command == "enqueue") orders.enqueue(count);
            else if (command == "print") fault = orders.print(count);
            else if (command == "take") orders.take(count);
            else fault = "unknown command: " + line;
            std::cout << (fault.empty() ? "ok" : fault) << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "queue_peer: " << e.what() << '\n';
        return 1;
    }
}
