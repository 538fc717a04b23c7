// Writes a realistic Order export file for benchmarks.
//
//   gen_orders COUNT [SEED] > orders.vendora
//
// The same COUNT and SEED (default 1) give the same file on every machine.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "gen_orders.hpp"

int main(int argc, char** argv) {
    auto whole = [](const char* s, unsigned long long& out) {
        char* end = nullptr;
        out = std::strtoull(s, &end, 10);
        return *s && *s != '-' && end && *end == '\0';
    };
    unsigned long long count = 0, seed = 1;
    if (argc < 2 || argc > 3 || !whole(argv[1], count) || (argc == 3 && !whole(argv[2], seed))) {
        std::cerr << "usage: gen_orders COUNT [SEED] > orders.vendora\n";
        return 2;
    }
    const std::string text = tallyslip::bench::generate_orders_json(count, seed);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("gen_orders");
        return 1;
    }
    return 0;
}
